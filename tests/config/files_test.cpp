/*
 * Exercises the helpers that replace, write and read files against real files in a scratch folder,
 * and the decoding of names whose bytes may not be UTF-8. The fixture makes a fresh folder for
 * each test and deletes it afterwards, so the number of entries in it shows whether a temporary
 * file stayed behind. Replacement is tried with success and failure, writing goes through raw
 * descriptors, and contents are compared byte for byte. The name tests at the end touch no files
 * and need no fixture.
 */
#include "config/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

namespace {

namespace fs = std::filesystem;

class FilesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Process id and test name together keep tests that run at the same time in different
        // processes out of each other's folder.
        folder_ = fs::temp_directory_path() /
                  ("selloria-files-" + std::to_string(::getpid()) + "-" +
                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(folder_);
        fs::create_directories(folder_);
    }
    void TearDown() override { fs::remove_all(folder_); }

    static std::string read(const fs::path& path) {
        std::ifstream file(path, std::ios::binary);
        std::stringstream content;
        content << file.rdbuf();
        return content.str();
    }
    // Keeps the setuid, setgid and sticky bits besides the nine permission bits, so a stray one
    // fails the comparison. A failed stat gives 0, which none of the cases expects.
    static unsigned mode(const fs::path& path) {
        struct stat info {};
        return ::stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
    }
    int entries() const {
        int count = 0;
        for ([[maybe_unused]] const auto& entry : fs::directory_iterator(folder_))
            ++count;
        return count;
    }

    fs::path folder_;
};

TEST_F(FilesTest, ReplaceGivesTheContentAndModeAndLeavesNoTemporary) {
    struct Case {
        const char* name;
        std::string content;
        unsigned mode;
    };
    // The cases share one target: the first creates it and the others replace it. The mode
    // therefore has to change each time, 0600 to 0644 and so on, and the empty content must leave
    // nothing of the text before it.
    const Case cases[] = {
        {"owner only", "{\"token\": \"t\"}", 0600},
        {"readable by all", "{\n  \"company\": \"ACME\"\n}", 0644},
        {"empty content", "", 0600},
        {"binary, over a megabyte", std::string(1 << 20, '\0') + "\xff", 0640},
    };
    const fs::path target = folder_ / "settings.json";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        config::replace_file(target, c.content, fs::perms(c.mode));
        EXPECT_EQ(read(target), c.content);
        EXPECT_EQ(mode(target), c.mode);
        EXPECT_EQ(entries(), 1);
    }
}

TEST_F(FilesTest, FailedReplaceKeepsTheOldFileAndRemovesTheTemporary) {
    // A folder in the target's place cannot be renamed over; a missing folder takes no
    // temporary file at all.
    const fs::path occupied = folder_ / "token.json";
    fs::create_directory(occupied);
    // The file inside shows that the failed call did not empty the folder to make room.
    std::ofstream(occupied / "inside", std::ios::binary) << "old";
    try {
        config::replace_file(occupied, "new", fs::perms(0600));
        ADD_FAILURE() << "replacing a folder did not throw";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "no se pudo reemplazar el archivo");
    }
    EXPECT_EQ(read(occupied / "inside"), "old");
    EXPECT_EQ(entries(), 1);

    EXPECT_THROW(config::replace_file(folder_ / "missing" / "token.json", "new", fs::perms(0600)),
                 std::runtime_error);
    EXPECT_FALSE(fs::exists(folder_ / "missing"));
}

TEST_F(FilesTest, WriteAllWritesEveryByteOrReportsFailure) {
    // 3 << 20 is 3145728 bytes; the three-byte tail would be missing if a partial write were taken
    // for the end.
    const std::string content = std::string(3 << 20, 'x') + "end";
    const fs::path path = folder_ / "data";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(config::write_all(fd, content));
    EXPECT_TRUE(config::write_all(fd, ""));
    ::close(fd);
    EXPECT_EQ(read(path), content);

    // This descriptor is open but not for writing, while -1 below is no descriptor at all; both
    // must give false.
    const int read_only = ::open(path.c_str(), O_RDONLY);
    ASSERT_GE(read_only, 0);
    EXPECT_FALSE(config::write_all(read_only, "more"));
    ::close(read_only);
    EXPECT_FALSE(config::write_all(-1, "more"));
}

TEST_F(FilesTest, ReadFileGivesEveryByteOrNothing) {
    // The length 5 keeps what follows the zero byte, where a plain literal would stop after the a.
    const std::string content = std::string("a\0b\r\n", 5) + "\xff";
    std::ofstream(folder_ / "data", std::ios::binary) << content;
    EXPECT_EQ(config::read_file(folder_ / "data"), content);
    EXPECT_EQ(config::read_file(folder_ / "missing"), std::nullopt);
}

}  // namespace

namespace {

// Names shown or sent as text whatever their bytes: UTF-8 as it is, any other byte as the
// Latin-1 character of its value, never an exception and never a byte lost.
TEST(LenientUtf8, DecodesEveryByteSequence) {
    // In the Latin-1 case f3 is followed by n, which cannot continue a sequence, so it becomes
    // U+00F3, written c3 b3. In the cut sequence e2 and 82 are converted one by one, to c3 a2 and
    // c2 82. The literal after f1 is split because a hex escape would take in the a that follows.
    const struct {
        std::string bytes;
        std::string text;
    } cases[] = {
        {"Contrato.docx", "Contrato.docx"},
        {"Contrataci\xc3\xb3n", "Contrataci\xc3\xb3n"},  // UTF-8 stays
        {"Contrataci\xf3n", "Contrataci\xc3\xb3n"},      // Latin-1 ó
        {"Espa\xf1"
         "a \x80",
         "Espa\xc3\xb1"
         "a \xc2\x80"},                                              // ñ, and a C1 byte
        {"\xe2\x82\xac \xe2\x82", "\xe2\x82\xac \xc3\xa2\xc2\x82"},  // euro; a cut sequence
        {"\xc0\xaf", "\xc3\x80\xc2\xaf"},                            // overlong '/' refused
        {"\xed\xa0\x80", "\xc3\xad\xc2\xa0\xc2\x80"},                // a surrogate refused
        {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},                    // outside the BMP
        {"\xf4\x90\x80\x80", "\xc3\xb4\xc2\x90\xc2\x80\xc2\x80"},    // past U+10FFFF
        {std::string("a\0b", 3), std::string("a\0b", 3)},
    };
    for (const auto& c : cases)
        EXPECT_EQ(config::lenient_utf8(c.bytes), c.text) << c.bytes;
    EXPECT_EQ(config::display_name(std::filesystem::path("/archivo/Acta n\xba 5.docx")),
              "Acta n\xc2\xba 5.docx");
}

}  // namespace
