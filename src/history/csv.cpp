#include "history/csv.h"

namespace history {

std::string csv_field(std::string text) {
    // A spreadsheet runs a cell that starts like a formula; a leading apostrophe keeps the
    // issuer's texts as text.
    if (!text.empty() && std::string("=+-@\t\r").find(text.front()) != std::string::npos)
        text.insert(0, 1, '\'');
    if (text.find_first_of(",\"\r\n") == std::string::npos)
        return text;
    std::string quoted = "\"";
    for (const char c : text) {
        if (c == '"')
            quoted += '"';
        quoted += c;
    }
    return quoted + '"';
}

std::string csv_line(const std::vector<std::string>& fields) {
    std::string line;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (i != 0)
            line += ',';
        line += csv_field(fields[i]);
    }
    return line + "\r\n";
}

}  // namespace history
