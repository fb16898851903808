/*
 * Composes the Spanish share texts around an issuer name and a link, and turns them into URLs for
 * WhatsApp web, mail and Telegram. Each URL builder first assembles its plain text, then
 * percent-encodes every variable part and joins it to a fixed prefix, so the separators written
 * here are the only ones the receiver sees. The issuer name is inserted as given, which is why
 * callers pass it through share_company first. The functions change no shared state and can be
 * called in any order.
 */
#include "app/share_messages.h"

#include <QStringList>

namespace app {

// Only the ends are trimmed: "  Norte Sur " gives "Norte Sur", and an entry of blanks gives "el
// emisor".
QString share_company(const QString& company_entry) {
    const QString trimmed = company_entry.trimmed();
    return trimmed.isEmpty() ? QStringLiteral("el emisor") : trimmed;
}

// Works on UTF-8 bytes, not characters, so "ñ" (C3 B1) becomes "%C3%B1", a space "%20" and a line
// break "%0A". A link keeps its slashes, while its ':' turns into "%3A".
QByteArray percent_encode(const QString& text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    QByteArray encoded;
    for (const char c : text.toUtf8()) {
        // Where char is signed, a byte such as 0xC3 would be negative and the shift below would
        // index before the start of hex.
        const auto byte = static_cast<unsigned char>(c);
        const bool unchanged = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                               (byte >= '0' && byte <= '9') || byte == '_' || byte == '.' ||
                               byte == '-' || byte == '~' || byte == '/';
        if (unchanged) {
            encoded += static_cast<char>(byte);
        } else {
            encoded += '%';
            // High half first: 0xB1 gives 11, 'B', then 1, '1'.
            encoded += hex[byte >> 4];
            encoded += hex[byte & 0x0F];
        }
    }
    return encoded;
}

namespace {

QString introduction(const QString& company) {
    return company +
           QStringLiteral(" le ha compartido un documento protegido a traves de Selloria.");
}

// Shared by the WhatsApp and mail texts; Telegram has its own shorter wording, so a change here
// does not reach it.
const QString instructions = QStringLiteral(
    "Para visualizarlo, acceda al siguiente enlace e ingrese la contrasena que le fue "
    "proporcionada.");

QString ask_for_password(const QString& company) {
    return QStringLiteral("Si no posee la contrasena, solicitela a ") + company + u'.';
}

}  // namespace

// The empty strings become blank lines once joined. The link comes last, on a line of its own with
// nothing after it.
QString whatsapp_message(const QString& link, const QString& company) {
    const QStringList lines = {QStringLiteral("Buenos dias,"),
                               QString(),
                               introduction(company),
                               QString(),
                               instructions,
                               QString(),
                               ask_for_password(company),
                               QString(),
                               link};
    return lines.join(u'\n');
}

QString email_subject(const QString& company) {
    return QStringLiteral("Documento protegido - ") + company;
}

QString email_body(const QString& link, const QString& company) {
    const QStringList lines = {QStringLiteral("Buenos dias,"),
                               QString(),
                               introduction(company),
                               QString(),
                               instructions,
                               QString(),
                               QStringLiteral("Enlace al documento:"),
                               link,
                               QString(),
                               ask_for_password(company),
                               QString(),
                               QStringLiteral("Saludos cordiales.")};
    return lines.join(u'\n');
}

// One paragraph without the link, because telegram_url passes the link in a parameter of its own.
QString telegram_text(const QString& company) {
    return QStringLiteral("Buenos dias, ") + introduction(company) +
           QStringLiteral(
               " Para abrirlo ingrese la contrasena proporcionada. Si no la posee, "
               "solicitela a ") +
           company + u'.';
}

QByteArray whatsapp_url(const QString& link, const QString& company) {
    return "https://web.whatsapp.com/send?text=" + percent_encode(whatsapp_message(link, company));
}

// No recipient is given, so the user chooses one in the mail program. An '&' in the issuer name
// becomes "%26" and cannot cut the subject short.
QByteArray email_url(const QString& link, const QString& company) {
    return "mailto:?subject=" + percent_encode(email_subject(company)) +
           "&body=" + percent_encode(email_body(link, company));
}

// The link is encoded as a whole, so a '?' or '&' inside it stays part of the url parameter.
QByteArray telegram_url(const QString& link, const QString& company) {
    return "https://t.me/share/url?url=" + percent_encode(link) +
           "&text=" + percent_encode(telegram_text(company));
}

}  // namespace app
