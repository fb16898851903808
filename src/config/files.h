// Reading whole files, and writing them so that no reader ever meets one half written or open to
// others.
#pragma once

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace config {

// What every message about a full disk says, so that the user never looks for the fault in
// the document or in permissions.
inline constexpr const char* DISK_FULL_TEXT = "el disco esta lleno";

// A write failed because the file system is full (or the user's quota is used up). Its text
// holds DISK_FULL_TEXT.
class DiskFullError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Text as UTF-8 whatever its bytes: valid UTF-8 stays as it is, and each byte that is not part
// of a valid sequence stands for the Latin-1 character of its value (a name from an old archive
// reads as it was meant). For showing or sending a name; the path keeps its own bytes.
std::string lenient_utf8(std::string_view bytes);
// A path's file name as lenient_utf8 decodes it.
std::string display_name(const std::filesystem::path& path);

// A path from text made of names the system gave (path::string() and the like) or UTF-8: its
// bytes as they are on Linux, where a name need not be UTF-8; on Windows the UTF-16 that the
// UTF-8 encodes, where a plain std::string would be read in the C library's code page.
std::filesystem::path utf8_path(std::string_view text);

// Whether an errno value says the disk is full: ENOSPC or EDQUOT.
bool is_disk_full(int error_number);

// Whether folder has no room left: a small write there fails with ENOSPC or EDQUOT. Tells a
// full disk from a damaged file after a file written there turned out short. Throws nothing.
bool folder_is_full(const std::filesystem::path& folder);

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
// into its own message; DiskFullError with DISK_FULL_TEXT when the disk is full.
void replace_file(const std::filesystem::path& target, std::string_view content,
                  std::filesystem::perms mode);

}  // namespace config
