#include "config/config.h"

#include <sys/stat.h>

#include <cerrno>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <system_error>

#include "config/files.h"

namespace config {

namespace {

std::filesystem::path base_dir;
std::filesystem::path output_dir;
std::filesystem::path credentials_file;
std::filesystem::path token_file;
std::filesystem::path settings_file;

using OrderedJson = nlohmann::ordered_json;

[[noreturn]] void fail_to_save(const std::string& why) {
    throw std::runtime_error("No se pudo guardar la configuracion en " + settings_file.string() +
                             ": " + why);
}

}  // namespace

const std::filesystem::path& BASE_DIR = base_dir;
const std::filesystem::path& OUTPUT_DIR = output_dir;
const std::filesystem::path& CREDENTIALS_FILE = credentials_file;
const std::filesystem::path& TOKEN_FILE = token_file;
const std::filesystem::path& SETTINGS_FILE = settings_file;

std::filesystem::path executable_folder() {
    return std::filesystem::read_symlink("/proc/self/exe").parent_path();
}

void load(const std::filesystem::path& base) {
    base_dir = std::filesystem::absolute(base);
    output_dir = base_dir / "output";
    credentials_file = base_dir / "credentials" / "credentials.json";
    token_file = base_dir / "credentials" / "token.json";
    settings_file = base_dir / "credentials" / "settings.json";

    std::error_code error;
    std::filesystem::create_directories(output_dir, error);
    if (error) {
        throw std::runtime_error("No se pudo crear la carpeta de salida " + output_dir.string());
    }
}

std::string Settings::company() const {
    for (const auto& [key, value] : members) {
        if (key != "company")
            continue;
        OrderedJson parsed = OrderedJson::parse(value, nullptr, false);
        return parsed.is_string() ? parsed.get<std::string>() : std::string();
    }
    return {};
}

void Settings::set_company(const std::string& name) {
    std::string value = OrderedJson(name).dump();
    for (auto& [key, stored] : members) {
        if (key == "company") {
            stored = value;
            return;
        }
    }
    members.emplace_back("company", value);
}

Settings parse_settings(const std::string& text) {
    OrderedJson parsed = OrderedJson::parse(text, nullptr, false);
    Settings settings;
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
    for (const auto& [key, value] : settings.members)
        object[key] = OrderedJson::parse(value);
    // dump() escapes only what JSON requires and leaves UTF-8 as it is.
    return object.dump(2);
}

Settings load_settings() {
    return parse_settings(read_file(settings_file).value_or(std::string()));
}

void save_settings(const Settings& settings) {
    const std::string content = serialize_settings(settings);
    const std::filesystem::path folder = settings_file.parent_path();

    if (!std::filesystem::is_directory(folder)) {
        if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
            fail_to_save("no se pudo crear la carpeta de credenciales");
        }
    }

    // A full disk or a crash mid-save must never leave a truncated settings file.
    try {
        replace_file(settings_file, content, std::filesystem::perms(0644));
    } catch (const std::runtime_error& error) {
        fail_to_save(error.what());
    }
}

}  // namespace config
