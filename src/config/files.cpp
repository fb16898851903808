#include "config/files.h"

#include <cerrno>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "config/system_files.h"

namespace config {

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
#ifdef EDQUOT
    if (error_number == EDQUOT)
        return true;
#endif
    return error_number == ENOSPC;
}

bool folder_is_full(const std::filesystem::path& folder) {
    const NewFile probe = create_private_file(folder, ".selloria-espacio-", "");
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

}  // namespace config
