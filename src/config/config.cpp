/*
 * Decides where the program's files live and keeps its settings in one JSON file. load() has to
 * run first: it picks a layout, fills the path variables and creates folders, while other code
 * sees those variables through const references. Settings go from file text through parse_settings
 * into a record of names and JSON texts, and back through serialize_settings and replace_file. A
 * change belongs in update_settings, whose mutex covers the read, the edit and the write;
 * load_settings and save_settings take no lock themselves.
 */
#include "config/config.h"

#include <QStandardPaths>
#include <QString>
#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string_view>
#include <system_error>

#include "config/files.h"
#include "config/system_files.h"

namespace config {

namespace {

namespace fs = std::filesystem;

// The paths are empty until load() assigns them. No lock guards them, so load() has to finish
// before other threads read them.
Layout layout = Layout::beside_program;
std::filesystem::path base_dir;
std::filesystem::path output_dir;
std::filesystem::path credentials_file;
std::filesystem::path token_file;
std::filesystem::path settings_file;
std::filesystem::path register_file;

using OrderedJson = nlohmann::ordered_json;

// Held from reading the settings file to writing it back, so that no change is lost.
std::mutex settings_mutex;

[[noreturn]] void fail_to_save(const std::string& why, bool disk_full = false) {
    const std::string text =
        "No se pudo guardar la configuracion en " + settings_file.string() + ": " + why;
    if (disk_full)
        throw DiskFullError(text);
    throw std::runtime_error(text);
}

}  // namespace

// References bound to the variables above: they show whatever load() assigns later, also after a
// second call with another folder.
const Layout& LAYOUT = layout;
const std::filesystem::path& BASE_DIR = base_dir;
const std::filesystem::path& OUTPUT_DIR = output_dir;
const std::filesystem::path& CREDENTIALS_FILE = credentials_file;
const std::filesystem::path& TOKEN_FILE = token_file;
const std::filesystem::path& SETTINGS_FILE = settings_file;
const std::filesystem::path& REGISTER_FILE = register_file;

namespace {

// Creates folder (its parents as usual) readable by the owner alone; an existing folder stays
// as it is.
void make_private_folder(const fs::path& folder) {
    if (create_private_folder(folder) != 0)
        throw std::runtime_error("No se pudo crear la carpeta " + folder.string());
}

}  // namespace

Layout choose_layout(const fs::path& program_folder) {
    // Symbolic links are resolved in the part that exists, so a link that leads into /usr is
    // judged as /usr. The part not made yet is kept, with its dots normalized.
    const fs::path folder = fs::weakly_canonical(fs::absolute(program_folder));
    if (is_in_system_folder(folder))
        return Layout::user_folders;
    // A folder not made yet is judged by the nearest one that is, where it would be made.
    fs::path existing = folder;
    std::error_code error;
    // With just /home/u present, /home/u/app/bin climbs two levels and ownership is asked of
    // /home/u. A lookup that fails counts as absent instead of throwing. has_relative_path() turns
    // false at the root, where parent_path() would return the same path forever.
    while (!fs::exists(existing, error) && existing.has_relative_path())
        existing = existing.parent_path();
    return folder_is_users_own(existing) ? Layout::beside_program : Layout::user_folders;
}

fs::path user_documents_folder() {
    // Qt reads user-dirs.dirs as xdg-user-dir does (and the known folder on Windows), and
    // answers ~/Documents without one.
    const QString documents = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    // A relative answer would depend on the working directory, so it is refused like an empty one.
    if (!documents.isEmpty() && fs::path(documents.toStdU16String()).is_absolute())
        return fs::path(documents.toStdU16String());
    return home_folder() / "Documents";
}

void load(const std::filesystem::path& base) {
    // Made absolute once, so a later change of working directory does not move the paths derived
    // from it.
    base_dir = std::filesystem::absolute(base);
    layout = choose_layout(base_dir);

    if (layout == Layout::beside_program) {
        output_dir = base_dir / "output";
        credentials_file = base_dir / "credentials" / "credentials.json";
        token_file = base_dir / "credentials" / "token.json";
        settings_file = base_dir / "credentials" / "settings.json";
        register_file = base_dir / "credentials" / "selloria.sqlite3";
    } else {
        const fs::path config_folder = user_config_folder() / USER_FOLDER_NAME;
        const fs::path data_folder = user_data_folder() / USER_FOLDER_NAME;
        output_dir = user_documents_folder() / "Selloria";
        credentials_file = config_folder / "credentials.json";
        token_file = config_folder / "token.json";
        settings_file = config_folder / "settings.json";
        register_file = data_folder / "selloria.sqlite3";
        // Beside the program, the credentials folder is not made here: save_settings creates it
        // when it is missing.
        make_private_folder(config_folder);
        make_private_folder(data_folder);
    }

    // The printable copies have no password: a folder the program makes is the owner's alone. A
    // folder the user made stays as the user made it.
    try {
        make_private_folder(output_dir);
    } catch (const std::runtime_error&) {
        throw std::runtime_error("No se pudo crear la carpeta de salida " + output_dir.string());
    }
    // Covers a path that exists but is no folder, such as a regular file named output.
    if (!fs::is_directory(output_dir))
        throw std::runtime_error("No se pudo crear la carpeta de salida " + output_dir.string());
}

std::string output_location_text() {
    return "Los documentos PDF se guardan en " + output_dir.string();
}

std::string Settings::company() const {
    for (const auto& [key, value] : members) {
        if (key != "company")
            continue;
        // The false argument turns parse exceptions off: malformed text gives a discarded value,
        // which is not a string and so reads as empty.
        OrderedJson parsed = OrderedJson::parse(value, nullptr, false);
        return parsed.is_string() ? parsed.get<std::string>() : std::string();
    }
    return {};
}

void Settings::set_company(const std::string& name) {
    // dump() adds the quotes and escapes, so a"b is stored as "a\"b". It throws on invalid UTF-8,
    // before the record is touched. An empty name is stored as an empty string, whereas set_text
    // would remove the member.
    std::string value = OrderedJson(name).dump();
    for (auto& [key, stored] : members) {
        if (key == "company") {
            stored = value;
            return;
        }
    }
    members.emplace_back("company", value);
}

std::string Settings::text(const std::string& name) const {
    for (const auto& [key, value] : members) {
        if (key != name)
            continue;
        OrderedJson parsed = OrderedJson::parse(value, nullptr, false);
        return parsed.is_string() ? parsed.get<std::string>() : std::string();
    }
    return {};
}

void Settings::set_text(const std::string& name, const std::string& value) {
    const auto found = std::find_if(members.begin(), members.end(),
                                    [&name](const auto& member) { return member.first == name; });
    if (value.empty()) {
        // Removing a member that is not there leaves the record equal to what it was, so
        // update_settings then writes nothing.
        if (found != members.end())
            members.erase(found);
        return;
    }
    if (found != members.end())
        found->second = OrderedJson(value).dump();
    else
        members.emplace_back(name, OrderedJson(value).dump());
}

Settings parse_settings(const std::string& text) {
    OrderedJson parsed = OrderedJson::parse(text, nullptr, false);
    Settings settings;
    // Broken text arrives here as a discarded value, and an array or a number parses but is no
    // object; either way the record stays empty.
    if (!parsed.is_object())
        return settings;
    for (const auto& [key, value] : parsed.items()) {
        // Invalid UTF-8 inside a string cannot be written back out; keep only what can.
        try {
            settings.members.emplace_back(key, value.dump());
        } catch (const nlohmann::json::exception&) {
        }
    }
    return settings;
}

std::string serialize_settings(const Settings& settings) {
    if (settings.members.empty())
        return "{}";
    OrderedJson object = OrderedJson::object();
    // Text that is not valid JSON makes parse throw here. If two members share a name, the later
    // value wins, at the earlier one's place.
    for (const auto& [key, value] : settings.members)
        object[key] = OrderedJson::parse(value);
    // dump() escapes only what JSON requires and leaves UTF-8 as it is.
    return object.dump(2);
}

Settings load_settings() {
    // A file that cannot be read becomes empty text, which is not valid JSON and so gives an empty
    // record.
    return parse_settings(read_file(settings_file).value_or(std::string()));
}

void save_settings(const Settings& settings) {
    // Serialized before any folder or file is made, so an exception from it leaves the disk as it
    // was.
    const std::string content = serialize_settings(settings);
    const std::filesystem::path folder = settings_file.parent_path();

    if (!std::filesystem::is_directory(folder)) {
        if (const int error = create_private_folder(folder); error != 0) {
            if (is_disk_full(error))
                fail_to_save(DISK_FULL_TEXT, true);
            fail_to_save("no se pudo crear la carpeta de credenciales");
        }
    }

    // A full disk or a crash mid-save must never leave a truncated settings file.
    try {
        replace_file(settings_file, content, std::filesystem::perms(0644));
    } catch (const DiskFullError& error) {
        // DiskFullError derives from std::runtime_error, so its handler has to stand first, or a
        // full disk would be reported as the general type.
        fail_to_save(error.what(), true);
    } catch (const std::runtime_error& error) {
        fail_to_save(error.what());
    }
}

Settings update_settings(const std::function<void(Settings&)>& change) {
    // The mutex is not recursive: change runs while it is held and must not call update_settings
    // itself.
    std::lock_guard lock(settings_mutex);
    const Settings stored = load_settings();
    // The edit works on a copy, so the original remains for the comparison. That comparison
    // includes the order of members, and an equal record leaves the file unwritten.
    Settings changed = stored;
    change(changed);
    if (changed != stored)
        save_settings(changed);
    return changed;
}

}  // namespace config
