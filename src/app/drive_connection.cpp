// The Drive connect control of section 2.
#include "app/selloria_app.h"

#include <QLabel>
#include <QLayout>
#include <QMainWindow>
#include <QPushButton>
#include <exception>
#include <thread>

#include "app/announcement.h"
#include "app/credentials_assistant.h"
#include "app/desktop_services.h"
#include "app/history_window.h"
#include "app/ui_style.h"

namespace app {

void SelloriaApp::_connect_drive() {
    issuing::DriveLease lease;
    try {
        lease = session->acquire(issuing::DriveUse::connecting);
    } catch (const issuing::DriveBusyError& error) {
        desktop().warning(root, QStringLiteral("Espere un momento"),
                          QString::fromStdString(error.what()));
        return;
    }
    _log("Conectando con Google Drive...");
    btn_connect->setEnabled(false);
    settle_failure_told_ = false;

    // The worker holds Drive until it ends; what it learns goes through the window's queue.
    // The session is shared: a window closed meanwhile leaves it to the worker.
    std::thread([this, session = session, lease = std::move(lease)]() mutable {
        const auto post = [this](auto work) {
            QMetaObject::invokeMethod(&session_events_, std::move(work), Qt::QueuedConnection);
        };
        try {
            session->connect(lease);
            post([this] { _show_connected(); });
            // The ids of the next runs are reserved while the user fills in the form.
            session->drive().warm_up();
            // Told through the session's listeners.
            session->settle(lease);
        } catch (const drive_service::MissingCredentialsError& error) {
            // No client file yet: the assistant explains it and, once one is in place, connects.
            post([this, text = QString::fromStdString(error.what())] {
                _log("ERROR: " + text);
                show_credentials_assistant(root, [this] { _connect_drive(); });
            });
        } catch (const std::exception& error) {
            post([this, text = QString::fromStdString(error.what())] {
                _log("ERROR: " + text);
                desktop().error(root, QStringLiteral("Error de conexion"), text);
            });
        } catch (...) {
            post([this] {
                desktop().error(root, QStringLiteral("Error de conexion"),
                                QStringLiteral("Error desconocido."));
            });
        }
        post([this] { btn_connect->setEnabled(true); });
        lease.release();
    }).detach();
}

void SelloriaApp::_show_connected() {
    drive_status->setText("Drive: Conectado");
    announce(root, drive_status->text());
    set_colours(drive_status, colour::CONNECTED, colour::HEADER);

    QWidget* section = btn_connect->parentWidget();
    btn_connect->hide();
    if (section->findChild<QLabel*>("drive_badge") == nullptr) {
        QLabel* badge = make_label(section, "drive_badge", "  Conectado  ", ui_font(10, true),
                                   colour::WHITE, colour::SUCCESS);
        badge->setContentsMargins(16, 6, 16, 6);
        section->layout()->addWidget(badge);
        section->layout()->setAlignment(badge, Qt::AlignLeft);
    }
    _log("Google Drive conectado correctamente.");
}

void SelloriaApp::_show_settlement(const issuing::Settlement& settlement) {
    if (history_window)
        history_window->reload();
    const QString text = QString::fromStdString(settlement.summary());
    if (text.isEmpty())
        return;
    _log(text);
    // A row still pending is tried again every minute: the user is told of it once, and of
    // what was completed each time.
    if (settlement.settled.empty() && settle_failure_told_)
        return;
    settle_failure_told_ = settle_failure_told_ || !settlement.failures.empty();
    desktop().information(root, QStringLiteral("Operaciones completadas"), text);
}

void SelloriaApp::_drive_changed() {
    if (history_window)
        history_window->update_actions();
}

void SelloriaApp::_drive_authorization_lost() {
    drive_status->setText("Drive: No conectado");
    announce(root, drive_status->text());
    set_colours(drive_status, colour::DISCONNECTED, colour::HEADER);
    // The button never left section 2's layout: shown again, it stands above the hint.
    delete btn_connect->parentWidget()->findChild<QLabel*>("drive_badge");
    btn_connect->show();
    btn_connect->setEnabled(true);
    if (history_window)
        history_window->update_actions();
}

}  // namespace app
