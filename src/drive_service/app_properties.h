// A Drive file's private application properties (appProperties): what the program writes in
// the create of an issued file and reads back to rebuild its register, within Drive's limits.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace drive_service {

// Drive's limits on the properties of one application on one file: at most 30, and key plus
// value at most 124 bytes of UTF-8 each.
inline constexpr std::size_t MOST_APP_PROPERTIES = 30;
inline constexpr std::size_t MOST_PROPERTY_BYTES = 124;

using AppProperties = std::map<std::string, std::string>;

// The value cut so that key and value together fit MOST_PROPERTY_BYTES, never inside a UTF-8
// character; an invalid UTF-8 sequence is dropped. Empty text when the key alone does not fit.
std::string fit_property_value(const std::string& key, const std::string& value);

// Every value fitted; throws std::invalid_argument when there are more than
// MOST_APP_PROPERTIES or a key leaves no room for a value (a program error, not the user's).
AppProperties fitted_properties(const AppProperties& properties);

// A file of the program as files.list shows it.
struct AppFile {
    std::string id;
    std::string name;
    std::string created_time;     // RFC 3339, as Drive sends it
    std::string sha256_checksum;  // lower-case hex; empty when Drive gives none
    std::optional<long long> size;
    AppProperties properties;
};

struct AppFilePage {
    std::vector<AppFile> files;
    std::optional<std::string> next_page_token;
};

// A files.list answer with the fields list_app_files asks for; nullopt when the text is not a
// JSON object or an entry lacks a text id. Properties that are not text are skipped.
std::optional<AppFilePage> parse_app_file_page(const std::string& text);

// The q term that finds files carrying a property: appProperties has { key='K' and value='V' },
// with quotes and backslashes escaped as Drive's query language wants.
std::string app_property_term(const std::string& key, const std::string& value);

}  // namespace drive_service
