#include "config/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

namespace {

namespace fs = std::filesystem;

class ConfigTest : public ::testing::Test {
  protected:
    void SetUp() override {
        base_ = fs::temp_directory_path() /
                ("selloria-config-" + std::to_string(::getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(base_);
        fs::create_directories(base_ / "credentials");
        config::load(base_);
    }
    void TearDown() override { fs::remove_all(base_); }

    static std::string read(const fs::path& path) {
        std::ifstream file(path, std::ios::binary);
        std::stringstream content;
        content << file.rdbuf();
        return content.str();
    }
    static void write(const fs::path& path, const std::string& content) {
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

    // A second start with the folder present, and a base whose parents are missing.
    EXPECT_NO_THROW(config::load(base_));
    config::load(base_ / "a" / "b");
    EXPECT_TRUE(fs::is_directory(base_ / "a" / "b" / "output"));
}

TEST_F(ConfigTest, SavedFileHasTheExactFormat) {
    struct Case {
        const char* name;
        config::Settings settings;
        std::string file;
    };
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
        EXPECT_EQ(config::load_settings(), c.settings);
    }
}

TEST_F(ConfigTest, CompanyIsReplacedInPlaceOrAppended) {
    write(config::SETTINGS_FILE, "{\"theme\": \"dark\", \"company\": \"Old\", \"n\": 2}");
    config::Settings settings = config::load_settings();
    EXPECT_EQ(settings.company(), "Old");
    settings.set_company("Nueva Se\xc3\xb1ora");
    config::save_settings(settings);
    EXPECT_EQ(read(config::SETTINGS_FILE),
              "{\n  \"theme\": \"dark\",\n  \"company\": \"Nueva Se\xc3\xb1ora\",\n  \"n\": 2\n}");

    config::Settings without{{{"theme", "\"dark\""}}};
    EXPECT_EQ(without.company(), "");
    without.set_company("B");
    ASSERT_EQ(without.members.size(), 2u);
    EXPECT_EQ(without.members.back().first, "company");
}

TEST_F(ConfigTest, TwoSavesLeaveOnlyTheSecondRecord) {
    config::Settings settings;
    settings.set_company("Una empresa con un nombre bastante largo");
    config::save_settings(settings);
    settings.set_company("Corta");
    config::save_settings(settings);
    EXPECT_EQ(read(config::SETTINGS_FILE), "{\n  \"company\": \"Corta\"\n}");
    // No temporary file is left beside it.
    int files = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(base_ / "credentials"))
        ++files;
    EXPECT_EQ(files, 1);
}

TEST_F(ConfigTest, UnusableFilesGiveAnEmptyRecord) {
    const std::pair<const char*, std::string> cases[] = {
        {"not JSON", "{\"company\": "},
        {"an array", "[\"company\"]"},
        {"a string", "\"ACME\""},
        {"empty", ""},
        {"binary", std::string("\xff\xfe\x00\x01", 4)},
    };
    EXPECT_TRUE(config::load_settings().members.empty()) << "no file";
    for (const auto& [name, content] : cases) {
        SCOPED_TRACE(name);
        write(config::SETTINGS_FILE, content);
        EXPECT_TRUE(config::load_settings().members.empty());
    }
    fs::remove(config::SETTINGS_FILE);
    fs::create_directory(config::SETTINGS_FILE);  // a folder in its place cannot be read
    EXPECT_TRUE(config::load_settings().members.empty());
}

TEST_F(ConfigTest, SaveCreatesAMissingCredentialsFolderForTheOwnerOnly) {
    fs::remove_all(base_ / "credentials");
    config::Settings settings;
    settings.set_company("ACME");
    config::save_settings(settings);
    struct stat info {};
    ASSERT_EQ(::stat((base_ / "credentials").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    EXPECT_EQ(config::load_settings().company(), "ACME");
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
        fs::permissions(base_ / "credentials", fs::perms::owner_read | fs::perms::owner_exec);
    }
    settings.set_company("Despues");
    EXPECT_THROW(config::save_settings(settings), std::runtime_error);
    if (::geteuid() != 0) {
        fs::permissions(base_ / "credentials", fs::perms::owner_all);
        EXPECT_EQ(config::load_settings().company(), "Antes");
    }
}

}  // namespace
