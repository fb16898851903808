// Files and folders on POSIX systems: mkstemps for private files, renameat2 for renames that
// refuse to replace, fsync, mode bits and owners.
#include "config/system_files.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string_view>
#include <system_error>

#include "config/files.h"

namespace config {

namespace fs = std::filesystem;

// Short writes are normal, so the loop goes on with what is left: of 10 bytes with 6 taken, the
// next pass writes the last 4. Empty data succeeds without a call. On false, errno is still the
// one write left, which write_file_content returns as its cause.
bool write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t written = ::write(fd, data.data(), data.size());
        if (written < 0) {
            // A signal that arrived before any byte was written is no failure; data is unchanged,
            // so the same write is tried again.
            if (errno == EINTR)
                continue;
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

NewFile create_private_file(const fs::path& folder, std::string_view prefix,
                            std::string_view suffix) {
    // mkstemps creates the file with O_EXCL and mode 0600.
    std::string name = (folder / (std::string(prefix) + "XXXXXX")).string() + std::string(suffix);
    // The second argument tells mkstemps how many characters follow the six X: "tmpXXXXXX.pdf" has
    // the suffix ".pdf", so 4. The X are replaced inside name itself, which is why name is not
    // const and is returned only afterwards.
    const int descriptor = ::mkstemps(name.data(), static_cast<int>(suffix.size()));
    if (descriptor < 0)
        return {{}, errno};
    ::close(descriptor);
    return {fs::path(name), 0};
}

int write_file_content(const fs::path& path, std::string_view content, bool flush) {
    // No O_CREAT: a missing file gives ENOENT instead of being made with default permissions.
    // O_NOFOLLOW makes a symbolic link as the last part of path fail, so its target is not
    // written.
    const int descriptor = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
    if (descriptor < 0)
        return errno;
    // The order matters. Cutting to the new length drops the rest of a longer old content (10
    // bytes overwritten by 4 are cut to 4), and fsync comes last so that it covers both the data
    // and the new length. The first step that fails skips the others and leaves its errno.
    bool written = write_all(descriptor, content) &&
                   ::ftruncate(descriptor, static_cast<off_t>(content.size())) == 0 &&
                   (!flush || ::fsync(descriptor) == 0);
    // Saved before close, which may set errno itself. An error from close counts only when all
    // before it went well, so the first cause is the one reported.
    int cause = written ? 0 : errno;
    if (::close(descriptor) != 0 && written)
        cause = errno;
    return cause;
}

std::FILE* open_stdio_file(const fs::path& path, const char* mode) {
    return std::fopen(path.c_str(), mode);
}

int set_file_mode(const fs::path& path, fs::perms mode) {
    // The values of fs::perms are the POSIX mode bits, so a cast is enough; the mask keeps the
    // permission, set-id and sticky bits and drops others, such as those of perms::unknown.
    return ::chmod(path.c_str(), static_cast<mode_t>(mode) & 07777) == 0 ? 0 : errno;
}

int rename_replacing(const fs::path& source, const fs::path& target) {
    return ::rename(source.c_str(), target.c_str()) == 0 ? 0 : errno;
}

int rename_no_replace(const fs::path& source, const fs::path& target) {
    if (::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0)
        return 0;
    const int error = errno;
    // Only these two errors mean that the kernel or the file system lacks the flag. Others, EEXIST
    // and EXDEV among them, are real answers for the caller and must not reach the fallback.
    if (error != EINVAL && error != ENOSYS)
        return error;
    // A file system without the flag: a hard link refuses to replace as well.
    if (::link(source.c_str(), target.c_str()) != 0)
        return errno;
    ::unlink(source.c_str());
    return 0;
}

void sync_folder(const fs::path& folder) {
    // Some file systems refuse to sync a folder; the rename has happened either way.
    const int descriptor = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (descriptor < 0)
        return;
    ::fsync(descriptor);
    ::close(descriptor);
}

int create_private_folder(const fs::path& folder) {
    std::error_code ignored;
    // An error here is dropped because mkdir below reports the outcome: a parent that could not be
    // made shows up there as ENOENT. A bare name has an empty parent path, and that must not stop
    // it either.
    fs::create_directories(folder.parent_path(), ignored);
    // The mode is given at creation, so there is no moment at which others could open the folder;
    // the umask can only take bits away from 0700.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        return errno;
    return 0;
}

std::optional<std::string> read_regular_file(const fs::path& path) {
    const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0)
        return std::nullopt;
    struct stat status {};
    // Asked of the open descriptor, not of the path, so the file judged here is the one read below
    // even if the path is renamed over meanwhile.
    if (::fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode)) {
        ::close(descriptor);
        return std::nullopt;
    }
    std::string content(static_cast<std::size_t>(status.st_size), '\0');
    std::size_t done = 0;
    while (done < content.size()) {
        const ssize_t count = ::read(descriptor, content.data() + done, content.size() - done);
        if (count < 0 && errno == EINTR)
            continue;
        // Zero means the file ended before the size fstat gave, as when it was cut meanwhile; done
        // then falls short of content.size() and the caller gets nullopt, not a padded string.
        if (count <= 0)
            break;
        done += static_cast<std::size_t>(count);
    }
    ::close(descriptor);
    if (done != content.size())
        return std::nullopt;
    return content;
}

std::optional<FileStamp> file_stamp(const fs::path& path) {
    struct stat status {};
    // stat follows symbolic links, so the stamp is that of the file a link leads to.
    if (::stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode))
        return std::nullopt;
    constexpr std::int64_t NANOSECONDS = 1'000'000'000;
    // Both times become one count of nanoseconds: 5 s and 20 ns give 5,000,000,020. The constant
    // is 64 bits wide, which holds present-day times.
    return FileStamp{static_cast<std::uint64_t>(status.st_dev),
                     static_cast<std::uint64_t>(status.st_ino),
                     static_cast<std::uint64_t>(status.st_size),
                     status.st_mtim.tv_sec * NANOSECONDS + status.st_mtim.tv_nsec,
                     status.st_ctim.tv_sec * NANOSECONDS + status.st_ctim.tv_nsec};
}

bool copy_mode_and_times(const fs::path& source, const fs::path& target) {
    struct stat status {};
    if (::stat(source.c_str(), &status) != 0)
        return false;
    const struct timespec times[2] = {status.st_atim, status.st_mtim};
    // The mode goes first: chmod leaves the access and modification times alone, and these are
    // then set from the values read before target was touched.
    return ::chmod(target.c_str(), status.st_mode & 07777) == 0 &&
           ::utimensat(AT_FDCWD, target.c_str(), times, 0) == 0;
}

bool folder_is_users_own(const fs::path& folder) {
    struct stat status {};
    if (::stat(folder.c_str(), &status) != 0 || !S_ISDIR(status.st_mode))
        return false;
    return status.st_uid == ::geteuid() && (status.st_mode & S_IWUSR) != 0;
}

bool is_in_system_folder(const fs::path& folder) {
    static constexpr std::array<std::string_view, 9> SYSTEM_FOLDERS = {
        "/usr", "/opt", "/bin", "/sbin", "/lib", "/lib64", "/etc", "/var", "/snap"};
    for (const std::string_view system_folder : SYSTEM_FOLDERS) {
        // Compared part by part, without touching the disk: "/usr/local" gives "local" and "/usr"
        // itself gives ".", both inside; "/usrdata" gives "../usrdata", outside. A relative folder
        // gives an empty path and counts as outside.
        const fs::path relative = folder.lexically_relative(fs::path(system_folder));
        if (!relative.empty() && *relative.begin() != "..")
            return true;
    }
    return false;
}

std::string user_tag() {
    return std::to_string(::getuid());
}

}  // namespace config
