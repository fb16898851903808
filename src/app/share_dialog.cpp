// The share dialog: sends the last document's public link by WhatsApp web, e-mail, Telegram or
// the clipboard.
#include "app/selloria_app.h"

#include <QApplication>
#include <QClipboard>
#include <QDialog>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QPushButton>
#include <QUrl>
#include <QVBoxLayout>

#include "app/desktop_services.h"
#include "app/share_messages.h"
#include "app/ui_style.h"

namespace app {

namespace {

// The alignment rule goes on after style_flat_button, because that function replaces the button's
// whole style sheet; set earlier, it would be lost. Text stays white while the pointer is over the
// button, and only the fill changes to active_background.
QPushButton* share_button(QWidget* parent, const QString& name, const QString& text,
                          const QString& background, const QString& active_background) {
    QPushButton* button = make_button(parent, name, text, ui_font(10, true));
    style_flat_button(button, background, colour::WHITE, 16, 10, active_background, colour::WHITE);
    button->setStyleSheet(button->styleSheet() +
                          QStringLiteral(" QPushButton { text-align: left; }"));
    return button;
}

// The URL exactly as built: no decoding or re-encoding by QUrl.
void hand_over(const QByteArray& encoded_url) {
    // Strict mode rejects a malformed URL instead of repairing it, so the builders have to deliver
    // every reserved or non-ASCII character already percent-encoded.
    desktop().open_url(QUrl::fromEncoded(encoded_url, QUrl::StrictMode));
}

}  // namespace

// Does nothing while there is no link, whether the optional is unset or holds an empty string. The
// optional is tested first, since reading through an unset one is undefined.
void SelloriaApp::_open_share() {
    if (!current_drive_link || current_drive_link->isEmpty())
        return;
    // The issuer name is taken from the entry at this moment, so the messages carry what it holds
    // when the dialog opens, with the fallback name for a blank entry.
    _show_share_dialog(*current_drive_link, share_company(company_var->text()));
}

// Builds the dialog and returns as soon as it is shown; show() does not wait for an answer as
// exec() would. Whatever the buttons need later must therefore be copied, not held by reference.
void SelloriaApp::_show_share_dialog(const QString& link, const QString& company) {
    // A child of the main window, so it stays above it; application-modal, so the main window
    // takes no input while it is open.
    auto* dialog = new QDialog(root);
    dialog->setObjectName(QStringLiteral("share_dialog"));
    // Each opening makes a new dialog. Without this attribute a closed one would remain as a
    // hidden child of root until the main window is destroyed.
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowTitle(QStringLiteral("Compartir documento"));
    // The fixed size is also what centre_on reads further down, before the dialog has ever been
    // shown.
    dialog->setFixedSize(380, 420);
    dialog->setWindowModality(Qt::ApplicationModal);
    set_colours(dialog, colour::TEXT, colour::BACKGROUND);

    auto* layout = new QVBoxLayout(dialog);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    auto* header = new QFrame(dialog);
    header->setFixedHeight(46);
    set_colours(header, colour::WHITE, colour::HEADER);
    auto* header_layout = new QHBoxLayout(header);
    header_layout->setContentsMargins(16, 0, 16, 0);
    header_layout->addWidget(make_label(header, QStringLiteral("share_title"),
                                        QStringLiteral("Compartir documento"), ui_font(12, true),
                                        colour::WHITE, colour::HEADER));
    header_layout->addStretch();
    layout->addWidget(header);

    auto* content = new QWidget(dialog);
    set_colours(content, colour::TEXT, colour::BACKGROUND);
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(20, 16, 20, 16);
    column->setSpacing(0);
    // The stretch factor hands the content all the height the header leaves: 420 - 46 = 374
    // pixels.
    layout->addWidget(content, 1);

    column->addWidget(make_label(content, QStringLiteral("share_prompt"),
                                 QStringLiteral("Enviar enlace del documento por:"), ui_font(10),
                                 colour::MUTED, colour::BACKGROUND),
                      0, Qt::AlignLeft);
    column->addSpacing(12);

    auto* whatsapp =
        share_button(content, QStringLiteral("share_whatsapp"), QStringLiteral("  WhatsApp"),
                     colour::WHATSAPP, colour::WHATSAPP_ACTIVE);
    auto* email = share_button(content, QStringLiteral("share_email"), QStringLiteral("  Email"),
                               colour::EMAIL, colour::EMAIL_ACTIVE);
    auto* telegram =
        share_button(content, QStringLiteral("share_telegram"), QStringLiteral("  Telegram"),
                     colour::TELEGRAM, colour::TELEGRAM_ACTIVE);
    auto* copy = share_button(content, QStringLiteral("share_copy"),
                              QStringLiteral("  Copiar enlace"), colour::NEUTRAL, colour::MUTED);
    // The order of this list is the order on screen. The gap follows the last button too, so the
    // space before the separator is 6 + 10 = 16 pixels.
    for (QPushButton* button : {whatsapp, email, telegram, copy}) {
        column->addWidget(button);
        column->addSpacing(6);
    }
    // The lambdas keep their own copies of the strings, because the caller's references may be
    // gone by the time of a click. Passing dialog as the context drops the connection when the
    // dialog is destroyed, so the captured pointer is not used after that.
    QObject::connect(whatsapp, &QPushButton::clicked, dialog,
                     [this, link, company, dialog] { _share_whatsapp(link, company, dialog); });
    QObject::connect(email, &QPushButton::clicked, dialog,
                     [this, link, company, dialog] { _share_email(link, company, dialog); });
    QObject::connect(telegram, &QPushButton::clicked, dialog,
                     [this, link, company, dialog] { _share_telegram(link, company, dialog); });
    QObject::connect(copy, &QPushButton::clicked, dialog,
                     [this, link, dialog] { _share_copy(link, dialog); });

    column->addSpacing(10);
    auto* separator = new QFrame(content);
    separator->setFixedHeight(1);
    set_colours(separator, colour::LIGHT, colour::LIGHT);
    column->addWidget(separator);
    column->addSpacing(10);

    QLabel* note = make_label(
        content, QStringLiteral("share_note"),
        QStringLiteral("El destinatario necesitara la contrasena\npara poder abrir el documento."),
        ui_font(8), colour::HINT, colour::BACKGROUND);
    // This centres each of the two lines inside the label; the alignment given to addWidget
    // centres the label itself in the column.
    note->setAlignment(Qt::AlignCenter);
    column->addWidget(note, 0, Qt::AlignHCenter);

    column->addSpacing(8);
    QPushButton* close =
        make_button(content, QStringLiteral("share_close"), QStringLiteral("Cerrar"), ui_font(9));
    style_flat_button(close, colour::LIGHT, colour::TEXT, 12, 4);
    column->addWidget(close, 0, Qt::AlignHCenter);
    // Takes up the spare height, so the rows above stay packed at the top.
    column->addStretch();
    QObject::connect(close, &QPushButton::clicked, dialog, &QDialog::close);

    // Placed before it is shown, so the dialog does not appear in one spot and jump to another.
    centre_on(dialog, root);
    dialog->show();
}

// Closes the dialog without learning whether a handler opened, since hand_over reports nothing.
// This runs inside a click of the dialog's own button: closing only schedules the deletion, so the
// button, the lambda and its strings last until control is back in the event loop.
void SelloriaApp::_share_whatsapp(const QString& link, const QString& company, QWidget* modal) {
    hand_over(whatsapp_url(link, company));
    modal->close();
}

// Same order as for WhatsApp: the URL is handed over first, then the dialog closes.
void SelloriaApp::_share_email(const QString& link, const QString& company, QWidget* modal) {
    hand_over(email_url(link, company));
    modal->close();
}

void SelloriaApp::_share_telegram(const QString& link, const QString& company, QWidget* modal) {
    hand_over(telegram_url(link, company));
    modal->close();
}

// Unlike the other three, this leaves the dialog open, so the link can still be sent another way
// afterwards.
void SelloriaApp::_share_copy(const QString& link, QWidget* modal) {
    QClipboard* clipboard = QGuiApplication::clipboard();
    clipboard->clear();
    clipboard->setText(link);
    // The clipboard must hold the link before the box takes over the event loop.
    root->update();
    // User input is held back while the pending events run; a click handled here could close the
    // dialog while this method still needs modal as the parent of the box.
    QApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
    desktop().information(modal, QStringLiteral("Enlace copiado"),
                          QStringLiteral("El enlace fue copiado al portapapeles."));
}

}  // namespace app
