/*
 * Mounts a tmpfs on a new temporary folder and fills it by appending to one file until a write
 * fails. A refused mount is recorded, not thrown, so callers must check mounted() before fill(),
 * which does not look at it itself.
 */
#include "full_disk.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace test_support {

FullDisk::FullDisk() {
    std::string pattern = (std::filesystem::temp_directory_path() / "disco-lleno-XXXXXX").string();
    // mkdtemp() writes the real name over the X's in pattern, so path_ can be set only afterwards.
    if (::mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
    if (::mount("tmpfs", path_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=64k,mode=0700") == 0)
        mounted_ = true;
    else
        why_ = std::strerror(errno);
}

FullDisk::~FullDisk() {
    if (mounted_)
        ::umount2(path_.c_str(), MNT_DETACH);
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

void FullDisk::fill() const {
    const int fd =
        ::open((path_ / ".relleno").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0)
        throw std::runtime_error("cannot create the filling file");
    const std::vector<char> block(4096, 'x');
    // Whole blocks first, then single bytes for a partly used last block.
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    while (::write(fd, block.data(), 1) > 0) {
    }
    // Saved before close(), which may change errno.
    const int cause = errno;
    ::close(fd);
    if (cause != ENOSPC)
        throw std::runtime_error("the small disk did not fill up");
}

}  // namespace test_support
