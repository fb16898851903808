// The resident office's process: the folder of its profiles (the user's own, one profile per
// running program, held by a lock), soffice.bin started in a process group of its own, and its
// end. Inside the resident office only (office_converter_resident.cpp).
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

namespace pdf_processor {

// A new name for an office's pipe: this program's prefix, the instance id (so a later program
// can tell a pipe left by a killed office from one in use) and a counter.
std::string new_office_pipe_name();

// Where the profiles go when no folder is given: the per-user cache, or without one a folder
// of the user's own in the temporary folder.
std::filesystem::path default_office_profiles_dir();

class OfficeProcess {
  public:
    explicit OfficeProcess(std::filesystem::path profiles_dir);
    // Kills the office and lets go of the profile.
    ~OfficeProcess();
    OfficeProcess(const OfficeProcess&) = delete;
    OfficeProcess& operator=(const OfficeProcess&) = delete;

    // Takes the first profile no other program holds, once; the lock lasts as long as this
    // object and, through an inherited descriptor, the office. Throws OfficeConversionError
    // with Spanish text when the profiles folder is not the user's alone (another owner, a
    // symbolic link, writable by others) or no profile can be taken.
    void take_profile();
    std::optional<std::filesystem::path> profile() const;

    // Starts soffice.bin on the profile, accepting UNO connections on the named pipe, with
    // TMPDIR set to temporary_folder. False when it could not be started (or the office was
    // cancelled).
    bool start(const std::string& pipe_name, const std::filesystem::path& temporary_folder);
    // The process id while it runs, else -1.
    int pid() const;
    // False once the office has ended (it is reaped then); wait_status gets how it ended.
    bool running(int* wait_status = nullptr);
    // Waits up to limit for the office to end by itself; true when it has.
    bool wait_for_end(std::chrono::milliseconds limit);
    // Kills the office with every process it started, and reaps it.
    void kill();
    // Kills the office's process group without waiting for it, from any thread (the
    // watchdog's); the thread that started it reaps it.
    void kill_group() noexcept;
    // The office's resident memory.
    std::optional<std::size_t> resident_bytes() const;

  private:
    std::filesystem::path profiles_dir_;
    mutable std::mutex mutex_;
    int pid_ = -1;
    int lock_fd_ = -1;
    std::optional<std::filesystem::path> profile_;
};

}  // namespace pdf_processor
