// The per-instance work folder on Windows: a lock on the lock file's first byte (LockFileEx)
// tells whether the instance that made a folder is still running; the system drops it when the
// process ends, however it ends.
#include "config/work_folder.h"

#include <windows.h>

#include <cstdio>
#include <mutex>
#include <random>
#include <stdexcept>
#include <system_error>

#include "config/system_files.h"

namespace config {

namespace fs = std::filesystem;

namespace {

const std::string LOCK_SUFFIX = ".lock";

fs::path instances_folder() {
    std::error_code error;
    fs::path temporary = fs::temp_directory_path(error);
    if (error)
        temporary = fs::path(L"C:\\Windows\\Temp");
    return temporary / ("selloria-" + user_tag());
}

std::string make_instance_id() {
    std::random_device device;
    char random[9];
    std::snprintf(random, sizeof random, "%08x", static_cast<unsigned>(device()));
    return std::to_string(GetCurrentProcessId()) + "-" + random;
}

// The parent folder of every instance's work: made owner-only, and refused when it is not the
// user's (a shared temporary folder may hold one planted by another user).
void prepare_instances_folder(const fs::path& folder) {
    if (create_private_folder(folder) != 0)
        throw std::runtime_error("No se pudo crear la carpeta de trabajo " + folder.string() + ".");
    const DWORD attributes = GetFileAttributesW(folder.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0 ||
        (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 || !folder_is_users_own(folder))
        throw std::runtime_error("La carpeta de trabajo " + folder.string() +
                                 " no pertenece a este usuario.");
}

// Opens a lock file (never through a link) and takes its lock without waiting; null when it is
// missing or held.
HANDLE try_lock(const fs::path& lock_path, DWORD disposition) {
    HANDLE file =
        CreateFileW(lock_path.c_str(), GENERIC_READ | GENERIC_WRITE,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, disposition,
                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return nullptr;
    OVERLAPPED at_start{};
    if (!LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0,
                    &at_start)) {
        CloseHandle(file);
        return nullptr;
    }
    return file;
}

struct WorkFolder {
    std::mutex mutex;
    fs::path path;
    fs::path lock_path;
    HANDLE lock = nullptr;
};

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
    // The lock file is created and locked in one step before the folder exists, so a sweep
    // never finds this instance's lock file unlocked.
    HANDLE lock_file = try_lock(lock_path, CREATE_NEW);
    if (lock_file == nullptr)
        throw std::runtime_error("No se pudo crear la carpeta de trabajo en " + parent.string() +
                                 ".");
    const fs::path path = parent / instance_id();
    if (!CreateDirectoryW(path.c_str(), nullptr)) {
        CloseHandle(lock_file);
        DeleteFileW(lock_path.c_str());
        throw std::runtime_error("No se pudo crear la carpeta de trabajo " + path.string() + ".");
    }
    folder.lock = lock_file;
    folder.lock_path = lock_path;
    folder.path = path;
    return folder.path;
}

bool instance_alive(const std::string& id) {
    if (id.empty() || id.find_first_of("/\\:") != std::string::npos)
        return false;
    if (id == instance_id())
        return true;
    const fs::path lock_path = instances_folder() / (id + LOCK_SUFFIX);
    std::lock_guard lock(lock_check_mutex());
    if (GetFileAttributesW(lock_path.c_str()) == INVALID_FILE_ATTRIBUTES)
        return false;
    HANDLE file = try_lock(lock_path, OPEN_EXISTING);
    if (file == nullptr)
        return true;
    CloseHandle(file);
    return false;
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
        HANDLE file = nullptr;
        {
            std::lock_guard lock(lock_check_mutex());
            file = try_lock(entry.path(), OPEN_EXISTING);
            // Held by us now: its owner is gone. The lock file goes first (deleted once our
            // handle closes), so no one reads the instance as alive through our hold.
            if (file != nullptr) {
                FILE_DISPOSITION_INFO dispose{TRUE};
                SetFileInformationByHandle(file, FileDispositionInfo, &dispose, sizeof dispose);
            }
        }
        if (file == nullptr)
            continue;
        std::error_code ignored;
        fs::remove_all(parent / id, ignored);
        CloseHandle(file);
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
    CloseHandle(folder.lock);
    DeleteFileW(folder.lock_path.c_str());
    folder.lock = nullptr;
    folder.path.clear();
}

}  // namespace config
