// Reading whole files, and writing them so that no reader ever meets one half written or open to
// others.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace config {

// The file's bytes; nullopt when it cannot be opened or read to its end. Throws nothing but
// std::bad_alloc.
std::optional<std::string> read_file(const std::filesystem::path& path);

// Writes all of data to the open descriptor fd, retrying short writes and writes interrupted by
// a signal. Returns false on any other error.
bool write_all(int fd, std::string_view data);

// Replaces target with a file that holds content and has the permission bits mode: a new
// temporary file beside it (owner-only from its creation), written, flushed to the disk, given
// mode, renamed over target, and the folder flushed so the rename outlasts a crash. On failure
// target is left as it was, the temporary file is removed, and std::runtime_error is thrown with
// a short Spanish text of what failed ("no se pudo escribir el archivo"), for the caller to put
// into its own message.
void replace_file(const std::filesystem::path& target, std::string_view content,
                  std::filesystem::perms mode);

}  // namespace config
