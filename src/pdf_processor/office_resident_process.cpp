// The resident office's process on Linux: soffice.bin started directly (so that the kernel
// kills it when this program ends), in a process group of its own, on a profile in a folder of
// the user's own.
#include "pdf_processor/office_resident_process.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QStandardPaths>
#include <QUrl>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "config/work_folder.h"
#include "pdf_processor/office_converter.h"
#include "pdf_processor/office_converter_resident.h"

extern char** environ;

namespace pdf_processor {

namespace fs = std::filesystem;

namespace {

// Plain characters, not a path object: the office's threads outlive the program's static
// destructors at exit and may still read it then.
constexpr char OFFICE_PROGRAM_DIR[] = SELLORIA_OFFICE_PROGRAM_DIR;

// The prefix of this program's office pipe names; the rest is the instance id and a counter.
constexpr std::string_view PIPE_PREFIX = "selloria-office-";

// The process groups of the offices this program runs, for cancel_office, which may run in a
// signal handler: lock-free atomics only. 0 is a free slot.
constexpr int OFFICE_SLOTS = 16;
std::atomic<int> office_groups[OFFICE_SLOTS];
std::atomic<bool> cancelled{false};

int register_group(int pid) {
    for (int slot = 0; slot < OFFICE_SLOTS; ++slot) {
        int free = 0;
        if (office_groups[slot].compare_exchange_strong(free, pid))
            return slot;
    }
    return -1;
}

void unregister_group(int pid) {
    for (std::atomic<int>& group : office_groups) {
        int expected = pid;
        group.compare_exchange_strong(expected, 0);
    }
}

// The folder that holds the profiles, made the user's alone: created 0700 when missing; an
// existing one must be a real folder (no symbolic link) of this user that no one else may
// write to, and is then closed to others' reading too. An office started on a profile that
// someone else can change would run what they put there.
void make_private_folder(const fs::path& folder) {
    std::error_code ignored;
    fs::create_directories(folder.parent_path(), ignored);
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        throw OfficeConversionError("No se pudo crear la carpeta de perfiles de LibreOffice " +
                                    folder.string() + ".");
    }
    struct stat status {};
    if (::lstat(folder.c_str(), &status) != 0 || !S_ISDIR(status.st_mode) ||
        status.st_uid != ::geteuid() || (status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        throw OfficeConversionError(
            "La carpeta de perfiles de LibreOffice " + folder.string() +
            " no es privada de este usuario (es de otro usuario, es un enlace simbolico u otros "
            "pueden escribir en ella); no se usa.");
    }
    if ((status.st_mode & 0777) != 0700 && ::chmod(folder.c_str(), 0700) != 0) {
        throw OfficeConversionError(
            "No se pudo cerrar a otros usuarios la carpeta de perfiles de "
            "LibreOffice " +
            folder.string() + ".");
    }
}

std::string profile_url(const fs::path& profile) {
    return QUrl::fromLocalFile(QString::fromStdString(profile.string()))
        .toString(QUrl::FullyEncoded)
        .toStdString();
}

// This program's environment with TMPDIR pointing at the office's own folder inside the work
// folder: the office's temporary files (lu*.tmp folders and the like) then go with the work
// folder, even when the office is killed. Built before fork, as the child may not allocate.
std::vector<std::string> office_environment(const fs::path& temporary_folder) {
    std::vector<std::string> environment;
    for (char** variable = environ; *variable != nullptr; ++variable) {
        if (std::strncmp(*variable, "TMPDIR=", 7) != 0)
            environment.emplace_back(*variable);
    }
    environment.push_back("TMPDIR=" + temporary_folder.string());
    return environment;
}

}  // namespace

std::string new_office_pipe_name() {
    static std::atomic<int> counter = 0;
    return std::string(PIPE_PREFIX) + config::instance_id() + "-" + std::to_string(counter++);
}

fs::path default_office_profiles_dir() {
    const QString cache = QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation);
    if (cache.isEmpty())
        return fs::temp_directory_path() / ("selloria-office-" + std::to_string(::getuid()));
    return fs::path(cache.toStdString()) / "selloria" / "office";
}

bool office_cancelled() noexcept {
    return cancelled.load();
}

void cancel_office() noexcept {
    cancelled.store(true);
    for (std::atomic<int>& group : office_groups) {
        const int pid = group.load();
        if (pid > 0)
            ::kill(-pid, SIGKILL);
    }
}

OfficeProcess::OfficeProcess(fs::path profiles_dir) : profiles_dir_(std::move(profiles_dir)) {}

OfficeProcess::~OfficeProcess() {
    kill();
    if (lock_fd_ >= 0)
        ::close(lock_fd_);
}

void OfficeProcess::take_profile() {
    if (lock_fd_ >= 0)
        return;
    make_private_folder(profiles_dir_);
    for (int slot = 0; slot < 32; ++slot) {
        const fs::path profile = profiles_dir_ / std::to_string(slot);
        const fs::path lock_path = profiles_dir_ / (std::to_string(slot) + ".lock");
        const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0)
            break;
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            ::close(fd);
            continue;
        }
        std::error_code error;
        fs::create_directories(profile, error);
        if (error || ::chmod(profile.c_str(), 0700) != 0) {
            ::close(fd);
            break;
        }
        lock_fd_ = fd;
        std::lock_guard lock(mutex_);
        profile_ = profile;
        return;
    }
    throw OfficeConversionError("No se pudo preparar un perfil de LibreOffice en " +
                                profiles_dir_.string() + ".");
}

std::optional<fs::path> OfficeProcess::profile() const {
    std::lock_guard lock(mutex_);
    return profile_;
}

bool OfficeProcess::start(const std::string& pipe_name, const fs::path& temporary_folder) {
    if (!profile_ || office_cancelled())
        return false;
    const std::vector<std::string> environment = office_environment(temporary_folder);
    const std::string program = (fs::path(OFFICE_PROGRAM_DIR) / "soffice.bin").string();
    std::vector<std::string> arguments = {
        program,
        "-env:UserInstallation=" + profile_url(*profile_),
        "--headless",
        "--invisible",
        "--norestore",
        "--nologo",
        "--nodefault",
        "--nolockcheck",
        "--accept=pipe,name=" + pipe_name + ";urp;StarOffice.ComponentContext",
    };
    std::vector<char*> argv;
    for (std::string& argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const std::string& variable : environment)
        envp.push_back(const_cast<char*>(variable.c_str()));
    envp.push_back(nullptr);
    const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    const pid_t parent = ::getpid();
    const int lock_fd = lock_fd_;

    std::lock_guard lock(mutex_);
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Only async-signal-safe calls from here on. Its own process group, so a hung office
        // is killed with every process it started; killed itself when the thread that started
        // it (the resident office's worker, which lives as long as the program uses it) or the
        // whole program ends, however it ends.
        ::setsid();
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent)
            ::_exit(127);
        ::dup2(null_fd, STDIN_FILENO);
        ::dup2(null_fd, STDOUT_FILENO);
        ::dup2(null_fd, STDERR_FILENO);
        // The profile's lock stays held while the office runs.
        if (lock_fd == 3)
            ::fcntl(3, F_SETFD, 0);
        else
            ::dup2(lock_fd, 3);
        ::close_range(4, ~0U, 0);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    if (null_fd >= 0)
        ::close(null_fd);
    if (pid <= 0)
        return false;
    pid_ = pid;
    register_group(pid);
    // A cancel that came before the registration did not see this office.
    if (office_cancelled())
        ::kill(-pid, SIGKILL);
    return true;
}

int OfficeProcess::pid() const {
    std::lock_guard lock(mutex_);
    return pid_;
}

bool OfficeProcess::running(int* wait_status) {
    std::lock_guard lock(mutex_);
    if (pid_ <= 0)
        return false;
    // Looked at without reaping first: the group leaves the cancel list before its id is free.
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
        info.si_pid == 0)
        return true;
    unregister_group(pid_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    if (wait_status != nullptr)
        *wait_status = status;
    pid_ = -1;
    return false;
}

bool OfficeProcess::wait_for_end(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (running()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

void OfficeProcess::kill() {
    std::lock_guard lock(mutex_);
    if (pid_ <= 0)
        return;
    ::kill(-pid_, SIGKILL);
    siginfo_t info{};
    ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT);
    unregister_group(pid_);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
}

void OfficeProcess::kill_group() noexcept {
    std::lock_guard lock(mutex_);
    if (pid_ > 0)
        ::kill(-pid_, SIGKILL);
}

std::optional<std::size_t> OfficeProcess::resident_bytes() const {
    const int pid = this->pid();
    if (pid <= 0)
        return std::nullopt;
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0)
            return static_cast<std::size_t>(std::stoull(line.substr(6))) * 1024;
    }
    return std::nullopt;
}

int remove_stale_office_pipes(const fs::path& folder) {
    const std::string prefix =
        "OSL_PIPE_" + std::to_string(::getuid()) + "_" + std::string(PIPE_PREFIX);
    std::error_code error;
    int removed = 0;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder, error)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind(prefix, 0) != 0)
            continue;
        // <instance id>-<counter>
        const std::string rest = name.substr(prefix.size());
        const std::size_t counter = rest.rfind('-');
        if (counter == std::string::npos || counter == 0)
            continue;
        struct stat status {};
        if (::lstat(entry.path().c_str(), &status) != 0 || !S_ISSOCK(status.st_mode) ||
            status.st_uid != ::getuid() || config::instance_alive(rest.substr(0, counter)))
            continue;
        if (::unlink(entry.path().c_str()) == 0)
            ++removed;
    }
    return removed;
}

}  // namespace pdf_processor
