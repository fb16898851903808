/*
 * Tests work folders across processes, because what a dead instance leaves can be seen only from
 * another one. start_holder runs a separate program that makes its folder and reports it on one
 * line; a test then ends that program by signal or by closing its input, and looks at what remains
 * before and after a sweep. The fixture sweeps first, so folders of instances already dead are out
 * of the way.
 */
#include "config/work_folder.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

namespace fs = std::filesystem;

// A running holder program: its instance id and work folder, and a pipe to its standard input.
struct Holder {
    pid_t pid = -1;
    int input = -1;
    std::string id;
    fs::path folder;
};

Holder start_holder() {
    int to_child[2];
    int from_child[2];
    if (::pipe(to_child) != 0 || ::pipe(from_child) != 0)
        std::abort();
    Holder holder;
    holder.pid = ::fork();
    if (holder.pid == 0) {
        ::dup2(to_child[0], 0);
        ::dup2(from_child[1], 1);
        ::close(to_child[1]);
        ::close(from_child[0]);
        ::execl(WORK_FOLDER_HOLDER, WORK_FOLDER_HOLDER, nullptr);
        ::_exit(127);
    }
    ::close(to_child[0]);
    ::close(from_child[1]);
    holder.input = to_child[1];
    std::string line;
    char c;
    // The holder prints its line after writing its file, so once this loop ends the folder is
    // ready. If the program cannot start, read meets the end of the pipe, which needs the parent's
    // copy of the write end closed above, and id stays empty.
    while (::read(from_child[0], &c, 1) == 1 && c != '\n')
        line += c;
    ::close(from_child[0]);
    const auto space = line.find(' ');
    // Splitting at the first space keeps a folder path with spaces whole.
    if (space != std::string::npos) {
        holder.id = line.substr(0, space);
        holder.folder = line.substr(space + 1);
    }
    return holder;
}

// Returns the raw wait status; 0 means a normal exit with code 0.
int wait_for(pid_t pid) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    return status;
}

class WorkFolderTest : public ::testing::Test {
  protected:
    // The holders share the temporary folder the test process was given.
    void SetUp() override { config::sweep_work_folders(); }
};

TEST_F(WorkFolderTest, OwnFolderIsOwnerOnlyAndAlive) {
    const fs::path& folder = config::work_folder();
    struct stat status {};
    ASSERT_EQ(::stat(folder.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat(folder.parent_path().c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0700u);
    EXPECT_EQ(folder.filename().string(), config::instance_id());
    EXPECT_TRUE(config::instance_alive(config::instance_id()));
    // Compares addresses: both calls must refer to one object, not just to equal paths.
    EXPECT_EQ(&folder, &config::work_folder());
}

TEST_F(WorkFolderTest, KilledInstanceIsSweptLiveOneIsKept) {
    Holder killed = start_holder();
    // Started second, so no other holder inherits the write end of its input, and closing
    // running.input further down really ends that input.
    Holder running = start_holder();
    ASSERT_FALSE(killed.id.empty());
    ASSERT_FALSE(running.id.empty());
    EXPECT_NE(killed.id, running.id);
    EXPECT_TRUE(config::instance_alive(killed.id));
    EXPECT_TRUE(fs::exists(killed.folder / "copia-privada.docx"));

    ::kill(killed.pid, SIGKILL);
    // Reaping the process makes sure it has ended before its state is asked.
    wait_for(killed.pid);
    EXPECT_FALSE(config::instance_alive(killed.id));
    EXPECT_TRUE(fs::exists(killed.folder)) << "nothing removes it before a sweep";

    // At least one, not exactly one: other instances may have died in the shared temporary folder
    // since the sweep in SetUp.
    EXPECT_GE(config::sweep_work_folders(), 1);
    EXPECT_FALSE(fs::exists(killed.folder));
    EXPECT_FALSE(fs::exists(killed.folder.parent_path() / (killed.id + ".lock")));
    EXPECT_TRUE(fs::exists(running.folder / "copia-privada.docx"));
    EXPECT_TRUE(config::instance_alive(running.id));

    // A normal exit removes its own folder.
    ::close(running.input);
    EXPECT_EQ(wait_for(running.pid), 0);
    EXPECT_FALSE(fs::exists(running.folder));
    EXPECT_FALSE(config::instance_alive(running.id));
    ::close(killed.input);
}

TEST_F(WorkFolderTest, UnknownOrMalformedIdsAreNotAlive) {
    for (const std::string id : {"", "12-deadbeef", "../etc", "a/b"})
        EXPECT_FALSE(config::instance_alive(id)) << id;
}

}  // namespace
