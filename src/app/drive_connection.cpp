// The Drive connect control of section 2.
#include "app/selloria_app.h"

#include <QLabel>
#include <QLayout>
#include <QMainWindow>
#include <QPushButton>
#include <exception>

#include "app/credentials_assistant.h"
#include "app/desktop_services.h"
#include "app/history_window.h"
#include "app/ui_style.h"
#include "issuing/expiry.h"
#include "issuing/journal.h"

namespace app {

void SelloriaApp::_connect_drive() {
    _log("Conectando con Google Drive...");
    QString title;
    QString text;
    try {
        // The TLS handshake with Drive overlaps the renewal of the saved authorization.
        drive->warm_up();
        drive->authenticate();
        drive_connected = true;
        // The ids of the next runs are reserved while the user fills in the form.
        drive->warm_up();
        drive_status->setText("Drive: Conectado");
        set_colours(drive_status, colour::CONNECTED, colour::HEADER);

        QWidget* section = btn_connect->parentWidget();
        btn_connect->hide();
        QLabel* badge = make_label(section, "drive_badge", "  Conectado  ", ui_font(10, true),
                                   colour::WHITE, colour::SUCCESS);
        badge->setContentsMargins(16, 6, 16, 6);
        section->layout()->addWidget(badge);
        section->layout()->setAlignment(badge, Qt::AlignLeft);
        _log("Google Drive conectado correctamente.");
        _settle_interrupted();
        return;
    } catch (const drive_service::MissingCredentialsError& error) {
        // No client file yet: the assistant explains it and, once one is in place, connects.
        _log("ERROR: " + QString::fromStdString(error.what()));
        show_credentials_assistant(root, [this] { _connect_drive(); });
        return;
    } catch (const std::exception& error) {
        title = "Error de conexion";
        text = QString::fromStdString(error.what());
    }
    _log("ERROR: " + text);
    desktop().error(root, title, text);
}

void SelloriaApp::_settle_interrupted() {
    QString text;
    try {
        text = QString::fromStdString(
            issuing::settle_interrupted(*drive, *issued_documents).summary());
        // Links whose expiry date passed while the program was not running stop working now.
        const std::string expired = issuing::revoke_expired(*drive, *issued_documents).summary();
        if (!expired.empty())
            text += (text.isEmpty() ? "" : "\n\n") + QString::fromStdString(expired);
    } catch (const drive_service::AuthorizationLostError& error) {
        _drive_authorization_lost();
        text = QString::fromStdString(error.what());
    } catch (const std::exception& error) {
        text = QStringLiteral("No se pudieron revisar las operaciones pendientes del registro. ") +
               QString::fromStdString(error.what());
    }
    if (text.isEmpty())
        return;
    _log(text);
    desktop().information(root, QStringLiteral("Operaciones completadas"), text);
    if (history_window)
        history_window->reload();
}

void SelloriaApp::_drive_authorization_lost() {
    drive->disconnect();
    drive_connected = false;
    drive_status->setText("Drive: No conectado");
    set_colours(drive_status, colour::DISCONNECTED, colour::HEADER);
    // The button never left section 2's layout: shown again, it stands above the hint.
    delete btn_connect->parentWidget()->findChild<QLabel*>("drive_badge");
    btn_connect->show();
}

}  // namespace app
