// The one CSV writer of every export (the register's, the queue's links): fields as RFC 4180
// says (quoted when they hold a comma, a quote or a line break; quotes doubled) and safe to
// open in a spreadsheet.
#pragma once

#include <string>
#include <vector>

namespace history {

// One field. A field that starts with = + - @, a tab or a carriage return gets a leading
// apostrophe first, so a spreadsheet shows it as text instead of running it as a formula.
std::string csv_field(std::string text);

// One record: the fields joined by commas, ended by CRLF.
std::string csv_line(const std::vector<std::string>& fields);

}  // namespace history
