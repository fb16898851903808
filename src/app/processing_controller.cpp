// The processing controller: validates the form, runs the pipeline and the Drive requests of one
// document on a worker thread, and shows the outcome.
#include "app/selloria_app.h"

#include <QApplication>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QPushButton>
#include <QScrollArea>
#include <algorithm>
#include <chrono>
#include <exception>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>

#include "app/desktop_services.h"
#include "app/expiry_field.h"
#include "app/history_window.h"
#include "app/local_path.h"
#include "app/ui_style.h"
#include "drive_service/drive_client.h"
#include "issuing/expiry.h"
#include "issuing/issuer.h"
#include "issuing/password_rule.h"
#include "issuing/sealing.h"
#include "pdf_processor/pdf_processor.h"

namespace app {

namespace {

// The process button's look; its font, pad and active colours stay as the layout built them.
void set_process_look(QPushButton* button, const QString& text, const QString& background,
                      bool enabled) {
    button->setText(text);
    if (enabled)
        style_flat_button(button, background, colour::WHITE, 20, 10, colour::PRIMARY_ACTIVE,
                          colour::WHITE);
    else
        style_flat_button(button, background, colour::WHITE, 20, 10);
    button->setEnabled(enabled);
}

}  // namespace

bool SelloriaApp::_validate() {
    DesktopServices& services = desktop();
    if (!drive_connected()) {
        services.warning(root, QStringLiteral("Drive no conectado"),
                         QStringLiteral("Primero conecte con Google Drive (paso 2)."));
        return false;
    }
    if (!selected_file) {
        services.warning(root, QStringLiteral("Sin archivo"),
                         QStringLiteral("Seleccione un documento Word (paso 3)."));
        return false;
    }
    std::error_code error;
    if (!std::filesystem::exists(local_path(*selected_file), error)) {
        services.error(root, QStringLiteral("Archivo no encontrado"),
                       QStringLiteral("El archivo seleccionado ya no existe:\n") + *selected_file);
        return false;
    }
    const QString password = password_var().trimmed();
    const issuing::PasswordProblem problem = issuing::check_password(password.toStdString());
    if (problem == issuing::PasswordProblem::missing) {
        services.warning(root, QStringLiteral("Sin contrasena"),
                         QStringLiteral("Debe ingresar una contrasena para proteger el PDF."));
        return false;
    }
    if (password != password2_var().trimmed()) {
        services.warning(root, QStringLiteral("Contrasenas no coinciden"),
                         QStringLiteral("La contrasena y su confirmacion no coinciden."));
        return false;
    }
    if (problem == issuing::PasswordProblem::too_short) {
        services.warning(root, QStringLiteral("Contrasena muy corta"),
                         QStringLiteral("La contrasena debe tener al menos 4 caracteres."));
        return false;
    }
    if (const std::string problem = issuing::expiry_problem(expiry_field->expires_on());
        !problem.empty()) {
        services.warning(root, QStringLiteral("Fecha de vencimiento"),
                         QString::fromStdString(problem));
        return false;
    }
    return true;
}

void SelloriaApp::_start_processing() {
    // One user of Drive at a time: a queue, a register action or a connection ends first.
    issuing::DriveLease lease;
    try {
        lease = session->acquire(issuing::DriveUse::single_run);
    } catch (const issuing::DriveBusyError& error) {
        desktop().warning(root, QStringLiteral("Espere un momento"),
                          QString::fromStdString(error.what()));
        return;
    }
    if (!_validate())
        return;
    if (!_confirm_second_copy())
        return;
    set_process_look(btn_process, QStringLiteral("Procesando..."), colour::HINT, false);
    _open_progress_modal();

    // The inputs are read here, on the interface thread; the worker reads no widget.
    const QString docx_path = *selected_file;
    const QString password = password_var().trimmed();
    const QString company = company_var->text().trimmed();
    std::string expires_on = expiry_field->expires_on();
    // Detached: a run never holds the program open (main ends the process if one is still
    // under way when the window closes). The worker holds Drive until it ends.
    std::thread([this, session = session, lease = std::move(lease), docx_path, password, company,
                 expires_on = std::move(expires_on)]() mutable {
        _do_process(docx_path, password, company, expires_on);
        // Drive is free before the button says so.
        lease.release();
        QMetaObject::invokeMethod(
            root, [this] { _reset_button(); }, Qt::QueuedConnection);
    }).detach();
}

bool SelloriaApp::_confirm_second_copy() {
    std::optional<history::IssuedDocument> earlier;
    try {
        earlier = issuing::find_earlier_issue(*issued_documents, local_path(*selected_file),
                                              company_var->text().trimmed().toStdString());
    } catch (const std::exception&) {
        // A register that cannot be read now is reported by the run itself.
        return true;
    }
    if (!earlier)
        return true;
    const QString date = QString::fromStdString(earlier->issued_at.substr(0, 10));
    return desktop().question(
        root, QStringLiteral("Documento ya emitido"),
        QStringLiteral("Este documento ya se emitio el %1 y su enlace sigue compartido:\n%2\n\n"
                       "Desea emitir otra copia, con otro PDF y otro enlace?")
            .arg(date, QString::fromStdString(earlier->link)));
}

void SelloriaApp::_do_process(QString docx_path, QString password, QString company,
                              std::string expires_on) {
    // Everything that reaches the window goes through the interface thread's queue, in order.
    const auto post = [this](auto work) {
        QMetaObject::invokeMethod(root, std::move(work), Qt::QueuedConnection);
    };
    const auto fail = [&](const QString& text) {
        _log(QStringLiteral("Error: ") + text);
        post([this, text] { _close_progress_modal(false, text); });
    };
    try {
        const std::string company_text = company.toStdString();
        if (!company_text.empty()) {
            // Only the issuer name changes: the other members stay as the file has them.
            const config::Settings saved = config::update_settings(
                [&company_text](config::Settings& stored) { stored.set_company(company_text); });
            post([this, saved] { settings = saved; });
        }
        _log(QStringLiteral("Iniciando procesamiento..."));
        // While Drive leaves a request without an answer, the log says so at each new try.
        drive_service::set_silence_notice([this](std::chrono::milliseconds waited) {
            _log(QStringLiteral("Google Drive no responde desde hace %1 s; se sigue intentando")
                     .arg(std::max<long long>(1, (waited.count() + 500) / 1000)));
        });
        struct ForgetNotice {
            ~ForgetNotice() { drive_service::set_silence_notice({}); }
        } forget_notice;

        const issuing::LogLine log = [this](const std::string& line) {
            _log(QString::fromStdString(line));
        };
        // A lost authorization reaches the session, which tells the window.
        issuing::Issuer issuer(*drive, *issued_documents);
        // The seal as configured now (the seal window may have changed it since start-up); one
        // that cannot be used fails the run rather than let it issue unsealed.
        issuer.set_seal(issuing::load_configured_seal());
        const issuing::BatchSteps steps = session->issuing_steps(issuer);
        const issuing::PreparedDocument prepared = steps.prepare(
            {local_path(docx_path), password.toStdString(), company_text, std::move(expires_on)},
            log);
        const history::IssuedDocument issued = steps.publish(prepared, log);
        if (const auto aside = issued_documents->take_moved_aside()) {
            _log(QStringLiteral("Aviso: el registro de documentos estaba danado; se aparto como ") +
                 path_text(aside->filename()) + QStringLiteral(" y se empezo uno nuevo."));
        }
        _log(QStringLiteral("Documento generado con exito."));

        post([this, printable = path_text(issued.printable_pdf),
              link = QString::fromStdString(issued.link)] {
            printable_path = printable;
            current_drive_link = link;
            _on_success();
        });
    } catch (const std::exception& error) {
        fail(QString::fromUtf8(error.what()));
    } catch (...) {
        // Nothing may escape a detached thread: it would end the program.
        fail(QStringLiteral("Error desconocido."));
    }
}

void SelloriaApp::_on_success() {
    // The layout holds the three buttons in their places from the start; showing them once
    // places them, and a later success adds nothing.
    if (!result_buttons_visible) {
        btn_open_print->show();
        btn_share->show();
        btn_new->show();
        result_buttons_visible = true;
    }
    // The user goes on from the first result; focus here keeps it off the entries.
    btn_open_print->setFocus(Qt::OtherFocusReason);
    _show_focus();
    _log(QStringLiteral("Documento generado con exito."));
    _close_progress_modal(true);
}

void SelloriaApp::_reset_button() {
    set_process_look(btn_process, QStringLiteral("&Procesar documento"), colour::PRIMARY, true);
    // The register's window shows the run's new row.
    if (history_window)
        history_window->reload();
    // Disabling the process button for the run moved the focus on to an entry, selecting its
    // text, where the next key would replace it. Unless a result button took it, the focus goes
    // back to the process button, and no entry keeps a selection.
    const QWidget* focused = root->focusWidget();
    if (focused != btn_open_print && focused != btn_share && focused != btn_new)
        btn_process->setFocus(Qt::OtherFocusReason);
    _show_focus();
    for (QLineEdit* entry : root->findChildren<QLineEdit*>())
        entry->deselect();
}

void SelloriaApp::_show_focus() {
    // Focus given by the program moves no scroll bar (Tab does): on a small screen the focused
    // control would be out of sight.
    QWidget* focused = root->focusWidget();
    auto* scroll = root->findChild<QScrollArea*>(QStringLiteral("main_scroll"));
    if (focused == nullptr || scroll == nullptr || !scroll->widget()->isAncestorOf(focused))
        return;
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    scroll->ensureWidgetVisible(focused);
}

void SelloriaApp::_open_printable() {
    std::error_code error;
    if (printable_path && std::filesystem::exists(local_path(*printable_path), error))
        desktop().open_file(*printable_path);
}

void SelloriaApp::_reset_form() {
    selected_file.reset();
    printable_path.reset();
    current_drive_link.reset();
    file_label->setText(QStringLiteral("Ningun archivo seleccionado"));
    set_colours(file_label, colour::HINT);
    entry_password->clear();
    entry_password2->clear();
    expiry_field->set_expires_on({});
    btn_open_print->hide();
    btn_share->hide();
    btn_new->hide();
    result_buttons_visible = false;
}

}  // namespace app
