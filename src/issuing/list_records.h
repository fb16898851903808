// The records of a list file's bytes, as a spreadsheet saves them: the text as UTF-8, the
// separator its header line uses and its RFC 4180 records. Outside input: no record, however
// written, stops the reading.
#pragma once

#include <string>
#include <vector>

namespace issuing {

// The records of RFC 4180 text with the given separator, each with the line it starts on. A
// record that does not parse (an unclosed quote, text after a closing quote, a stray quote in
// an unquoted field) comes back with empty fields and `error` set; reading goes on at the next
// line.
struct CsvRecord {
    int line = 0;
    std::vector<std::string> fields;
    std::string error;
};
std::vector<CsvRecord> parse_csv(const std::string& text, char separator = ',');

// The separator a header line uses: ';' when it has more semicolons than commas outside
// quotes, else ','.
char detect_separator(const std::string& header_line);

// Text as UTF-8: unchanged when it is valid UTF-8 (a leading byte-order mark removed), else
// read as Windows-1252.
std::string list_text_as_utf8(const std::string& bytes);

}  // namespace issuing
