/*
 * Reads files whole, replaces them by way of a temporary neighbour, and turns names of uncertain
 * encoding into valid UTF-8. The file steps report an error number, zero for success, which
 * replace_file turns into an exception and folder_is_full into a yes or no. For names,
 * lenient_utf8 walks the bytes with utf8_sequence, and utf8_path and display_name build on it.
 */
#include "config/files.h"

#include <cerrno>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <type_traits>

#include "config/system_files.h"

namespace config {

std::optional<std::string> read_file(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file)
        return std::nullopt;
    std::ostringstream content;
    // An empty file inserts nothing, which sets failbit on content and not badbit on file, so the
    // result is empty text rather than nullopt.
    content << file.rdbuf();
    if (file.bad())
        return std::nullopt;
    return content.str();
}

bool is_disk_full(int error_number) {
#ifdef EDQUOT
    if (error_number == EDQUOT)
        return true;
#endif
    return error_number == ENOSPC;
}

bool folder_is_full(const std::filesystem::path& folder) {
    const NewFile probe = create_private_file(folder, ".selloria-espacio-", "");
    // Failing to create the probe already answers: a full disk gives true, another cause such as
    // missing permission gives false.
    if (probe.error != 0)
        return is_disk_full(probe.error);
    // One block of the usual size, flushed: a delayed allocation fails here too.
    const int cause = write_file_content(probe.path, std::string(4096, '\0'), true);
    std::error_code ignored;
    std::filesystem::remove(probe.path, ignored);
    return is_disk_full(cause);
}

void replace_file(const std::filesystem::path& target, std::string_view content,
                  std::filesystem::perms mode) {
    const std::filesystem::path folder = target.parent_path();
    // The temporary file shares target's folder, and so its file system, which an atomic rename
    // needs. A bare file name has an empty parent path; the current folder stands in for it.
    const NewFile temporary =
        create_private_file(folder.empty() ? std::filesystem::path(".") : folder,
                            "." + target.filename().string() + ".", "");
    if (temporary.error != 0) {
        if (is_disk_full(temporary.error))
            throw DiskFullError(DISK_FULL_TEXT);
        throw std::runtime_error("no se pudo crear el archivo");
    }
    std::error_code ignored;
    int cause = write_file_content(temporary.path, content, true);
    // Set before the rename, so target never appears under its name with the temporary file's
    // permissions.
    if (cause == 0)
        cause = set_file_mode(temporary.path, mode);
    if (cause != 0) {
        std::filesystem::remove(temporary.path, ignored);
        if (is_disk_full(cause))
            throw DiskFullError(DISK_FULL_TEXT);
        throw std::runtime_error("no se pudo escribir el archivo");
    }
    if (rename_replacing(temporary.path, target) != 0) {
        std::filesystem::remove(temporary.path, ignored);
        throw std::runtime_error("no se pudo reemplazar el archivo");
    }
    sync_folder(folder.empty() ? std::filesystem::path(".") : folder);
}

namespace {

// The length of the valid UTF-8 sequence at the start of bytes, or 0 when none starts there.
std::size_t utf8_sequence(std::string_view bytes) {
    const auto byte = [&bytes](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    // Reads the first byte unchecked, so bytes must not be empty; the loop in lenient_utf8 ensures
    // that.
    const unsigned char lead = byte(0);
    if (lead < 0x80)
        return 1;
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    // 0xC0 and 0xC1 are left out because they could begin nothing but overlong forms of ASCII.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        low = lead == 0xE0 ? 0xA0 : 0x80;   // no overlong forms
        high = lead == 0xED ? 0x9F : 0xBF;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        low = lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xF4 ? 0x8F : 0xBF;  // nothing past U+10FFFF
    } else {
        return 0;
    }
    // The size test comes first, so a sequence cut off at the end is refused before its second
    // byte is read. E0 80 80 fails here: 80 lies below the low bound A0.
    if (bytes.size() < length || byte(1) < low || byte(1) > high)
        return 0;
    for (std::size_t i = 2; i < length; ++i) {
        if (byte(i) < 0x80 || byte(i) > 0xBF)
            return 0;
    }
    return length;
}

}  // namespace

std::string lenient_utf8(std::string_view bytes) {
    std::string text;
    text.reserve(bytes.size());
    while (!bytes.empty()) {
        const std::size_t length = utf8_sequence(bytes);
        if (length > 0) {
            text.append(bytes.substr(0, length));
            bytes.remove_prefix(length);
            continue;
        }
        const auto value = static_cast<unsigned char>(bytes.front());
        // Writes the byte's Latin-1 character in two bytes: E9 becomes C3 A9. ASCII never gets
        // here, since utf8_sequence accepts it.
        text += static_cast<char>(0xC0 | (value >> 6));
        text += static_cast<char>(0x80 | (value & 0x3F));
        // Just one byte is dropped, so a valid sequence right after a stray byte is still
        // recognized.
        bytes.remove_prefix(1);
    }
    return text;
}

std::filesystem::path utf8_path(std::string_view text) {
    constexpr bool wide_names = std::is_same_v<std::filesystem::path::value_type, wchar_t>;
    // UTF-16 names can hold any UTF-8 but no stray byte: those read as lenient_utf8 reads them.
    const std::string valid = wide_names ? lenient_utf8(text) : std::string(text);
    // The char8_t string tells path that the bytes are UTF-8, whatever the locale or code page.
    return std::filesystem::path(std::u8string(valid.begin(), valid.end()));
}

std::string display_name(const std::filesystem::path& path) {
    const std::u8string name = path.filename().u8string();
    return lenient_utf8(std::string_view(reinterpret_cast<const char*>(name.data()), name.size()));
}

}  // namespace config
