// Fixed paths and constants of the program, and the persisted settings record.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace config {

// Where the program keeps its files.
enum class Layout {
    // In the program's own folder, which the user owns (the source build, the per-user
    // install): credentials/ (client file, authorization, settings, register) and output/.
    beside_program,
    // In the user's folders, for a program installed where the user may not write (the Debian
    // package): $XDG_CONFIG_HOME/selloria (client file, authorization, settings),
    // $XDG_DATA_HOME/selloria (the register) and the documents folder's Selloria (the PDFs).
    user_folders,
};

// Paths, computed by load() at start-up and read-only afterwards.
extern const Layout& LAYOUT;
extern const std::filesystem::path& BASE_DIR;
extern const std::filesystem::path& OUTPUT_DIR;
extern const std::filesystem::path& CREDENTIALS_FILE;
extern const std::filesystem::path& TOKEN_FILE;
extern const std::filesystem::path& SETTINGS_FILE;
extern const std::filesystem::path& REGISTER_FILE;  // the register of issued documents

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

// The one place that decides where the program keeps its files, for an executable in
// program_folder: beside it when that folder is the user's own (owned by the effective user,
// with the owner's write permission, and outside the system's folders: /usr, /opt, /bin, /sbin,
// /lib, /etc, /var; Program Files and Windows); in the user's folders otherwise. Permission bits
// decide, not access(2), so root (whom no permission stops) gets the answer anyone else would for a
// read-only folder.
Layout choose_layout(const std::filesystem::path& program_folder);

// The user's folders. On Linux as the XDG base directory rules give them: $XDG_CONFIG_HOME and
// $XDG_DATA_HOME when set to an absolute path, ~/.config and ~/.local/share otherwise; on
// Windows the roaming and the local application data folders (%APPDATA%, %LOCALAPPDATA%). The
// documents folder as the desktop names it (xdg-user-dir DOCUMENTS, the Documents known
// folder), <home>/Documents without one. The program's own folders inside the first two are
// named USER_FOLDER_NAME.
std::filesystem::path user_config_folder();
std::filesystem::path user_data_folder();
std::filesystem::path user_documents_folder();
std::filesystem::path home_folder();
extern const char* const USER_FOLDER_NAME;

// Brings the configuration into force for a program whose executable lies in base_dir: decides
// the layout (choose_layout), computes the paths and creates OUTPUT_DIR with its parents, and in
// the user's folders the configuration and data folders (owner-only). Throws std::runtime_error
// when a folder cannot be created. Tests call it with a temporary folder.
void load(const std::filesystem::path& base_dir);

// "Los documentos PDF se guardan en <OUTPUT_DIR>", in Spanish, for the log.
std::string output_location_text();

// The persisted settings record: the members of one JSON object in file order. Each value is
// kept as compact JSON text, so members the program does not use are carried along unchanged.
struct Settings {
    std::vector<std::pair<std::string, std::string>> members;

    // The "company" member, or empty text when it is missing or not a string.
    std::string company() const;
    // Replaces "company" in its place, or appends it when the record lacks it.
    void set_company(const std::string& name);
    // A string member by name: empty text when it is missing or not a string. set_text replaces
    // it in its place or appends it; empty text removes it.
    std::string text(const std::string& name) const;
    void set_text(const std::string& name, const std::string& value);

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
// is created (owner-only) when missing. Throws std::runtime_error on failure. Writes the record
// as given: a change of some members goes through update_settings instead.
void save_settings(const Settings& settings);

// The one way to change settings: under the store's lock, reads SETTINGS_FILE, lets change edit
// the record and writes it back when it changed. A writer never drops a member it did not touch,
// nor another writer's change made meanwhile. Returns the record as it stands afterwards. Throws
// what save_settings throws, and what change throws (then nothing is written).
Settings update_settings(const std::function<void(Settings&)>& change);

}  // namespace config
