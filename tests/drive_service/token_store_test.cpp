// The saved authorization in the desktop keyring and in its fallback file. The same program runs
// twice (see CMakeLists.txt): inside a private D-Bus session with an unlocked gnome-keyring
// (SELLORIA_TEST_KEYRING=present), and with no session bus at all (absent).
#include "drive_service/token_store.h"

#include <gtest/gtest.h>
#include <qt6keychain/keychain.h>
#include <sys/stat.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "config/config.h"
#include "config/files.h"
#include "full_disk.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using drive_service::Credentials;
namespace token_store = drive_service::token_store;

const std::vector<std::string> SCOPES = {"https://www.googleapis.com/auth/drive.file"};

bool keyring_expected() {
    const char* mode = std::getenv("SELLORIA_TEST_KEYRING");
    return mode != nullptr && std::string(mode) == "present";
}

Credentials credentials(const std::string& refresh_token) {
    Credentials result;
    result.token = "ya29.acceso-" + refresh_token;
    result.refresh_token = refresh_token;
    result.token_uri = "https://oauth2.googleapis.com/token";
    result.client_id = "123-abc.apps.googleusercontent.com";
    result.client_secret = "GOCSPX-secreto";
    result.scopes = SCOPES;
    result.expiry = std::chrono::time_point_cast<std::chrono::seconds>(
        std::chrono::system_clock::now() + std::chrono::hours(1));
    return result;
}

// Runs a keychain job on the keyring entry of this program's token, past the store; returns
// what a read found, or nullopt on any error.
std::optional<std::string> keyring_job(QKeychain::Job* job) {
    std::optional<std::string> found;
    QEventLoop loop;
    QObject::connect(job, &QKeychain::Job::finished, &loop, [&found, &loop](QKeychain::Job* done) {
        auto* read = qobject_cast<QKeychain::ReadPasswordJob*>(done);
        if (done->error() == QKeychain::NoError)
            found = read != nullptr ? read->binaryData().toStdString() : std::string();
        loop.quit();
    });
    job->setAutoDelete(true);
    job->setKey(QStringLiteral("token:") +
                QString::fromStdU16String(config::TOKEN_FILE.u16string()));
    job->start();
    loop.exec();
    return found;
}

std::optional<std::string> keyring_entry() {
    return keyring_job(new QKeychain::ReadPasswordJob(QStringLiteral("Selloria")));
}

// Every regular file under folder whose content holds text.
std::vector<fs::path> files_holding(const fs::path& folder, const std::string& text) {
    std::vector<fs::path> found;
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(
             folder, fs::directory_options::skip_permission_denied, error);
         it != fs::recursive_directory_iterator(); it.increment(error)) {
        if (error)
            break;
        if (it->is_regular_file() &&
            test_support::read_file(it->path()).find(text) != std::string::npos)
            found.push_back(it->path());
    }
    return found;
}

class TokenStoreTest : public ::testing::Test {
  protected:
    void SetUp() override {
        config::load(base_.path());
        fs::create_directories(config::TOKEN_FILE.parent_path());
    }
    test_support::TemporaryDirectory base_;
};

// The whole life of an authorization, in the order the program meets it: the first decision
// (and its one line on standard error), a token file from before, saving a renewed token from
// the run's worker thread, reading it as a restarted program does, and forgetting it.
TEST_F(TokenStoreTest, LifeOfAnAuthorization) {
    const bool keyring = keyring_expected();
    const Credentials before = credentials("1//refresco-antiguo");
    fs::create_directories(config::TOKEN_FILE.parent_path());
    test_support::write_file(config::TOKEN_FILE, drive_service::serialize_credentials(before));

    ::testing::internal::CaptureStderr();
    const std::optional<Credentials> loaded = token_store::load(SCOPES);
    const std::string told = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(loaded->refresh_token, before.refresh_token);
    if (keyring) {
        EXPECT_EQ(told, "");
        EXPECT_FALSE(fs::exists(config::TOKEN_FILE)) << "the file moves into the keyring";
        EXPECT_EQ(keyring_entry(), drive_service::serialize_credentials(before));
    } else {
        EXPECT_EQ(told, "selloria: la autorizacion se guarda en el archivo " +
                            config::TOKEN_FILE.string() + ": no hay bus de sesion D-Bus\n");
        EXPECT_TRUE(fs::exists(config::TOKEN_FILE));
    }

    // Renewed on a worker thread, as the Drive client does during a run.
    const Credentials renewed = credentials("1//refresco-nuevo");
    std::thread([&renewed] { token_store::save(renewed); }).join();
    ::testing::internal::CaptureStderr();
    const std::optional<Credentials> reread = token_store::load(SCOPES);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << "the reason is told once";
    ASSERT_TRUE(reread.has_value());
    EXPECT_EQ(drive_service::serialize_credentials(*reread),
              drive_service::serialize_credentials(renewed));
    if (keyring) {
        EXPECT_FALSE(fs::exists(config::TOKEN_FILE));
        // The refresh token is in no file: not beside the program, not in the home folder
        // (the keyring's own file is encrypted).
        EXPECT_TRUE(files_holding(base_.path(), "1//refresco-nuevo").empty());
        EXPECT_TRUE(files_holding(std::getenv("HOME"), "1//refresco-nuevo").empty());
    } else {
        struct stat info {};
        ASSERT_EQ(::stat(config::TOKEN_FILE.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0600u);
    }

    token_store::forget();
    EXPECT_FALSE(fs::exists(config::TOKEN_FILE));
    if (keyring) {
        EXPECT_EQ(keyring_entry(), std::nullopt);
    }
    EXPECT_EQ(token_store::load(SCOPES), std::nullopt);
}

// A credentials folder on a full disk is named as such, never as a permissions problem, and the
// saved authorization stays as it was.
TEST_F(TokenStoreTest, AFullDiskIsNamedAsSuch) {
    if (keyring_expected())
        GTEST_SKIP() << "the keyring keeps the authorization: no file is written";
    const test_support::FullDisk disk;
    if (!disk.mounted())
        GTEST_SKIP() << disk.skip_reason();
    config::load(disk.path());
    fs::create_directories(config::TOKEN_FILE.parent_path());
    token_store::save(credentials("1//antes"));
    disk.fill();
    try {
        token_store::save(credentials("1//despues"));
        ADD_FAILURE() << "saved on a full disk";
    } catch (const config::DiskFullError& error) {
        const std::string text = error.what();
        EXPECT_NE(text.find("el disco esta lleno"), std::string::npos) << text;
        EXPECT_EQ(text.find("permisos"), std::string::npos) << text;
    }
    const std::optional<Credentials> kept = token_store::load(SCOPES);
    ASSERT_TRUE(kept.has_value());
    EXPECT_EQ(kept->refresh_token, "1//antes");
    config::load(base_.path());
}

// Saved credentials that cannot be understood are forgotten wherever they are kept.
TEST_F(TokenStoreTest, UnreadableCredentialsAreForgotten) {
    token_store::save(credentials("1//valido"));
    if (keyring_expected()) {
        auto* job = new QKeychain::WritePasswordJob(QStringLiteral("Selloria"));
        job->setBinaryData("{ esto no es json");
        ASSERT_TRUE(keyring_job(job).has_value());
    } else {
        test_support::write_file(config::TOKEN_FILE, "{ esto no es json");
    }
    EXPECT_EQ(token_store::load(SCOPES), std::nullopt);
    EXPECT_FALSE(fs::exists(config::TOKEN_FILE));
    if (keyring_expected()) {
        EXPECT_EQ(keyring_entry(), std::nullopt);
    }
}

// What the program does once its window is up: a token file moves into the keyring, or stays
// where there is none.
TEST_F(TokenStoreTest, FileMovesIntoTheKeyringOnceTheWindowIsUp) {
    const std::string text = drive_service::serialize_credentials(credentials("1//de-antes"));
    test_support::write_file(config::TOKEN_FILE, text);
    token_store::move_file_to_keyring();
    if (keyring_expected()) {
        EXPECT_FALSE(fs::exists(config::TOKEN_FILE));
        EXPECT_EQ(keyring_entry(), text);
    } else {
        EXPECT_EQ(test_support::read_file(config::TOKEN_FILE), text);
    }
    token_store::forget();
    token_store::move_file_to_keyring();  // nothing to move
    EXPECT_EQ(token_store::load(SCOPES), std::nullopt);
}

// Another secret (the seal's certificate password) kept like the authorization and beside it,
// never mixed with it: in the keyring when there is one, else in its owner-only file.
TEST_F(TokenStoreTest, OtherSecretsBesideTheAuthorization) {
    const bool keyring = keyring_expected();
    const fs::path file = config::TOKEN_FILE.parent_path() / "seal_password";
    token_store::save(credentials("1//refresco-del-token"));
    EXPECT_EQ(token_store::load_secret("seal", file), std::nullopt);

    token_store::save_secret("seal", "clave del p12", file);
    EXPECT_EQ(token_store::load_secret("seal", file), "clave del p12");
    EXPECT_EQ(token_store::load(SCOPES)->refresh_token, "1//refresco-del-token");
    if (keyring) {
        EXPECT_FALSE(fs::exists(file));
        EXPECT_TRUE(files_holding(base_.path(), "clave del p12").empty());
    } else {
        struct stat info {};
        ASSERT_EQ(::stat(file.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0600u);
    }

    token_store::forget_secret("seal", file);
    EXPECT_EQ(token_store::load_secret("seal", file), std::nullopt);
    EXPECT_FALSE(fs::exists(file));
    EXPECT_TRUE(token_store::load(SCOPES).has_value()) << "the authorization stays";
    token_store::forget();
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
