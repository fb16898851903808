// What the program needs from the operating system's files beyond std::filesystem: files and
// folders readable by the user alone from the moment they exist, renames that refuse to replace,
// writes flushed to the disk, and who owns a folder. One implementation per platform
// (system_files_posix.cpp, system_files_windows.cpp); errors are errno values on both.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace config {

// A file made by create_private_file: its path, or the errno value of why it could not be made.
struct NewFile {
    std::filesystem::path path;
    int error = 0;
};

// Creates a new empty file in folder named prefix + random characters + suffix, never opening
// one that exists, readable and writable by this user alone. Throws nothing.
NewFile create_private_file(const std::filesystem::path& folder, std::string_view prefix,
                            std::string_view suffix);

// Writes content into the existing file at path from its start and drops whatever followed;
// with flush, the data is on the disk when it returns. 0 or an errno value. Throws nothing.
int write_file_content(const std::filesystem::path& path, std::string_view content, bool flush);

// std::fopen for a path of any characters (on Windows a UTF-8 narrow name would not do); null
// with errno set on failure.
std::FILE* open_stdio_file(const std::filesystem::path& path, const char* mode);

// Gives a file the permission bits mode where the system has them (on Windows: a file whose
// mode has no bits for group or others stays readable by its owner alone). 0 or an errno value.
int set_file_mode(const std::filesystem::path& path, std::filesystem::perms mode);

// Renames source over target in one step (a reader sees the old file or the new one). 0 or an
// errno value. Throws nothing.
int rename_replacing(const std::filesystem::path& source, const std::filesystem::path& target);

// Renames source to target unless target exists: EEXIST then, EXDEV when the two lie on
// different file systems. 0 or an errno value. Throws nothing.
int rename_no_replace(const std::filesystem::path& source, const std::filesystem::path& target);

// Flushes a folder's entries (a rename in it) to the disk where the system allows it. Throws
// nothing.
void sync_folder(const std::filesystem::path& folder);

// Creates folder, its parents as usual, the folder itself readable by this user alone; an
// existing folder stays as it is. 0 or an errno value. Throws nothing.
int create_private_folder(const std::filesystem::path& folder);

// The whole content of a regular file, read through one open file; nullopt when path is not a
// regular file or cannot be read to its end. Throws nothing but std::bad_alloc.
std::optional<std::string> read_regular_file(const std::filesystem::path& path);

// What the file system tells of a file's current content: a rewrite changes the change time
// (which no program can set back) and usually the size and the file's identity too.
struct FileStamp {
    std::uint64_t device = 0;
    std::uint64_t file = 0;
    std::uint64_t size = 0;
    std::int64_t modified = 0;  // in the system's own units
    std::int64_t changed = 0;

    bool operator==(const FileStamp&) const = default;
};

// The stamp of a regular file; nullopt when path is not one. Throws nothing.
std::optional<FileStamp> file_stamp(const std::filesystem::path& path);

// Gives target the permission bits and the access and modification times of source. Throws
// nothing; false when either could not be read or set.
bool copy_mode_and_times(const std::filesystem::path& source, const std::filesystem::path& target);

// Whether an existing folder belongs to this user and its owner may write in it (the
// permissions decide, not whether this process could write: an administrator is judged as
// anyone else). Throws nothing.
bool folder_is_users_own(const std::filesystem::path& folder);

// Whether folder lies in one of the system's own folders, where programs are installed for
// everyone (/usr, /opt, ...; Program Files, Windows). Throws nothing.
bool is_in_system_folder(const std::filesystem::path& folder);

// The system's name for the current user, for per-user folder names (a user id, or the
// account name); never empty. Throws nothing.
std::string user_tag();

}  // namespace config
