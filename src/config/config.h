// Fixed paths and constants of the program, and the persisted settings record.
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace config {

// Paths, computed by load() at start-up and read-only afterwards.
extern const std::filesystem::path& BASE_DIR;
extern const std::filesystem::path& OUTPUT_DIR;
extern const std::filesystem::path& CREDENTIALS_FILE;
extern const std::filesystem::path& TOKEN_FILE;
extern const std::filesystem::path& SETTINGS_FILE;

inline const std::string DRIVE_FOLDER_NAME = "Selloria";
inline const std::vector<std::string> SCOPES = {"https://www.googleapis.com/auth/drive.file"};

// QR stamp geometry in PDF points, and its caption.
inline constexpr double QR_SIZE = 72;
inline constexpr double QR_MARGIN_RIGHT = 40;
inline constexpr double QR_MARGIN_BOTTOM = 40;
inline const std::string QR_LABEL = "Escanee para verificar";
inline constexpr double QR_LABEL_SIZE = 6;

// The folder of the running executable, where the program's own folders lie. Throws
// std::filesystem::filesystem_error when the system does not tell.
std::filesystem::path executable_folder();

// Brings the configuration into force for a program whose executable lies in base_dir:
// computes the paths and creates OUTPUT_DIR with its parents. Throws std::runtime_error
// when the output folder cannot be created. Tests call it with a temporary folder.
void load(const std::filesystem::path& base_dir);

// The persisted settings record: the members of one JSON object in file order. Each value is
// kept as compact JSON text, so members the program does not use are carried along unchanged.
struct Settings {
    std::vector<std::pair<std::string, std::string>> members;

    // The "company" member, or empty text when it is missing or not a string.
    std::string company() const;
    // Replaces "company" in its place, or appends it when the record lacks it.
    void set_company(const std::string& name);

    bool operator==(const Settings&) const = default;
};

// The record held in a settings file's text; empty unless the text is one JSON object.
Settings parse_settings(const std::string& text);
// The settings file's text for a record, in the format save_settings writes.
std::string serialize_settings(const Settings& settings);

// Reads SETTINGS_FILE. A missing, unreadable or malformed file, or one that holds no JSON
// object, gives an empty record.
Settings load_settings();

// Writes the record to SETTINGS_FILE: two-space indent, members in order, UTF-8 unescaped,
// no line end after the closing brace. The file is replaced atomically; the credentials folder
// is created (owner-only) when missing. Throws std::runtime_error on failure.
void save_settings(const Settings& settings);

}  // namespace config
