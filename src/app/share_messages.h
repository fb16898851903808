// The texts and URLs of the share dialog, as plain functions of the issuer name and the link.
#pragma once

#include <QByteArray>
#include <QString>

namespace app {

// The issuer name as the share texts use it: trimmed, or "el emisor" when that leaves nothing.
QString share_company(const QString& company_entry);

// Percent-encodes the UTF-8 bytes of text: ASCII letters, digits and "_.-~/" stay, every other
// byte becomes "%XX" in upper-case hexadecimal.
QByteArray percent_encode(const QString& text);

QString whatsapp_message(const QString& link, const QString& company);
QString email_subject(const QString& company);
QString email_body(const QString& link, const QString& company);
QString telegram_text(const QString& company);

// The fully encoded URLs handed to the default handler of their scheme.
QByteArray whatsapp_url(const QString& link, const QString& company);
QByteArray email_url(const QString& link, const QString& company);
QByteArray telegram_url(const QString& link, const QString& company);

}  // namespace app
