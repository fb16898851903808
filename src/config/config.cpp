#include "config/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace config {

namespace {

std::filesystem::path base_dir;
std::filesystem::path output_dir;
std::filesystem::path credentials_file;
std::filesystem::path token_file;
std::filesystem::path settings_file;

using OrderedJson = nlohmann::ordered_json;

// Writes all of data to fd, retrying short writes; false on any error.
bool write_all(int fd, const std::string& data) {
    const char* next = data.data();
    std::size_t left = data.size();
    while (left > 0) {
        ssize_t written = ::write(fd, next, left);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        next += written;
        left -= static_cast<std::size_t>(written);
    }
    return true;
}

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
    std::ifstream file(settings_file, std::ios::binary);
    if (!file)
        return {};
    std::stringstream content;
    content << file.rdbuf();
    return parse_settings(content.str());
}

void save_settings(const Settings& settings) {
    const std::string content = serialize_settings(settings);
    const std::filesystem::path folder = settings_file.parent_path();

    if (!std::filesystem::is_directory(folder)) {
        if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
            fail_to_save("no se pudo crear la carpeta de credenciales");
        }
    }

    // A full disk or a crash mid-save must never leave a truncated settings file: write a
    // temporary file beside it and rename it over the old one.
    std::string temporary = (folder / ".settings.json.XXXXXX").string();
    int fd = ::mkstemp(temporary.data());
    if (fd < 0)
        fail_to_save("no se pudo crear el archivo");
    ::fchmod(fd, 0644);
    const bool written = write_all(fd, content) && ::fsync(fd) == 0;
    const bool closed = ::close(fd) == 0;
    if (!written || !closed) {
        ::unlink(temporary.c_str());
        fail_to_save("no se pudo escribir el archivo");
    }
    if (::rename(temporary.c_str(), settings_file.c_str()) != 0) {
        ::unlink(temporary.c_str());
        fail_to_save("no se pudo reemplazar el archivo");
    }
}

}  // namespace config
