/*
 * Puts the seal button into the issuer's row and runs the dialog behind it. Input moves from the
 * three entries through pdf_processor::read_certificate into the details label, either at once
 * with errors shown (_check) or after a pause in typing with errors softened (_check_quietly).
 * Nothing is stored until _save has passed both that reading and a trial load of the seal. The
 * constructor fills the entries from the stored settings, so each newly built dialog starts from
 * what is configured rather than from what was last typed.
 */
#include "app/seal_dialog.h"

#include <QDir>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>
#include <exception>

#include "app/announcement.h"
#include "app/desktop_services.h"
#include "app/local_path.h"
#include "app/selloria_app.h"
#include "app/ui_style.h"
#include "issuing/expiry.h"
#include "issuing/sealing.h"
#include "pdf_processor/seal.h"

namespace app {

namespace {

// A certificate this close to its end gets a warning.
constexpr int WARN_DAYS = 30;
// How long typing may pause before the certificate is read with what was typed.
constexpr int QUIET_CHECK_DELAY_MS = 400;

// The length is passed explicitly, so a zero byte inside a certificate's name does not cut the
// text short.
QString from_utf8(const std::string& text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

QString certificate_text(const pdf_processor::CertificateInfo& info) {
    QString text = QStringLiteral("Titular: ") + from_utf8(info.holder) +
                   QStringLiteral("\nEmisor: ") + from_utf8(info.issuer) +
                   QStringLiteral("\nValido desde ") +
                   from_utf8(issuing::day_label(info.valid_from)) + QStringLiteral(" hasta ") +
                   from_utf8(issuing::day_label(info.valid_until));
    // At most one date warning is added, and the order decides which: expired, then not yet valid,
    // then near its end. With WARN_DAYS at 30, 31 days left gives no warning, 30 gives "vence en
    // 30 dias." and 1 gives "vence en 1 dia."; 0 is not yet expired and gives "vence en 0 dias."
    if (info.days_left < 0)
        text += QStringLiteral("\nAviso: el certificado esta vencido.");
    else if (info.not_yet_valid)
        text += QStringLiteral("\nAviso: el certificado aun no es valido.");
    else if (info.days_left <= WARN_DAYS)
        text += QStringLiteral("\nAviso: el certificado vence en ") +
                QString::number(info.days_left) +
                (info.days_left == 1 ? QStringLiteral(" dia.") : QStringLiteral(" dias."));
    // Kept outside the chain above because it is independent of the dates: an expired certificate
    // that is also unfit for signing gets both lines.
    if (!info.valid_for_signing)
        text += QStringLiteral("\nAviso: el certificado no sirve para firmar documentos.");
    return text;
}

}  // namespace

void add_seal_button(SelloriaApp& app, QWidget* row, QHBoxLayout* row_layout) {
    // The object name is part of a contract: SelloriaApp::_build_ui finds "btn_seal" by it to
    // place the button in the Tab order.
    QPushButton* button =
        make_button(row, QStringLiteral("btn_seal"), QStringLiteral("Sello &digital"), ui_font(9));
    style_flat_button(button, colour::LIGHT, colour::TEXT, 12, 2);
    name_for_readers(button, QStringLiteral("Sello digital"),
                     QStringLiteral("Elige el certificado con que se firma cada PDF protegido"));
    row_layout->addSpacing(6);
    row_layout->addWidget(button);
    QObject::connect(button, &QPushButton::clicked, row, [&app] {
        // Looks for an open dialog by the object name its constructor sets, so a second click
        // raises that one with its typed text instead of stacking another. The lambda holds app by
        // reference, so app must outlive the row's clicks.
        auto* existing = app.root->findChild<SealDialog*>(QStringLiteral("seal_dialog"));
        SealDialog* dialog = existing != nullptr ? existing : new SealDialog(app.root);
        dialog->show();
        dialog->raise();
        dialog->activateWindow();
    });
}

SealDialog::SealDialog(QWidget* parent) : QDialog(parent) {
    setObjectName(QStringLiteral("seal_dialog"));
    // Closing destroys the dialog and whatever was typed but not saved. Keep no pointer to it
    // across a close; the button searches for it again on each click.
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(QStringLiteral("Sello digital"));

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(new QLabel(
        QStringLiteral("Cada PDF protegido se firma con su certificado (.p12 o .pfx). La "
                       "copia para imprimir no se firma."),
        this));
    auto* form = new QFormLayout;
    auto* path_row = new QHBoxLayout;
    certificate_path = make_entry(this, QStringLiteral("seal_certificate"), false);
    btn_choose = new QPushButton(QStringLiteral("Elegir..."), this);
    btn_choose->setObjectName(QStringLiteral("btn_seal_choose"));
    path_row->addWidget(certificate_path, 1);
    path_row->addWidget(btn_choose);
    form->addRow(QStringLiteral("Certificado:"), path_row);
    password = make_entry(this, QStringLiteral("seal_password"), true);
    form->addRow(QStringLiteral("Contrasena:"), password);
    timestamp_url = make_entry(this, QStringLiteral("seal_timestamp_url"), false);
    timestamp_url->setPlaceholderText(QStringLiteral("Opcional: https://... (sello de tiempo)"));
    form->addRow(QStringLiteral("Sello de tiempo:"), timestamp_url);
    layout->addLayout(form);
    name_for_readers(certificate_path, QStringLiteral("Certificado"));
    name_for_readers(password, QStringLiteral("Contrasena del certificado"));
    name_for_readers(timestamp_url, QStringLiteral("Servicio de sello de tiempo"));

    details = new QLabel(this);
    details->setObjectName(QStringLiteral("seal_details"));
    details->setWordWrap(true);
    // Holds room from the start, since the label is filled later and its text varies from one line
    // to five: holder, issuer, dates, a date warning and a signing warning.
    details->setMinimumHeight(80);
    layout->addWidget(details);

    auto* buttons = new QHBoxLayout;
    btn_check = new QPushButton(QStringLiteral("Comprobar"), this);
    btn_check->setObjectName(QStringLiteral("btn_seal_check"));
    btn_save = new QPushButton(QStringLiteral("Guardar"), this);
    btn_save->setObjectName(QStringLiteral("btn_seal_save"));
    btn_remove = new QPushButton(QStringLiteral("Quitar sello"), this);
    btn_remove->setObjectName(QStringLiteral("btn_seal_remove"));
    auto* btn_close = new QPushButton(QStringLiteral("Cerrar"), this);
    btn_close->setObjectName(QStringLiteral("btn_seal_close"));
    buttons->addWidget(btn_check);
    buttons->addWidget(btn_save);
    buttons->addWidget(btn_remove);
    buttons->addStretch(1);
    buttons->addWidget(btn_close);
    layout->addLayout(buttons);

    // Enter in an entry checks the certificate; no other button answers it.
    for (QPushButton* button : findChildren<QPushButton*>())
        button->setAutoDefault(false);
    // Push buttons in a QDialog are auto-default when created, and a focused one would take Enter
    // from this button. The loop above reaches only buttons that already exist, so create new ones
    // before it.
    btn_check->setDefault(true);

    // The holder shows as soon as the file opens with what is typed, without "Comprobar";
    // a password still being typed is not reported as wrong.
    quiet_check_ = new QTimer(this);
    quiet_check_->setSingleShot(true);
    quiet_check_->setInterval(QUIET_CHECK_DELAY_MS);
    connect(quiet_check_, &QTimer::timeout, this, [this] { _check_quietly(); });
    // Starting a running timer restarts it: keys at 0, 300 and 600 ms lead to one reading, at 1000
    // ms. textEdited fires for the user's edits but not for setText() or clear(), so filling the
    // entries from code starts no timer.
    connect(password, &QLineEdit::textEdited, quiet_check_, qOverload<>(&QTimer::start));
    connect(certificate_path, &QLineEdit::textEdited, quiet_check_, qOverload<>(&QTimer::start));

    connect(btn_choose, &QPushButton::clicked, this, [this] { _choose(); });
    connect(btn_check, &QPushButton::clicked, this, [this] {
        // Drops a reading still pending from typing. Otherwise, with Enter pressed within 400 ms
        // of the last key, the quiet reading would follow and replace the exact error with its
        // general hint.
        quiet_check_->stop();
        _check();
    });
    connect(btn_save, &QPushButton::clicked, this, [this] { _save(); });
    connect(btn_remove, &QPushButton::clicked, this, [this] { _remove(); });
    connect(btn_close, &QPushButton::clicked, this, &QDialog::close);

    // What is configured now: the password stays in the keyring, the entry shows it masked.
    try {
        // A failure to read the stored settings must not keep the dialog from opening: its message
        // goes to the details label and the entries stay usable.
        if (const std::optional<issuing::SealSettings> configured = issuing::configured_seal()) {
            certificate_path->setText(
                QString::fromStdU16String(configured->certificate.u16string()));
            password->setText(from_utf8(configured->password));
            timestamp_url->setText(from_utf8(configured->timestamp_url));
            _check();
        } else {
            details->setText(QStringLiteral("No hay sello digital configurado."));
        }
    } catch (const std::exception& error) {
        details->setText(QString::fromUtf8(error.what()));
    }
}

void SealDialog::_choose() {
    const QString chosen = desktop().open_file_name(
        this, QStringLiteral("Elegir certificado"), QDir::homePath(),
        QStringLiteral("Certificados PKCS#12 (*.p12 *.pfx);;Todos los archivos (*)"));
    // Cancelled: the entries and the details stay as they were.
    if (chosen.isEmpty())
        return;
    certificate_path->setText(chosen);
    // The old password belonged to the previous file. It is cleared before the reading below,
    // which therefore tries the new file with an empty password.
    password->clear();
    password->setFocus(Qt::OtherFocusReason);
    details->clear();
    // A file without a password shows its holder at once.
    _check_quietly();
}

// Unlike _check, every failure to read ends in the same hint, and the hint is not announced, so a
// screen reader is not interrupted at each pause in typing.
void SealDialog::_check_quietly() {
    // Also covers a timer still running when _remove empties the entries: it finds no path here
    // and leaves the "no seal" message in place.
    if (certificate_path->text().trimmed().isEmpty())
        return;
    try {
        const pdf_processor::CertificateInfo info = pdf_processor::read_certificate(
            certificate_path->text().toStdU16String(), password->text().toStdString());
        details->setText(certificate_text(info));
        announce(this, details->text());
    } catch (const std::exception&) {
        details->setText(
            QStringLiteral("Escriba la contrasena del certificado para ver su "
                           "titular, o pulse Comprobar."));
    }
}

// Handles the reading's exceptions itself and shows their message, so the constructor can call it
// freely and _save needs only the result.
bool SealDialog::_check() {
    try {
        const pdf_processor::CertificateInfo info = pdf_processor::read_certificate(
            certificate_path->text().toStdU16String(), password->text().toStdString());
        details->setText(certificate_text(info));
        announce(this, details->text());
        return true;
    } catch (const std::exception& error) {
        details->setText(QString::fromUtf8(error.what()));
        announce(this, details->text());
        return false;
    }
}

void SealDialog::_save() {
    // The reason is already in the details label, so no message box is added.
    if (!_check())
        return;
    // The service address is trimmed, but the password is taken exactly as typed, because spaces
    // can be part of it.
    const issuing::SealSettings settings{local_path(certificate_path->text()),
                                         password->text().toStdString(),
                                         timestamp_url->text().trimmed().toStdString()};
    try {
        // A certificate that cannot seal is not kept: every run would fail on it.
        issuing::load_seal(settings);
        // Reached only when load_seal has not thrown; after a failed trial this call is skipped
        // and the settings stored earlier are not overwritten.
        issuing::save_configured_seal(settings);
    } catch (const std::exception& error) {
        desktop().warning(this, QStringLiteral("Sello digital"), QString::fromUtf8(error.what()));
        return;
    }
    desktop().information(this, QStringLiteral("Sello digital"),
                          QStringLiteral("Sello guardado: cada PDF protegido se firmara con "
                                         "este certificado."));
}

// Forgets the stored seal first and empties the entries only once that has worked. If it throws,
// the entries keep their text and the details do not claim that the seal is gone.
void SealDialog::_remove() {
    try {
        issuing::forget_configured_seal();
    } catch (const std::exception& error) {
        desktop().warning(this, QStringLiteral("Sello digital"), QString::fromUtf8(error.what()));
        return;
    }
    certificate_path->clear();
    password->clear();
    timestamp_url->clear();
    details->setText(QStringLiteral("No hay sello digital configurado."));
}

}  // namespace app
