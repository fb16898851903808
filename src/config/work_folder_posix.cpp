// The per-instance work folder on POSIX systems: flock(2) on a lock file tells whether the
// instance that made a folder is still running; the kernel drops the lock when it ends, however
// it ends.
#include "config/work_folder.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <random>
#include <stdexcept>
#include <system_error>

namespace config {

namespace fs = std::filesystem;

namespace {

const std::string LOCK_SUFFIX = ".lock";

fs::path instances_folder() {
    std::error_code error;
    fs::path temporary = fs::temp_directory_path(error);
    if (error)
        temporary = "/tmp";
    return temporary / ("selloria-" + std::to_string(::getuid()));
}

std::string make_instance_id() {
    std::random_device device;
    char random[9];
    std::snprintf(random, sizeof random, "%08x", static_cast<unsigned>(device()));
    return std::to_string(::getpid()) + "-" + random;
}

// The parent folder of every instance's work: made owner-only, and refused when someone else
// owns it (a shared temporary folder may hold one planted by another user).
void prepare_instances_folder(const fs::path& folder) {
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        throw std::runtime_error("No se pudo crear la carpeta de trabajo " + folder.string() + ".");
    struct stat status {};
    if (::lstat(folder.c_str(), &status) != 0 || !S_ISDIR(status.st_mode) ||
        status.st_uid != ::getuid())
        throw std::runtime_error("La carpeta de trabajo " + folder.string() +
                                 " no pertenece a este usuario.");
    if ((status.st_mode & 0077) != 0)
        ::chmod(folder.c_str(), 0700);
}

// Opens lock_path and takes its lock without waiting; -1 when it is missing or held.
int try_lock(const fs::path& lock_path) {
    const int fd = ::open(lock_path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return -1;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

struct WorkFolder {
    std::mutex mutex;
    fs::path path;
    fs::path lock_path;
    int lock_fd = -1;
};

// Held while a sweep takes an ended instance's lock and removes the lock file, and while
// instance_alive tries a lock: this process never reads "alive" from its own sweep's hold.
std::mutex& lock_check_mutex() {
    static auto* mutex = new std::mutex;
    return *mutex;
}

WorkFolder& state() {
    // Never destroyed: threads that outlive static destruction may still ask for the path.
    static auto* folder = new WorkFolder;
    return *folder;
}

}  // namespace

const std::string& instance_id() {
    static const std::string id = make_instance_id();
    return id;
}

const fs::path& work_folder() {
    WorkFolder& folder = state();
    std::lock_guard lock(folder.mutex);
    if (!folder.path.empty())
        return folder.path;

    const fs::path parent = instances_folder();
    prepare_instances_folder(parent);
    const fs::path lock_path = parent / (instance_id() + LOCK_SUFFIX);
    // The lock is taken under a temporary name and then renamed into place, so a sweep never
    // finds this instance's lock file unlocked.
    const fs::path pending = parent / (instance_id() + LOCK_SUFFIX + ".new");
    const int fd =
        ::open(pending.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0 ||
        ::rename(pending.c_str(), lock_path.c_str()) != 0) {
        if (fd >= 0)
            ::close(fd);
        ::unlink(pending.c_str());
        throw std::runtime_error("No se pudo crear la carpeta de trabajo en " + parent.string() +
                                 ".");
    }
    const fs::path path = parent / instance_id();
    if (::mkdir(path.c_str(), 0700) != 0) {
        ::unlink(lock_path.c_str());
        ::close(fd);
        throw std::runtime_error("No se pudo crear la carpeta de trabajo " + path.string() + ".");
    }
    folder.lock_fd = fd;
    folder.lock_path = lock_path;
    folder.path = path;
    return folder.path;
}

bool instance_alive(const std::string& id) {
    if (id.empty() || id.find('/') != std::string::npos)
        return false;
    if (id == instance_id())
        return true;
    const fs::path lock_path = instances_folder() / (id + LOCK_SUFFIX);
    std::lock_guard lock(lock_check_mutex());
    const int fd = ::open(lock_path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return false;
    const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
    ::close(fd);
    return held;
}

int sweep_work_folders() {
    const fs::path parent = instances_folder();
    std::error_code error;
    int removed = 0;
    for (const fs::directory_entry& entry : fs::directory_iterator(parent, error)) {
        const std::string name = entry.path().filename().string();
        if (name.size() <= LOCK_SUFFIX.size() ||
            name.compare(name.size() - LOCK_SUFFIX.size(), LOCK_SUFFIX.size(), LOCK_SUFFIX) != 0)
            continue;
        const std::string id = name.substr(0, name.size() - LOCK_SUFFIX.size());
        if (id == instance_id())
            continue;
        int fd = -1;
        {
            std::lock_guard lock(lock_check_mutex());
            fd = try_lock(entry.path());
            // Held by us now: its owner is gone, and no new owner can take this name. The lock
            // file goes first: while the folder is removed (which takes a while), anyone who
            // asks finds the instance ended, not alive through our hold.
            if (fd >= 0)
                ::unlink(entry.path().c_str());
        }
        if (fd < 0)
            continue;
        std::error_code ignored;
        fs::remove_all(parent / id, ignored);
        ::close(fd);
        ++removed;
    }
    return removed;
}

void remove_work_folder() {
    WorkFolder& folder = state();
    std::lock_guard lock(folder.mutex);
    if (folder.path.empty())
        return;
    std::error_code ignored;
    fs::remove_all(folder.path, ignored);
    ::unlink(folder.lock_path.c_str());
    ::close(folder.lock_fd);
    folder.lock_fd = -1;
    folder.path.clear();
}

}  // namespace config
