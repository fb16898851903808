/*
 * Turns the raw bytes of a list into CSV records in three independent steps: decoding to UTF-8,
 * guessing the separator from a header line, and splitting into fields. The steps share no state
 * and do not call one another, so the caller passes the result of one to the next. A malformed
 * record is reported in its own entry instead of by an exception, and the scan resumes on a later
 * line.
 */
#include "issuing/list_records.h"

#include <QByteArrayView>
#include <QString>
#include <QStringDecoder>

namespace issuing {

namespace {

bool is_utf8(const std::string& bytes) {
    // Stateless makes the decoder take the bytes as a complete text, so a multibyte sequence cut
    // off at the end counts as an error.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    // The decoder's answer converts only when it is used as a QString.
    const QString decoded = decoder(QByteArrayView(bytes.data(), qsizetype(bytes.size())));
    return !decoder.hasError();
}

// The characters Windows-1252 puts at 0x80-0x9F (0 where it has none); the rest is Latin-1.
constexpr char16_t CP1252_HIGH[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

// Moves past the end of the physical line that holds position.
std::size_t after_line(const std::string& text, std::size_t position) {
    const std::size_t end = text.find('\n', position);
    return end == std::string::npos ? text.size() : end + 1;
}

}  // namespace

std::string list_text_as_utf8(const std::string& bytes) {
    std::string text = bytes;
    if (text.rfind("\xEF\xBB\xBF", 0) == 0)
        text.erase(0, 3);
    if (is_utf8(text))
        return text;
    QString decoded;
    decoded.reserve(qsizetype(bytes.size()));
    for (const unsigned char byte : bytes) {
        // Byte 0x80 reads entry 0 and gives U+20AC; 0x81 has a 0 entry and becomes U+FFFD; 0xE9
        // skips the table and stays U+00E9.
        if (byte >= 0x80 && byte < 0xA0 && CP1252_HIGH[byte - 0x80] != 0)
            decoded += QChar(CP1252_HIGH[byte - 0x80]);
        else if (byte >= 0x80 && byte < 0xA0)
            decoded += QChar(0xFFFD);
        else
            decoded += QChar(char16_t(byte));
    }
    return decoded.toStdString();
}

char detect_separator(const std::string& header_line) {
    int commas = 0, semicolons = 0;
    bool quoted = false;
    for (const char c : header_line) {
        // A doubled quote inside a quoted name flips the flag twice, so it has no net effect.
        if (c == '"')
            quoted = !quoted;
        else if (!quoted && c == ',')
            ++commas;
        else if (!quoted && c == ';')
            ++semicolons;
    }
    return semicolons > commas ? ';' : ',';
}

std::vector<CsvRecord> parse_csv(const std::string& text, char separator) {
    std::vector<CsvRecord> records;
    const std::size_t size = text.size();
    const auto ends_field = [&](std::size_t i) {
        return text[i] == separator || text[i] == '\r' || text[i] == '\n';
    };
    std::size_t i = 0;
    int line = 1;
    while (i < size) {
        CsvRecord record;
        record.line = line;
        const std::size_t record_start = i;
        std::string field;
        for (;;) {
            // Only a quote that is the first character of a field opens a quoted one; there,
            // separators and line ends are plain content.
            if (i < size && text[i] == '"') {
                ++i;
                bool closed = false;
                while (i < size) {
                    if (text[i] == '"') {
                        // Two quotes stand for one: "a""b" yields a"b.
                        if (i + 1 < size && text[i + 1] == '"') {
                            field += '"';
                            i += 2;
                            continue;
                        }
                        ++i;
                        closed = true;
                        break;
                    }
                    if (text[i] == '\n')
                        ++line;
                    field += text[i++];
                }
                if (!closed)
                    record.error = "faltan las comillas que cierran un campo";
                else if (i < size && !ends_field(i))
                    record.error = "hay texto despues de las comillas que cierran un campo";
            } else {
                while (i < size && !ends_field(i)) {
                    if (text[i] == '"')
                        record.error = "hay comillas dentro de un campo sin comillas";
                    field += text[i++];
                }
            }
            if (!record.error.empty()) {
                // Reading goes on at the line after the one the record started on.
                record.fields.clear();
                i = after_line(text, record_start);
                line = record.line + 1;
                break;
            }
            record.fields.push_back(std::move(field));
            field.clear();
            // After a separator another field always follows, even at the end of the text: "a,"
            // gives two fields, the second empty.
            if (i < size && text[i] == separator) {
                ++i;
                continue;
            }
            // CR LF is taken as one line end, so it neither adds an empty record nor counts twice.
            if (i < size && text[i] == '\r')
                ++i;
            if (i < size && text[i] == '\n')
                ++i;
            ++line;
            break;
        }
        records.push_back(std::move(record));
    }
    return records;
}

}  // namespace issuing
