#include "config/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace config {

namespace {

// Flushes a folder's entries (a rename in it) to the disk. Some file systems refuse to sync a
// folder; the rename has happened either way, so a refusal is not a failure to replace.
void sync_folder(const std::filesystem::path& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return;
    ::fsync(fd);
    ::close(fd);
}

}  // namespace

std::optional<std::string> read_file(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file)
        return std::nullopt;
    std::ostringstream content;
    content << file.rdbuf();
    if (file.bad())
        return std::nullopt;
    return content.str();
}

bool is_disk_full(int error_number) {
    return error_number == ENOSPC || error_number == EDQUOT;
}

bool folder_is_full(const std::filesystem::path& folder) {
    std::string probe = (folder / ".selloria-espacio-XXXXXX").string();
    const int fd = ::mkstemp(probe.data());
    if (fd < 0)
        return is_disk_full(errno);
    // One block of the usual size, flushed: a delayed allocation fails here too.
    const std::string block(4096, '\0');
    const bool written = write_all(fd, block) && ::fsync(fd) == 0;
    const int cause = errno;
    ::close(fd);
    ::unlink(probe.c_str());
    return !written && is_disk_full(cause);
}

bool write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t written = ::write(fd, data.data(), data.size());
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

void replace_file(const std::filesystem::path& target, std::string_view content,
                  std::filesystem::perms mode) {
    const std::filesystem::path folder = target.parent_path();
    // mkstemp creates the file with O_EXCL and mode 0600.
    std::string temporary = (folder / ("." + target.filename().string() + ".XXXXXX")).string();
    const int fd = ::mkstemp(temporary.data());
    if (fd < 0) {
        if (is_disk_full(errno))
            throw DiskFullError(DISK_FULL_TEXT);
        throw std::runtime_error("no se pudo crear el archivo");
    }
    const bool written = write_all(fd, content) && ::fsync(fd) == 0 &&
                         ::fchmod(fd, static_cast<mode_t>(mode) & 07777) == 0;
    int cause = written ? 0 : errno;
    const bool closed = ::close(fd) == 0;
    if (written && !closed)
        cause = errno;
    if (!written || !closed) {
        ::unlink(temporary.c_str());
        if (is_disk_full(cause))
            throw DiskFullError(DISK_FULL_TEXT);
        throw std::runtime_error("no se pudo escribir el archivo");
    }
    if (::rename(temporary.c_str(), target.c_str()) != 0) {
        ::unlink(temporary.c_str());
        throw std::runtime_error("no se pudo reemplazar el archivo");
    }
    sync_folder(folder.empty() ? std::filesystem::path(".") : folder);
}

namespace {

// The length of the valid UTF-8 sequence at the start of bytes, or 0 when none starts there.
std::size_t utf8_sequence(std::string_view bytes) {
    const auto byte = [&bytes](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    const unsigned char lead = byte(0);
    if (lead < 0x80)
        return 1;
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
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
        text += static_cast<char>(0xC0 | (value >> 6));
        text += static_cast<char>(0x80 | (value & 0x3F));
        bytes.remove_prefix(1);
    }
    return text;
}

std::string display_name(const std::filesystem::path& path) {
    const std::u8string name = path.filename().u8string();
    return lenient_utf8(std::string_view(reinterpret_cast<const char*>(name.data()), name.size()));
}

}  // namespace config
