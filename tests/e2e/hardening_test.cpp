// The program as the system sees it while it runs, the window and `selloria emitir` alike:
// started with core files allowed, it turns them off (RLIMIT_CORE 0) and makes itself not
// dumpable, so a crash can never write its passwords or its authorization to disk, nor another
// program of the user read its memory.
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"

namespace {

namespace fs = std::filesystem;

// The soft core-file limit /proc/<pid>/limits shows, or nothing once the process is gone.
std::optional<std::string> core_limit_of(pid_t pid) {
    std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
    std::string line;
    while (std::getline(limits, line)) {
        if (line.starts_with("Max core file size")) {
            const std::string values = line.substr(std::string("Max core file size").size());
            const std::size_t start = values.find_first_not_of(' ');
            return values.substr(start, values.find(' ', start) - start);
        }
    }
    return std::nullopt;
}

struct Child {
    pid_t pid = -1;
    int input = -1;  // its standard input, kept open so that it waits
};

// The user the program runs as: another one than the test's when the test runs as root, so that
// the owner of its /proc files tells whether it is dumpable (root owns them when it is not).
constexpr uid_t NOBODY = 65534;

// How a case starts the program: the product, or the test harness (whose first argument is the
// Drive API's root), which must run the same start-up.
struct Launch {
    std::string executable;
    std::vector<std::string> arguments;
};

void PrintTo(const Launch& launch, std::ostream* out) {
    *out << launch.executable;
    for (const std::string& argument : launch.arguments)
        *out << ' ' << argument;
}

// Starts the program (a copy in folder, which is also its working folder and its home) with no
// display. It inherits the test's core-file limit.
Child start(const fs::path& folder, const Launch& launch) {
    const fs::path program = folder / "selloria";
    fs::copy_file(launch.executable, program);
    const std::vector<std::string>& arguments = launch.arguments;
    fs::create_directories(folder / "tmp");
    const bool as_root = ::geteuid() == 0;
    if (as_root) {
        fs::permissions(folder, fs::perms(0755));
        for (const auto& entry : fs::recursive_directory_iterator(folder)) {
            if (::chown(entry.path().c_str(), NOBODY, NOBODY) != 0)
                ADD_FAILURE() << "chown " << entry.path();
        }
        if (::chown(folder.c_str(), NOBODY, NOBODY) != 0)
            ADD_FAILURE() << "chown " << folder;
    }
    int pipe_ends[2];
    if (::pipe(pipe_ends) != 0)
        return {};
    std::vector<std::string> words{program.string()};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    const std::vector<std::string> variables = {
        "QT_QPA_PLATFORM=offscreen", "HOME=" + folder.string(),
        "TMPDIR=" + (folder / "tmp").string(), "XDG_CACHE_HOME=" + (folder / "cache").string(),
        "PATH=/usr/bin:/bin"};
    std::vector<char*> envp;
    for (const std::string& variable : variables)
        envp.push_back(const_cast<char*>(variable.c_str()));
    envp.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(pipe_ends[0], 0);
        ::close(pipe_ends[0]);
        ::close(pipe_ends[1]);
        if (::chdir(folder.c_str()) != 0)
            ::_exit(126);
        if (as_root &&
            (::setgroups(0, nullptr) != 0 || ::setgid(NOBODY) != 0 || ::setuid(NOBODY) != 0))
            ::_exit(126);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(pipe_ends[0]);
    return {pid, pipe_ends[1]};
}

class HardeningTest : public ::testing::TestWithParam<Launch> {};

TEST_P(HardeningTest, RunsWithoutCoreFilesAndNotDumpable) {
    // The child starts with core files allowed, as a user's shell may allow them.
    rlimit own{};
    ::getrlimit(RLIMIT_CORE, &own);
    if (own.rlim_max == 0)
        GTEST_SKIP() << "core files are not allowed here at all: nothing to turn off";
    const rlimit saved = own;
    own.rlim_cur = own.rlim_max;
    ASSERT_EQ(::setrlimit(RLIMIT_CORE, &own), 0);

    test_support::TemporaryDirectory folder;
    test_support::write_file(folder.path() / "Documento.docx", "no se lee");
    const Child child = start(folder.path(), GetParam());
    ::setrlimit(RLIMIT_CORE, &saved);
    ASSERT_GT(child.pid, 0);

    // Both happen at the start of main. Waits for them as long as a loaded machine may need
    // to load the program; the program that does not do them never gets there. (A runtime
    // may lower the limit before main: the ownership is waited for on its own.)
    // The files of a process that is not dumpable belong to root, whoever runs it.
    std::optional<std::string> limit;
    struct stat about {};
    const std::string status_file = "/proc/" + std::to_string(child.pid) + "/status";
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    do {
        limit = core_limit_of(child.pid);
        ASSERT_EQ(::stat(status_file.c_str(), &about), 0);
        if (limit == "0" && about.st_uid == 0)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (std::chrono::steady_clock::now() < give_up);
    EXPECT_EQ(limit, "0");
    EXPECT_EQ(about.st_uid, 0u) << "dumpable: its /proc files belong to its user";
    ::kill(child.pid, SIGKILL);
    int status = 0;
    ::waitpid(child.pid, &status, 0);
    ::close(child.input);
}

// The command waits for its password on standard input; the window waits for its user. The
// harness that the end-to-end tests run is hardened the same way.
const std::string UNREACHABLE_DRIVE = "http://127.0.0.1:9";
std::string launch_name(const ::testing::TestParamInfo<Launch>& info) {
    static const char* const names[] = {"ProgramCommand", "ProgramWindow", "HarnessCommand",
                                        "HarnessWindow"};
    return names[info.index];
}

INSTANTIATE_TEST_SUITE_P(
    WindowAndCommandLine, HardeningTest,
    ::testing::Values(Launch{SELLORIA_PROGRAM, {"emitir", "--contrasena-stdin", "Documento.docx"}},
                      Launch{SELLORIA_PROGRAM, {}},
                      Launch{SELLORIA_HARNESS,
                             {UNREACHABLE_DRIVE, "emitir", "--contrasena-stdin", "Documento.docx"}},
                      Launch{SELLORIA_HARNESS, {UNREACHABLE_DRIVE}}),
    launch_name);

}  // namespace
