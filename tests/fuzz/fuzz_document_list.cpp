// A list file's bytes as a spreadsheet may save them (any encoding, any quoting): never a crash
// or a hang; the text is UTF-8 that Qt reads back unchanged; records come in line order, a
// record in error carries no field, and every record read writes out and reads back the same.
#include <QByteArray>
#include <QString>
#include <QStringDecoder>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "issuing/list_records.h"

namespace {

// Every field quoted, quotes doubled: a record that any reader of RFC 4180 reads back whole.
std::string written(const std::vector<std::string>& fields, char separator) {
    std::string line;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (i > 0)
            line += separator;
        line += '"';
        for (const char c : fields[i])
            line += c == '"' ? std::string("\"\"") : std::string(1, c);
        line += '"';
    }
    return line + "\r\n";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    const std::string text = issuing::list_text_as_utf8(bytes);
    // A byte-order mark left after the first one is text too, not skipped.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::ConvertInitialBom);
    const QByteArray utf8(text.data(), qsizetype(text.size()));
    const QString decoded = decoder(utf8);
    if (decoder.hasError() || decoded.toUtf8() != utf8)
        std::abort();

    const char separator = issuing::detect_separator(text.substr(0, text.find('\n')));
    if (separator != ',' && separator != ';')
        std::abort();
    int previous_line = 0;
    for (const issuing::CsvRecord& record : issuing::parse_csv(text, separator)) {
        if (record.line <= previous_line)
            std::abort();
        previous_line = record.line;
        if (!record.error.empty()) {
            if (!record.fields.empty())
                std::abort();
            continue;
        }
        if (record.fields.empty())
            std::abort();
        const std::vector<issuing::CsvRecord> again =
            issuing::parse_csv(written(record.fields, separator), separator);
        if (again.size() != 1 || !again[0].error.empty() || again[0].fields != record.fields)
            std::abort();
    }
    return 0;
}
