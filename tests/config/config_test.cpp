/*
 * Exercises the settings file and the choice of data folders on real files, inside a temporary
 * folder of each test's own. The paths are globals that config::load sets, so loading comes before
 * reading or saving, and loading another base redirects what follows. The first fixture loads a
 * base with a credentials folder; the second builds on it with a home and a program folder, and
 * replaces the environment until the test ends. Expected files are compared byte by byte, and
 * permissions and inode numbers show how a file was written.
 */
#include "config/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "config/files.h"
#include "full_disk.h"

namespace {

namespace fs = std::filesystem;

class ConfigTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The process number and the test's name keep runs that happen at the same time out of
        // each other's folders.
        base_ = fs::temp_directory_path() /
                ("selloria-config-" + std::to_string(::getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // A run that was killed could have left a folder of the same name, and its old settings
        // would spoil the tests that expect no file.
        fs::remove_all(base_);
        fs::create_directories(base_ / "credentials");
        // Points the config globals at the new folder. Until this runs they may still lead to the
        // folder of the previous test.
        config::load(base_);
    }
    void TearDown() override { fs::remove_all(base_); }

    // Binary mode keeps the bytes exact for comparing. A file that cannot be opened reads as an
    // empty string, which then fails a comparison with real content.
    static std::string read(const fs::path& path) {
        std::ifstream file(path, std::ios::binary);
        std::stringstream content;
        content << file.rdbuf();
        return content.str();
    }
    static void write(const fs::path& path, const std::string& content) {
        // The temporary stream is closed at the end of the statement, so the content is in the
        // file before the next line reads it. Earlier content is replaced.
        std::ofstream(path, std::ios::binary) << content;
    }

    fs::path base_;
};

TEST_F(ConfigTest, PathsLieBesideTheExecutableAndOutputFolderIsCreated) {
    EXPECT_EQ(config::OUTPUT_DIR, base_ / "output");
    EXPECT_EQ(config::CREDENTIALS_FILE, base_ / "credentials" / "credentials.json");
    EXPECT_EQ(config::TOKEN_FILE, base_ / "credentials" / "token.json");
    EXPECT_EQ(config::SETTINGS_FILE, base_ / "credentials" / "settings.json");
    EXPECT_TRUE(fs::is_directory(config::OUTPUT_DIR));

    // Made by the program: the owner's alone (the printable copies have no password).
    struct stat info {};
    // The mask leaves the permission bits and drops the file type that st_mode also holds.
    ASSERT_EQ(::stat(config::OUTPUT_DIR.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    // A second start with the folder present, and a base whose parents are missing.
    EXPECT_NO_THROW(config::load(base_));
    // Neither a nor b exists yet, so load has to make the whole chain, and the output folder at
    // its end must still be private.
    config::load(base_ / "a" / "b");
    EXPECT_TRUE(fs::is_directory(base_ / "a" / "b" / "output"));
    ASSERT_EQ(::stat((base_ / "a" / "b" / "output").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    // A folder the user made keeps the user's bits.
    fs::create_directories(base_ / "c" / "output");
    // The bits are set explicitly because those given by create_directories depend on the umask.
    // load must then leave 0755 alone and not tighten it to 0700.
    fs::permissions(base_ / "c" / "output", fs::perms(0755));
    config::load(base_ / "c");
    ASSERT_EQ(::stat((base_ / "c" / "output").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0755u);
}

TEST_F(ConfigTest, SavedFileHasTheExactFormat) {
    struct Case {
        const char* name;
        config::Settings settings;
        std::string file;
    };
    // A member's value is held as JSON text, so a string carries its own quotes and "1" is a
    // number. On disk the record is indented by two spaces, without a final line end, and an empty
    // one is just "{}". The accented literals are split before "a" because it is a hex digit and
    // would extend the escape \xad.
    const Case cases[] = {
        {"empty record", {}, "{}"},
        {"company only", {{{"company", "\"ACME\""}}}, "{\n  \"company\": \"ACME\"\n}"},
        {"accents stay UTF-8",
         {{{"company",
            "\"Compa\xc3\xb1\xc3\xad"
            "a \\\"Q\\\"\\\\\""}}},
         "{\n  \"company\": \"Compa\xc3\xb1\xc3\xad"
         "a \\\"Q\\\"\\\\\"\n}"},
        {"other members kept in order, nested values indented",
         {{{"zeta", "1"}, {"company", "\"X\""}, {"alpha", "{\"k\":[true,null]}"}}},
         "{\n  \"zeta\": 1,\n  \"company\": \"X\",\n  \"alpha\": {\n    \"k\": [\n      true,\n"
         "      null\n    ]\n  }\n}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        config::save_settings(c.settings);
        EXPECT_EQ(read(config::SETTINGS_FILE), c.file);
        // The round trip must give back the same members in the same order. In the last case the
        // nested value is indented in the file, so loading has to bring it back to its compact
        // form, {"k":[true,null]}.
        EXPECT_EQ(config::load_settings(), c.settings);
    }
}

TEST_F(ConfigTest, CompanyIsReplacedInPlaceOrAppended) {
    // Written by hand on one line, with the company between two members that the program does not
    // know. Saving may change the layout but not their values or places.
    write(config::SETTINGS_FILE, "{\"theme\": \"dark\", \"company\": \"Old\", \"n\": 2}");
    config::Settings settings = config::load_settings();
    EXPECT_EQ(settings.company(), "Old");
    settings.set_company("Nueva Se\xc3\xb1ora");
    config::save_settings(settings);
    EXPECT_EQ(read(config::SETTINGS_FILE),
              "{\n  \"theme\": \"dark\",\n  \"company\": \"Nueva Se\xc3\xb1ora\",\n  \"n\": 2\n}");

    // Without a company member the name reads as empty. Setting it then adds the member at the
    // end, after "theme".
    config::Settings without{{{"theme", "\"dark\""}}};
    EXPECT_EQ(without.company(), "");
    without.set_company("B");
    ASSERT_EQ(without.members.size(), 2u);
    EXPECT_EQ(without.members.back().first, "company");
}

TEST_F(ConfigTest, TextMembersAreReplacedInPlaceAppendedOrRemoved) {
    write(config::SETTINGS_FILE,
          "{\"seal_certificate\": \"/a/vieja.p12\", \"company\": \"C\", \"n\": 2}");
    config::Settings settings = config::load_settings();
    EXPECT_EQ(settings.text("seal_certificate"), "/a/vieja.p12");
    // n holds the number 2, and text returns only strings: it gives an empty text here, as it does
    // for a missing member.
    EXPECT_EQ(settings.text("n"), "") << "not a string";
    EXPECT_EQ(settings.text("missing"), "");
    // The caller passes plain text. The quotes around 1 are escaped when stored, as the file
    // shows, and come back unescaped after loading.
    settings.set_text("seal_certificate", "/b/nueva \"1\".p12");
    settings.set_text("seal_timestamp_url", "https://tsa.example/");
    config::save_settings(settings);
    EXPECT_EQ(read(config::SETTINGS_FILE),
              "{\n  \"seal_certificate\": \"/b/nueva \\\"1\\\".p12\",\n  \"company\": \"C\",\n  "
              "\"n\": 2,\n  \"seal_timestamp_url\": \"https://tsa.example/\"\n}");
    settings = config::load_settings();
    EXPECT_EQ(settings.text("seal_certificate"), "/b/nueva \"1\".p12");
    // Setting an empty text removes the member, and for a name that is not there does nothing. Of
    // the four members, the certificate goes and three remain.
    settings.set_text("seal_certificate", "");
    settings.set_text("never_there", "");
    EXPECT_EQ(settings.members.size(), 3u);
    EXPECT_EQ(settings.text("seal_certificate"), "");
    EXPECT_EQ(settings.company(), "C");
}

TEST_F(ConfigTest, TwoSavesLeaveOnlyTheSecondRecord) {
    config::Settings settings;
    // The first name is longer on purpose: writing the second over it without cutting the file
    // would leave the end of the old record behind.
    settings.set_company("Una empresa con un nombre bastante largo");
    config::save_settings(settings);
    settings.set_company("Corta");
    config::save_settings(settings);
    EXPECT_EQ(read(config::SETTINGS_FILE), "{\n  \"company\": \"Corta\"\n}");
    // No temporary file is left beside it.
    int files = 0;
    // Counts whatever is in the folder. Only settings.json should be there, so one leftover of
    // either save would make it two.
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(base_ / "credentials"))
        ++files;
    EXPECT_EQ(files, 1);
}

TEST_F(ConfigTest, UnusableFilesGiveAnEmptyRecord) {
    // Valid JSON that is not an object is as unusable as broken text. The binary case gives its
    // length because the zero byte would otherwise end the string after two bytes.
    const std::pair<const char*, std::string> cases[] = {
        {"not JSON", "{\"company\": "},
        {"an array", "[\"company\"]"},
        {"a string", "\"ACME\""},
        {"empty", ""},
        {"binary", std::string("\xff\xfe\x00\x01", 4)},
    };
    // Has to come before the loop, which creates the file.
    EXPECT_TRUE(config::load_settings().members.empty()) << "no file";
    for (const auto& [name, content] : cases) {
        SCOPED_TRACE(name);
        write(config::SETTINGS_FILE, content);
        EXPECT_TRUE(config::load_settings().members.empty());
    }
    // The file must go first, as a folder cannot be created under a name in use.
    fs::remove(config::SETTINGS_FILE);
    fs::create_directory(config::SETTINGS_FILE);  // a folder in its place cannot be read
    EXPECT_TRUE(config::load_settings().members.empty());
}

TEST_F(ConfigTest, SaveCreatesAMissingCredentialsFolderForTheOwnerOnly) {
    // Undoes the fixture's own folder, so that the save has to make it and choose its permissions.
    fs::remove_all(base_ / "credentials");
    config::Settings settings;
    settings.set_company("ACME");
    config::save_settings(settings);
    struct stat info {};
    ASSERT_EQ(::stat((base_ / "credentials").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    EXPECT_EQ(config::load_settings().company(), "ACME");
}

// Writers of different members at the same time (the window's run saving the issuer name, the
// seal window saving the certificate): each change lands and none drops the others' members,
// those of the file it never touched included.
TEST_F(ConfigTest, ConcurrentUpdatesKeepEveryMember) {
    // The nested value is one no writer touches; it is looked for again, at the front, once they
    // are done.
    write(config::SETTINGS_FILE, "{\"theme\": {\"dark\": true}}");
    constexpr int WRITERS = 8;
    std::vector<std::thread> writers;
    for (int writer = 0; writer < WRITERS; ++writer) {
        // writer is captured by value because the loop changes it, and then ends, while the
        // threads are still running.
        writers.emplace_back([writer] {
            for (int round = 0; round < 5; ++round) {
                // Reading, changing and saving must be one step that others cannot enter. With
                // separate load and save calls, two writers could read the same record and the
                // later save would drop the other's member.
                config::update_settings([&](config::Settings& settings) {
                    settings.set_text("member_" + std::to_string(writer),
                                      "value " + std::to_string(round));
                });
            }
        });
    }
    for (std::thread& writer : writers)
        writer.join();
    const config::Settings settings = config::load_settings();
    // Each thread writes its member five times, from "value 0" to "value 4", so the last round
    // must be what is left for all eight.
    for (int writer = 0; writer < WRITERS; ++writer)
        EXPECT_EQ(settings.text("member_" + std::to_string(writer)), "value 4") << writer;
    // front on an empty list is undefined, so the test stops here if nothing was loaded.
    ASSERT_FALSE(settings.members.empty());
    EXPECT_EQ(settings.members.front(),
              (std::pair<std::string, std::string>("theme", "{\"dark\":true}")));

    // A change that throws writes nothing; one that changes nothing leaves the file alone.
    EXPECT_THROW(config::update_settings([](config::Settings& settings) {
                     settings.set_company("A medias");
                     throw std::runtime_error("stop");
                 }),
                 std::runtime_error);
    EXPECT_EQ(config::load_settings().company(), "");
    // The inode number tells whether the file was written: a save puts a new file in place of the
    // old, which gives another number even when the content is the same.
    struct stat original {};
    ASSERT_EQ(::stat(config::SETTINGS_FILE.c_str(), &original), 0);
    // The braces make an empty text, so this removes theme and must be saved. The next call
    // removes a member that is not there.
    config::update_settings([](config::Settings& settings) { settings.set_text("theme", {}); });
    config::update_settings([](config::Settings& settings) { settings.set_text("absent", {}); });
    struct stat after {};
    ASSERT_EQ(::stat(config::SETTINGS_FILE.c_str(), &after), 0);
    EXPECT_NE(after.st_ino, original.st_ino) << "the removal was written";
    // Takes the file as it is after the removal as the new reference, for a change function that
    // does nothing.
    original = after;
    config::update_settings([](config::Settings&) {});
    ASSERT_EQ(::stat(config::SETTINGS_FILE.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, original.st_ino) << "nothing changed, nothing written";
    EXPECT_EQ(config::load_settings().text("theme"), "");
}

TEST_F(ConfigTest, SaveFailureIsReportedAndKeepsTheOldFile) {
    config::Settings settings;
    settings.set_company("Antes");
    config::save_settings(settings);
    if (::geteuid() == 0) {
        // Root ignores permission bits: make the folder unusable by putting a file in its way.
        fs::remove_all(base_ / "credentials");
        write(base_ / "credentials", "not a folder");
    } else {
        // Without the write bit no new file can be made in the folder. The settings file itself
        // stays writable, so this fails only because saving replaces the file instead of writing
        // into it.
        fs::permissions(base_ / "credentials", fs::perms::owner_read | fs::perms::owner_exec);
    }
    settings.set_company("Despues");
    EXPECT_THROW(config::save_settings(settings), std::runtime_error);
    // Run as root, the old file was deleted along with its folder above, so there is nothing left
    // to compare.
    if (::geteuid() != 0) {
        // Given back also for TearDown, which cannot delete the folder's content without it.
        fs::permissions(base_ / "credentials", fs::perms::owner_all);
        EXPECT_EQ(config::load_settings().company(), "Antes");
    }
}

// Settings on a full disk: the error names the full disk (not permissions, not the file), and
// the saved settings stay as they were. Through a real full file system.
TEST_F(ConfigTest, AFullDiskIsNamedAsSuch) {
    const test_support::FullDisk disk;
    // Where the small file system cannot be mounted the test is skipped with the reason, not
    // passed.
    if (!disk.mounted())
        GTEST_SKIP() << disk.skip_reason();
    // From here the settings paths lead to the small disk, so the first save, made while there is
    // room, leaves a record to protect.
    config::load(disk.path());
    config::Settings settings;
    settings.set_company("Antes");
    config::save_settings(settings);
    EXPECT_FALSE(config::folder_is_full(disk.path()));
    disk.fill();
    EXPECT_TRUE(config::folder_is_full(disk.path()));
    // The answer depends on the disk that holds the folder: base_ lies on another one, which
    // filling this one does not touch.
    EXPECT_FALSE(config::folder_is_full(base_));

    settings.set_company("Despues");
    // A try block instead of EXPECT_THROW, because the message is examined too: it must speak of
    // the full disk and not of permissions.
    try {
        config::save_settings(settings);
        ADD_FAILURE() << "saved on a full disk";
    } catch (const config::DiskFullError& error) {
        const std::string text = error.what();
        EXPECT_NE(text.find("el disco esta lleno"), std::string::npos) << text;
        EXPECT_EQ(text.find("permisos"), std::string::npos) << text;
    }
    // A direct call for a new file, with none to replace, must report the same cause.
    EXPECT_THROW(config::replace_file(disk.path() / "otro.json", "{}", fs::perms(0600)),
                 config::DiskFullError);
    EXPECT_EQ(config::load_settings().company(), "Antes");
    // The globals outlive the test's disk, so they are pointed back at the fixture's folder before
    // the disk goes out of scope.
    config::load(base_);
}

// Where the program keeps its files, with the environment of a user session of its own: a home
// folder, the XDG variables as each case sets them, and a program folder made read-only or not.
class DataLocationTest : public ConfigTest {
  protected:
    void SetUp() override {
        // First, because it creates base_, under which the home and program folders are made.
        ConfigTest::SetUp();
        for (const char* name : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME"}) {
            const char* value = std::getenv(name);
            // The optional keeps "not set" apart from "set to empty", which TearDown must restore
            // differently. The value is copied at once, since changing the environment can
            // invalidate the pointer getenv gave.
            saved_.emplace_back(
                name, value != nullptr ? std::optional<std::string>(value) : std::nullopt);
        }
        home_ = base_ / "home";
        program_ = base_ / "program";
        fs::create_directories(home_);
        fs::create_directories(program_);
        ::setenv("HOME", home_.c_str(), 1);
        ::unsetenv("XDG_CONFIG_HOME");
        ::unsetenv("XDG_DATA_HOME");
    }
    void TearDown() override {
        for (const auto& [name, value] : saved_) {
            if (value)
                ::setenv(name.c_str(), value->c_str(), 1);
            else
                ::unsetenv(name.c_str());
        }
        // Must come before the base TearDown: files inside a read-only folder cannot be deleted.
        // The bits are added, so the others stay.
        fs::permissions(program_, fs::perms::owner_all, fs::perm_options::add);
        ConfigTest::TearDown();
    }

    // The program folder as a package installs it: the user may read it but not write there.
    void make_program_read_only() {
        // Replaces the whole mode with 0555, taking the write bit from the owner too.
        fs::permissions(program_, fs::perms::owner_read | fs::perms::owner_exec |
                                      fs::perms::group_read | fs::perms::group_exec |
                                      fs::perms::others_read | fs::perms::others_exec);
    }

    static unsigned mode_of(const fs::path& path) {
        struct stat info {};
        // A path that cannot be examined gives 0, which matches none of the modes the tests
        // expect.
        return ::stat(path.c_str(), &info) == 0 ? info.st_mode & 0777 : 0;
    }

    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
    fs::path home_;
    fs::path program_;
};

TEST_F(DataLocationTest, LayoutFollowsWhetherTheProgramFolderIsTheUsers) {
    EXPECT_EQ(config::choose_layout(program_), config::Layout::beside_program);
    // For a folder that does not exist yet, the nearest one that does decides. Here that is
    // program_, so the answer changes with its bits further down.
    EXPECT_EQ(config::choose_layout(program_ / "not" / "made"), config::Layout::beside_program);

    // Decided by the owner's write bit, so also when root runs it.
    make_program_read_only();
    EXPECT_EQ(config::choose_layout(program_), config::Layout::user_folders);
    EXPECT_EQ(config::choose_layout(program_ / "not" / "made"), config::Layout::user_folders);

    // The system's folders, whoever owns them and whatever their bits.
    for (const char* folder : {"/usr/bin", "/usr/local/bin", "/usr/lib/selloria", "/opt"})
        EXPECT_EQ(config::choose_layout(folder), config::Layout::user_folders) << folder;

    // A folder of another user, open to writing by its owner only.
    fs::permissions(program_, fs::perms::owner_all);
    // Only root may give a folder to another user, so this part is left out in an ordinary run.
    // Ownership is then given back to root.
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(program_.c_str(), 65534, 65534), 0);
        EXPECT_EQ(config::choose_layout(program_), config::Layout::user_folders);
        ASSERT_EQ(::chown(program_.c_str(), 0, 0), 0);
    }
}

TEST_F(DataLocationTest, BesideTheUsersOwnProgramFolder) {
    config::load(program_);
    EXPECT_EQ(config::LAYOUT, config::Layout::beside_program);
    EXPECT_EQ(config::REGISTER_FILE, program_ / "credentials" / "selloria.sqlite3");
    EXPECT_EQ(config::OUTPUT_DIR, program_ / "output");
    EXPECT_TRUE(fs::is_directory(program_ / "output"));
    // With this layout nothing may appear in the home folder, not even an empty .config.
    EXPECT_FALSE(fs::exists(home_ / ".config"));
    EXPECT_EQ(config::output_location_text(),
              "Los documentos PDF se guardan en " + (program_ / "output").string());
}

TEST_F(DataLocationTest, UserFoldersWithTheStandardDefaults) {
    // Has to come before load, which chooses the layout from the folder's bits. SetUp cleared the
    // XDG variables, so the defaults under HOME apply.
    make_program_read_only();
    config::load(program_);
    EXPECT_EQ(config::LAYOUT, config::Layout::user_folders);
    // The base stays the program's folder although no data goes there. Settings go under .config,
    // while the register goes under .local/share.
    EXPECT_EQ(config::BASE_DIR, program_);
    EXPECT_EQ(config::CREDENTIALS_FILE, home_ / ".config" / "selloria" / "credentials.json");
    EXPECT_EQ(config::TOKEN_FILE, home_ / ".config" / "selloria" / "token.json");
    EXPECT_EQ(config::SETTINGS_FILE, home_ / ".config" / "selloria" / "settings.json");
    EXPECT_EQ(config::REGISTER_FILE, home_ / ".local" / "share" / "selloria" / "selloria.sqlite3");
    EXPECT_EQ(config::OUTPUT_DIR, home_ / "Documents" / "Selloria");
    EXPECT_TRUE(fs::is_directory(config::OUTPUT_DIR));
    // Each folder that load created is for its owner alone, as in the other layout.
    EXPECT_EQ(mode_of(config::OUTPUT_DIR), 0700u);
    EXPECT_EQ(mode_of(home_ / ".config" / "selloria"), 0700u);
    EXPECT_EQ(mode_of(home_ / ".local" / "share" / "selloria"), 0700u);

    config::Settings settings;
    settings.set_company("ACME");
    config::save_settings(settings);
    EXPECT_EQ(read(home_ / ".config" / "selloria" / "settings.json"),
              "{\n  \"company\": \"ACME\"\n}");
    EXPECT_TRUE(fs::is_empty(program_));  // nothing beside the program
}

TEST_F(DataLocationTest, UserFoldersFromTheXdgVariablesAndUserDirs) {
    const fs::path config_home = base_ / "xdg-config";
    const fs::path data_home = base_ / "xdg-data";
    ::setenv("XDG_CONFIG_HOME", config_home.c_str(), 1);
    ::setenv("XDG_DATA_HOME", data_home.c_str(), 1);
    // The documents folder as a Spanish desktop names it, in the file xdg-user-dir reads.
    fs::create_directories(config_home);
    // The documents line is picked out among a comment and another folder's line, and its $HOME is
    // replaced by the test's home, giving home/Documentos.
    write(config_home / "user-dirs.dirs",
          "# written by xdg-user-dirs-update\nXDG_DESKTOP_DIR=\"$HOME/Escritorio\"\n"
          "XDG_DOCUMENTS_DIR=\"$HOME/Documentos\"\n");
    make_program_read_only();
    config::load(program_);
    EXPECT_EQ(config::SETTINGS_FILE, config_home / "selloria" / "settings.json");
    EXPECT_EQ(config::REGISTER_FILE, data_home / "selloria" / "selloria.sqlite3");
    EXPECT_EQ(config::OUTPUT_DIR, home_ / "Documentos" / "Selloria");
    EXPECT_TRUE(fs::is_directory(home_ / "Documentos" / "Selloria"));

    // Relative values are not base directories: the defaults stand.
    ::setenv("XDG_CONFIG_HOME", "relativo/config", 1);
    ::setenv("XDG_DATA_HOME", "", 1);
    // The same process loads again, so the paths must be worked out anew from the environment and
    // not kept from the first load. A relative value and an empty one both fall back to the
    // default.
    config::load(program_);
    EXPECT_EQ(config::SETTINGS_FILE, home_ / ".config" / "selloria" / "settings.json");
    EXPECT_EQ(config::REGISTER_FILE, home_ / ".local" / "share" / "selloria" / "selloria.sqlite3");
    EXPECT_TRUE(fs::is_empty(program_));
}

TEST_F(DataLocationTest, UnusableUserFolderIsReported) {
    make_program_read_only();
    // A plain file stands where the settings folder's parent should be, so the folder cannot be
    // made. load must report that and not go on with paths that lead nowhere.
    write(home_ / ".config", "not a folder");
    EXPECT_THROW(config::load(program_), std::runtime_error);
}

}  // namespace
