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

QPushButton* share_button(QWidget* parent, const QString& text, const QString& background,
                          const QString& active_background, const QString& name) {
    auto* button = new QPushButton(text, parent);
    button->setObjectName(name);
    button->setFont(ui_font(10, true));
    button->setCursor(Qt::PointingHandCursor);
    style_flat_button(button, background, QStringLiteral("white"), 16, 10, active_background,
                      QStringLiteral("white"));
    button->setStyleSheet(button->styleSheet() +
                          QStringLiteral(" QPushButton { text-align: left; }"));
    return button;
}

// The URL exactly as built: no decoding or re-encoding by QUrl.
void hand_over(const QByteArray& encoded_url) {
    desktop().open_url(QUrl::fromEncoded(encoded_url, QUrl::StrictMode));
}

}  // namespace

void SelloriaApp::_open_share() {
    if (!current_drive_link || current_drive_link->isEmpty())
        return;
    const QString link = *current_drive_link;
    const QString company = share_company(company_var->text());

    // A child of the main window, so it stays above it; application-modal, so the main window
    // takes no input while it is open.
    auto* dialog = new QDialog(root);
    dialog->setObjectName(QStringLiteral("share_dialog"));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowTitle(QStringLiteral("Compartir documento"));
    dialog->setFixedSize(380, 420);
    dialog->setWindowModality(Qt::ApplicationModal);
    set_colours(dialog, QStringLiteral("#1e293b"), QStringLiteral("#f8fafc"));

    auto* layout = new QVBoxLayout(dialog);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    auto* header = new QFrame(dialog);
    header->setFixedHeight(46);
    set_colours(header, QStringLiteral("white"), QStringLiteral("#0f172a"));
    auto* header_layout = new QHBoxLayout(header);
    header_layout->setContentsMargins(16, 0, 16, 0);
    auto* title = new QLabel(QStringLiteral("Compartir documento"), header);
    title->setFont(ui_font(12, true));
    set_colours(title, QStringLiteral("white"), QStringLiteral("#0f172a"));
    header_layout->addWidget(title);
    header_layout->addStretch();
    layout->addWidget(header);

    auto* content = new QWidget(dialog);
    set_colours(content, QStringLiteral("#1e293b"), QStringLiteral("#f8fafc"));
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(20, 16, 20, 16);
    column->setSpacing(0);
    layout->addWidget(content, 1);

    auto* prompt = new QLabel(QStringLiteral("Enviar enlace del documento por:"), content);
    prompt->setFont(ui_font(10));
    set_colours(prompt, QStringLiteral("#475569"), QStringLiteral("#f8fafc"));
    column->addWidget(prompt, 0, Qt::AlignLeft);
    column->addSpacing(12);

    auto* whatsapp = share_button(content, QStringLiteral("  WhatsApp"), QStringLiteral("#25D366"),
                                  QStringLiteral("#1da851"), QStringLiteral("share_whatsapp"));
    auto* email = share_button(content, QStringLiteral("  Email"), QStringLiteral("#EA4335"),
                               QStringLiteral("#c5342a"), QStringLiteral("share_email"));
    auto* telegram = share_button(content, QStringLiteral("  Telegram"), QStringLiteral("#0088cc"),
                                  QStringLiteral("#006da3"), QStringLiteral("share_telegram"));
    auto* copy = share_button(content, QStringLiteral("  Copiar enlace"), QStringLiteral("#64748b"),
                              QStringLiteral("#475569"), QStringLiteral("share_copy"));
    for (QPushButton* button : {whatsapp, email, telegram, copy}) {
        column->addWidget(button);
        column->addSpacing(6);
    }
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
    set_colours(separator, QStringLiteral("#e2e8f0"), QStringLiteral("#e2e8f0"));
    column->addWidget(separator);
    column->addSpacing(10);

    auto* note = new QLabel(
        QStringLiteral("El destinatario necesitara la contrasena\npara poder abrir el documento."),
        content);
    note->setObjectName(QStringLiteral("share_note"));
    note->setFont(ui_font(8));
    note->setAlignment(Qt::AlignCenter);
    set_colours(note, QStringLiteral("#94a3b8"), QStringLiteral("#f8fafc"));
    column->addWidget(note, 0, Qt::AlignHCenter);

    column->addSpacing(8);
    auto* close = new QPushButton(QStringLiteral("Cerrar"), content);
    close->setObjectName(QStringLiteral("share_close"));
    close->setFont(ui_font(9));
    close->setCursor(Qt::PointingHandCursor);
    style_flat_button(close, QStringLiteral("#e2e8f0"), QStringLiteral("#1e293b"), 12, 4);
    column->addWidget(close, 0, Qt::AlignHCenter);
    column->addStretch();
    QObject::connect(close, &QPushButton::clicked, dialog, &QDialog::close);

    // Centred on the main window as it stands once pending layout work is done.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    dialog->move(root->x() + root->width() / 2 - 190, root->y() + root->height() / 2 - 210);
    dialog->show();
}

void SelloriaApp::_share_whatsapp(const QString& link, const QString& company, QWidget* modal) {
    hand_over(whatsapp_url(link, company));
    modal->close();
}

void SelloriaApp::_share_email(const QString& link, const QString& company, QWidget* modal) {
    hand_over(email_url(link, company));
    modal->close();
}

void SelloriaApp::_share_telegram(const QString& link, const QString& company, QWidget* modal) {
    hand_over(telegram_url(link, company));
    modal->close();
}

void SelloriaApp::_share_copy(const QString& link, QWidget* modal) {
    QClipboard* clipboard = QGuiApplication::clipboard();
    clipboard->clear();
    clipboard->setText(link);
    // The clipboard must hold the link before the box takes over the event loop.
    root->update();
    QApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
    desktop().information(modal, QStringLiteral("Enlace copiado"),
                          QStringLiteral("El enlace fue copiado al portapapeles."));
}

}  // namespace app
