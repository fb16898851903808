// authenticate against the fake Google server: every state of the token file, the browser flow
// and the application folder.
#include <sys/stat.h>

#include <QUrl>
#include <QUrlQuery>

#include "drive_fixture.h"
#include "drive_service/drive_client.h"
#include "drive_service/wire_format.h"

namespace {

namespace fs = std::filesystem;
using drive_service::AuthorizationError;
using drive_service::MissingCredentialsError;

// Fixed head of the AuthorizationError texts; the tests append the cause and compare the whole
// message.
const std::string AUTHORIZATION_LINES =
    "No se pudo completar la autorizacion.\n"
    "Verifique que su cuenta esta agregada como\n"
    "usuario de prueba en Google Cloud Console.\n"
    "\n"
    "Error: ";

// Decodes percent escapes, so the tests can compare plain text. A key that is absent gives an
// empty string.
std::string query_value(const std::string& url, const char* key) {
    return QUrlQuery(QUrl(QString::fromStdString(url)))
        .queryItemValue(key, QUrl::FullyDecoded)
        .toStdString();
}

// Adds to the drive fixture the ways these tests look at an outcome: the text of an expected
// failure, the token file restored by the service's own parser, and the permission bits of a file.
class Authenticate : public DriveFixture {
  protected:
    // Runs authenticate expecting a failure of type Error; returns its text.
    template <typename Error>
    std::string failure() {
        // The handler for Error must come first, as the general one would also match it. It
        // accepts derived types too, so tests that ask for std::runtime_error compare the message
        // as well to tell failures apart. A wrong outcome is recorded and gives an empty text, and
        // the test goes on.
        try {
            drive.authenticate();
        } catch (const Error& error) {
            expect_no_secret(error.what());
            return error.what();
        } catch (const std::exception& error) {
            ADD_FAILURE() << "other error: " << error.what();
            return {};
        }
        ADD_FAILURE() << "authenticate succeeded";
        return {};
    }

    // Throws when the file does not restore, because the ASSERT macros cannot be used in a
    // function that returns a value; the exception fails the calling test.
    drive_service::Credentials token_file_credentials() {
        const auto credentials = drive_service::parse_token_file(
            test_support::read_file(config::TOKEN_FILE), config::SCOPES);
        if (!credentials)
            throw std::runtime_error("token file does not restore");
        return *credentials;
    }

    static unsigned mode(const fs::path& path) {
        struct stat status {};
        ::stat(path.c_str(), &status);
        return status.st_mode & 0777;
    }
};

TEST_F(Authenticate, FirstConnectionRunsTheBrowserFlowAndCreatesTheFolder) {
    write_credentials();
    EXPECT_TRUE(drive.authenticate());

    // The authorization page: loopback redirect, PKCE, state, offline access, the one scope.
    ASSERT_EQ(opened_urls.size(), 1u);
    const std::string& url = opened_urls[0];
    // A search that starts at position 0 can match only there, so the result 0 means the URL
    // begins with this prefix.
    EXPECT_EQ(url.rfind(google.auth_uri() + "?", 0), 0u) << url;
    EXPECT_EQ(query_value(url, "client_id"), google.client_id());
    EXPECT_EQ(query_value(url, "response_type"), "code");
    EXPECT_EQ(query_value(url, "scope"), "https://www.googleapis.com/auth/drive.file");
    EXPECT_EQ(query_value(url, "code_challenge_method"), "S256");
    EXPECT_EQ(query_value(url, "access_type"), "offline");
    EXPECT_GE(query_value(url, "state").size(), 32u);
    const QUrl redirect(QString::fromStdString(query_value(url, "redirect_uri")));
    EXPECT_EQ(redirect.scheme(), "http");
    EXPECT_EQ(redirect.host(), "127.0.0.1");
    // QUrl gives -1 when a URL names no port, so the redirect has to carry one.
    EXPECT_GT(redirect.port(), 0);

    // The fake checked the verifier against the challenge before answering.
    const auto token_requests = google.requests("/token");
    ASSERT_EQ(token_requests.size(), 1u);
    EXPECT_NE(token_requests[0].body.find("grant_type=authorization_code"), std::string::npos);
    EXPECT_NE(token_requests[0].body.find("code_verifier="), std::string::npos);

    // The page the listener returned when the redirect reached it.
    const auto visit = google.last_visit();
    ASSERT_TRUE(visit);
    EXPECT_EQ(visit->status, 200);
    EXPECT_NE(visit->body.find("Autorizacion completada"), std::string::npos);

    // The token file: owner-only, restorable, with the refresh token.
    ASSERT_TRUE(fs::exists(config::TOKEN_FILE));
    EXPECT_EQ(mode(config::TOKEN_FILE), 0600u);
    const auto credentials = token_file_credentials();
    EXPECT_TRUE(credentials.valid());
    EXPECT_TRUE(credentials.refresh_token);
    EXPECT_EQ(credentials.token_uri, google.token_uri());
    EXPECT_EQ(credentials.client_id, google.client_id());

    // No folder existed: one is created at the top of the drive.
    const auto files = google.files();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].name, "Selloria");
    EXPECT_EQ(files[0].mime_type, "application/vnd.google-apps.folder");
    EXPECT_TRUE(files[0].parents.empty());
    EXPECT_EQ(drive.folder_id, files[0].id);
    ASSERT_TRUE(drive.service);

    // The lookup that found nothing comes first, then the creation, which asks back just the id
    // that ends up in folder_id.
    const auto creates = google.requests("/drive/v3/files");
    ASSERT_EQ(creates.size(), 2u);
    EXPECT_EQ(creates[1].method, "POST");
    EXPECT_EQ(creates[1].query_value("fields"), "id");
    EXPECT_EQ(creates[1].body,
              R"({"name":"Selloria","mimeType":"application/vnd.google-apps.folder"})");
}

TEST_F(Authenticate, ValidTokenFileIsUsedAsItIs) {
    const std::string folder_id = add_app_folder();
    const std::string before = write_valid_token_file();

    drive.authenticate();

    EXPECT_TRUE(opened_urls.empty());
    EXPECT_TRUE(google.requests("/token").empty());
    // The whole text is compared, so even a rewrite with the same values in another layout would
    // fail.
    EXPECT_EQ(test_support::read_file(config::TOKEN_FILE), before);
    const auto requests = google.requests();
    // Counted over all paths: the folder lookup is the sole request that a good token file causes.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].path, "/drive/v3/files");
    EXPECT_EQ(requests[0].query_value("q"),
              "name='Selloria' and mimeType='application/vnd.google-apps.folder' and "
              "trashed=false");
    EXPECT_EQ(requests[0].query_value("spaces"), "drive");
    EXPECT_EQ(requests[0].query_value("fields"), "files(id, name)");
    EXPECT_EQ(requests[0].query.size(), 3u);
    EXPECT_EQ(drive.folder_id, folder_id);
}

// No credentials.json is written here, so the renewal has to work from the client data inside the
// token file.
TEST_F(Authenticate, ExpiredTokenIsRefreshedAndTheFileRewritten) {
    add_app_folder();
    const std::string before = write_expired_token_file();

    drive.authenticate();

    EXPECT_TRUE(opened_urls.empty());
    const auto token_requests = google.requests("/token");
    ASSERT_EQ(token_requests.size(), 1u);
    EXPECT_NE(token_requests[0].body.find("grant_type=refresh_token"), std::string::npos);
    const std::string after = test_support::read_file(config::TOKEN_FILE);
    EXPECT_NE(after, before);
    EXPECT_EQ(mode(config::TOKEN_FILE), 0600u);
    const auto credentials = token_file_credentials();
    EXPECT_TRUE(credentials.valid());
    // The refresh token has to survive the rewrite; without it the next expiry would lead back to
    // the browser.
    EXPECT_EQ(credentials.refresh_token,
              drive_service::parse_token_file(before, config::SCOPES)->refresh_token);
    EXPECT_EQ(google.requests("/drive/v3/files").size(), 1u);
}

TEST_F(Authenticate, RefusedRefreshDeletesTheFileAndFallsBackToTheBrowser) {
    write_credentials();
    const std::string before = write_expired_token_file();
    // From here the server itself refuses the renewal. That is a final answer, unlike the
    // connection troubles tested further down, so the saved file is given up.
    google.revoke_refresh_tokens();

    drive.authenticate();

    EXPECT_EQ(opened_urls.size(), 1u);
    ASSERT_TRUE(fs::exists(config::TOKEN_FILE));
    EXPECT_NE(test_support::read_file(config::TOKEN_FILE), before);
    EXPECT_TRUE(token_file_credentials().valid());
}

// The same refusal with no credentials.json: the file is deleted before the client secrets are
// looked for, so it is gone although the call fails.
TEST_F(Authenticate, RefusedRefreshWithoutClientSecretsLeavesNoTokenFile) {
    write_expired_token_file();
    google.revoke_refresh_tokens();

    failure<MissingCredentialsError>();

    EXPECT_FALSE(fs::exists(config::TOKEN_FILE));
    EXPECT_TRUE(opened_urls.empty());
}

// Google out of reach while renewing: the refresh token may still be good, so the file stays.
TEST_F(Authenticate, UnreachableRefreshKeepsTheFileAndReportsTheConnection) {
    const struct {
        const char* name;
        std::function<void(fake_google::FakeGoogleServer&)> fault;
        const char* says;
    } cases[] = {
        {"server error", [](auto& g) { g.fail_next("/token", 503); }, "HTTP 503"},
        {"internal error", [](auto& g) { g.fail_next("/token", 500); }, "HTTP 500"},
        {"dropped", [](auto& g) { g.drop_next("/token", 5); }, "cerro la conexion"},
        {"time-out", [](auto& g) { g.delay_next("/token", std::chrono::milliseconds(1500)); },
         "sin respuesta"},
    };
    // With the client secrets in place a fall back to the browser would be possible, so the empty
    // opened_urls below shows that the call really stops at the connection error.
    write_credentials();
    // Well under the 1500 ms delay of the last case, which therefore ends by time-out and not with
    // a late answer.
    drive.set_request_timeout(std::chrono::milliseconds(300));
    for (const auto& [name, fault, says] : cases) {
        SCOPED_TRACE(name);
        const std::string before = write_expired_token_file();
        // Removes what the case before may have left, so that one fault alone decides the outcome.
        google.clear_faults();
        fault(google);
        const std::string message = failure<std::runtime_error>();
        EXPECT_EQ(
            message.rfind("No se pudo renovar la autorizacion guardada de Google Drive. Revise "
                          "la conexion a internet y vuelva a intentarlo. Detalle: ",
                          0),
            0u)
            << message;
        // The head of the message is the same for each fault; the detail after it has to name the
        // cause at hand.
        EXPECT_NE(message.find(says), std::string::npos) << message;
        EXPECT_EQ(test_support::read_file(config::TOKEN_FILE), before);
        EXPECT_TRUE(opened_urls.empty());
        EXPECT_FALSE(drive.service);
    }
}

TEST_F(Authenticate, UnrestorableTokenFileIsDeleted) {
    // In order: text that is no JSON, a record without client id and secret, a generated file
    // whose first character is swapped for a bracket so that it no longer parses, and an expiry
    // that is not a time.
    const std::string unusable[] = {
        "not json at all",
        R"({"token": "t", "refresh_token": "r"})",
        google.token_file_json("t", "r", std::nullopt).replace(0, 1, "["),
        R"({"client_id": "i", "client_secret": "s", "refresh_token": "r",
            "expiry": "soon"})",
    };
    for (const std::string& text : unusable) {
        SCOPED_TRACE(text);
        test_support::write_file(config::TOKEN_FILE, text);
        // The error about missing credentials shows that the call went past the bad token file to
        // the browser step, which cannot start without the client secrets.
        failure<MissingCredentialsError>();
        EXPECT_FALSE(fs::exists(config::TOKEN_FILE));
        EXPECT_TRUE(opened_urls.empty());
    }

    // With the client-secrets file in place the browser flow follows.
    write_credentials();
    test_support::write_file(config::TOKEN_FILE, "not json at all");
    drive.authenticate();
    EXPECT_EQ(opened_urls.size(), 1u);
    EXPECT_TRUE(token_file_credentials().valid());
}

TEST_F(Authenticate, TokenFileThatCannotBeDeletedStopsWithThatError) {
    // A folder with something in it cannot be removed like a file. Unlike permission bits, this
    // also holds when the tests run as root.
    fs::create_directories(config::TOKEN_FILE / "inside");
    const std::string message = failure<std::runtime_error>();
    EXPECT_NE(message.find("No se pudo eliminar el archivo de autorizacion"), std::string::npos);
    EXPECT_NE(message.find(config::TOKEN_FILE.string()), std::string::npos);
}

// Neither valid nor expired (no access token, no expiry): written back as loaded, and the
// client renews the token itself on its first request.
TEST_F(Authenticate, CredentialsNeitherValidNorExpiredAreKeptAndRenewedByTheClient) {
    add_app_folder();
    const std::string refresh_token = google.issue_refresh_token();
    test_support::write_file(config::TOKEN_FILE,
                             google.token_file_json(std::nullopt, refresh_token, std::nullopt));

    drive.authenticate();

    EXPECT_TRUE(opened_urls.empty());
    // The file still has neither token nor expiry although one renewal was made, so the client's
    // new access token was not written to it.
    const auto written = token_file_credentials();
    EXPECT_FALSE(written.token);
    EXPECT_FALSE(written.expiry);
    EXPECT_EQ(written.refresh_token, refresh_token);
    EXPECT_EQ(google.requests("/token").size(), 1u);  // the client's own renewal
    EXPECT_TRUE(drive.folder_id);
}

// A token file that Google refuses only when it is first used (the folder lookup meets 401 and
// no renewal helps) is deleted and the same press goes on to the browser.
TEST_F(Authenticate, TokenFileRefusedAtTheFirstRequestLeadsToTheBrowserAtOnce) {
    // renewals is the number of refresh requests made before the file is given up: one where there
    // is a refresh token that Google refuses, none where there is no refresh token to send.
    const struct {
        const char* name;
        std::function<std::string()> token_file;
        std::size_t renewals;
    } cases[] = {
        {"access revoked while the saved token looks valid",
         [&] {
             const std::string text = write_valid_token_file();
             google.revoke_refresh_tokens();
             return text;
         },
         1},
        {"expired, without a refresh token",
         [&] {
             const std::string text =
                 google.token_file_json(google.issue_access_token(), std::nullopt,
                                        std::chrono::system_clock::now() - std::chrono::minutes(5));
             test_support::write_file(config::TOKEN_FILE, text);
             return text;
         },
         0},
    };
    add_app_folder();
    // Each case goes through the same token file twice: first without credentials.json, to see the
    // file deleted, then with it, to see a single call get as far as the browser.
    for (const auto& [name, token_file, renewals] : cases) {
        SCOPED_TRACE(name);
        opened_urls.clear();
        google.clear_requests();
        // The case before leaves this file behind, and the first half needs it absent. Removing a
        // file that does not exist is no error.
        fs::remove(config::CREDENTIALS_FILE);
        const std::string before = token_file();
        // Must follow token_file(), so that the access token just put in the file is among those
        // refused.
        google.expire_access_tokens();

        // Without the client-secrets file the browser cannot follow; the refused file is gone.
        failure<MissingCredentialsError>();
        EXPECT_FALSE(fs::exists(config::TOKEN_FILE));

        test_support::write_file(config::TOKEN_FILE, before);
        write_credentials();
        // Forgets the first half, so that the count below covers the second call alone: 1 + 1
        // requests in the first case, 0 + 1 in the second.
        google.clear_requests();
        drive.authenticate();
        EXPECT_EQ(opened_urls.size(), 1u);
        EXPECT_EQ(count("POST", "/token"), renewals + 1);  // the renewals, then the exchange
        ASSERT_TRUE(drive.folder_id);
        const auto written = token_file_credentials();
        EXPECT_TRUE(written.valid());
        EXPECT_TRUE(written.refresh_token);
    }
}

TEST_F(Authenticate, MissingClientSecretsMessage) {
    const std::string message = failure<MissingCredentialsError>();
    // Compared as a whole, with the path built from the temporary folder, so the message has to
    // give the full place where the file belongs.
    EXPECT_EQ(message,
              "No se encontro el archivo de credenciales.\n"
              "Debe colocar 'credentials.json' en:\n" +
                  (folder.path() / "credentials" / "credentials.json").string() +
                  "\n"
                  "\n"
                  "Consulte la guia de configuracion.");
    EXPECT_TRUE(opened_urls.empty());
    EXPECT_FALSE(fs::exists(config::TOKEN_FILE));

    // Once the file is in place the next press proceeds.
    write_credentials();
    // The same drive object is used again: the failed attempt must leave nothing in it that blocks
    // the next one.
    drive.authenticate();
    EXPECT_TRUE(drive.folder_id);
}

TEST_F(Authenticate, UnusableClientSecretsEndWithTheirOwnError) {
    // Well-formed JSON with the expected section but just one field, so the failure comes from the
    // content and must not be reported as a missing file.
    test_support::write_file(config::CREDENTIALS_FILE, R"({"installed": {"client_id": "x"}})");
    const std::string message = failure<std::runtime_error>();
    EXPECT_EQ(message.rfind("No se pudo usar el archivo de credenciales: no es un registro", 0), 0u)
        << message;
    EXPECT_TRUE(opened_urls.empty());
}

TEST_F(Authenticate, FailedBrowserFlowsEndInAuthorizationError) {
    // exchanges tells whether a code is sent to /token. A refusal or a state that does not match
    // ends the flow before that, while the last two cases fail in the exchange itself.
    const struct {
        const char* name;
        std::function<void()> arrange;
        const char* cause;
        bool exchanges;
    } cases[] = {
        {"refusal", [&] { google.set_consent(false); },
         "el acceso no fue autorizado (access_denied)", false},
        {"wrong state", [&] { google.set_state_override("forged-state"); },
         "la respuesta del navegador no corresponde a esta solicitud (state)", false},
        {"failed exchange", [&] { google.fail_next("/token", 400); },
         "Google rechazo el canje del codigo de autorizacion (HTTP 400)", true},
        {"exchange unreachable", [&] { google.drop_next("/token", 5); },
         "no se pudo canjear el codigo de autorizacion. No se pudo comunicar con 127.0.0.1: el "
         "servidor cerro la conexion antes de responder",
         true},
    };
    write_credentials();
    for (const auto& [name, arrange, cause, exchanges] : cases) {
        SCOPED_TRACE(name);
        // Consent, state, faults and the request log outlive a case, so they are set back before
        // arrange() runs. Otherwise the refusal of the first case would carry over to the ones
        // after it.
        google.set_consent(true);
        google.set_state_override(std::nullopt);
        google.clear_faults();
        google.clear_requests();
        arrange();
        EXPECT_EQ(failure<AuthorizationError>(), AUTHORIZATION_LINES + cause);
        EXPECT_FALSE(fs::exists(config::TOKEN_FILE));
        EXPECT_FALSE(drive.service);
        EXPECT_EQ(google.requests("/token").empty(), !exchanges);
    }
}

TEST_F(Authenticate, NoRedirectWithinTheTimeLimit) {
    write_credentials();
    // Records the URL without visiting it, so no redirect reaches the listener and the wait runs
    // to its limit.
    drive.set_browser_opener([this](const std::string& url) { opened_urls.push_back(url); });
    // 2000 ms appears in the message as 2 segundos.
    drive.set_authorization_timeout(std::chrono::milliseconds(2000));

    EXPECT_EQ(failure<AuthorizationError>(),
              AUTHORIZATION_LINES + "no se recibio la respuesta del navegador en 2 segundos");
    EXPECT_EQ(opened_urls.size(), 1u);
    EXPECT_FALSE(fs::exists(config::TOKEN_FILE));
    EXPECT_TRUE(google.requests("/token").empty());
}

TEST_F(Authenticate, BrowserThatCannotOpenEndsInAuthorizationError) {
    write_credentials();
    // The text thrown by the opener does not reach the message; a fixed cause takes its place.
    drive.set_browser_opener([](const std::string&) { throw std::runtime_error("no browser"); });
    EXPECT_EQ(failure<AuthorizationError>(), AUTHORIZATION_LINES + "no se pudo abrir el navegador");
}

// The listener's page escapes what it echoes.
TEST_F(Authenticate, ListenerPageEscapesWhatItEchoes) {
    write_credentials();
    // Plays the browser: takes the redirect address and the right state from the URL, and answers
    // with an error where a code would be. With another state the flow would end in the state
    // error tested above.
    drive.set_browser_opener([this](const std::string& url) {
        const std::string redirect = query_value(url, "redirect_uri");
        google.visit(redirect + "?state=" + query_value(url, "state") +
                     "&error=%3Cscript%3Ealert(1)%3C%2Fscript%3E");
    });
    const std::string message = failure<AuthorizationError>();
    // The echoed value is treated in two ways. The exception text drops the angle brackets,
    // parentheses and slash, which leaves scriptalert1script, while the page keeps them and writes
    // the angle brackets as entities.
    EXPECT_EQ(message, AUTHORIZATION_LINES + "el acceso no fue autorizado (scriptalert1script)");
    const auto visit = google.last_visit();
    ASSERT_TRUE(visit);
    EXPECT_EQ(visit->body.find("<script>"), std::string::npos) << visit->body;
    EXPECT_NE(visit->body.find("&lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos)
        << visit->body;
}

TEST_F(Authenticate, FolderOnlyInTheTrashIsNotFound) {
    // The name and type of this folder match; being in the trash is what must keep the lookup from
    // taking it. The drive then holds two folders, the old one and the one created by the single
    // POST.
    const std::string trashed = add_app_folder(/*trashed=*/true);
    write_valid_token_file();
    drive.authenticate();
    ASSERT_TRUE(drive.folder_id);
    EXPECT_NE(*drive.folder_id, trashed);
    EXPECT_EQ(google.files().size(), 2u);
    EXPECT_EQ(count("POST", "/drive/v3/files"), 1u);
}

// Duplicates are left as they are: the lookup takes the first, and nothing is created or deleted.
TEST_F(Authenticate, OfTwoFoldersTheFirstListedIsUsed) {
    const std::string first = add_app_folder();
    add_app_folder();
    write_valid_token_file();
    drive.authenticate();
    EXPECT_EQ(drive.folder_id, first);
    EXPECT_EQ(google.files().size(), 2u);
    EXPECT_EQ(count("POST", "/drive/v3/files"), 0u);
}

// The token file is written before the folder lookup: a failed lookup costs no second visit to
// the browser.
TEST_F(Authenticate, FailedFolderLookupKeepsTheNewTokenFile) {
    write_credentials();
    // Hits the lookup, the first request to this path; the code exchange before it goes to /token
    // and succeeds.
    google.fail_next("/drive/v3/files", 500);

    const std::string message = failure<std::runtime_error>();
    EXPECT_EQ(message,
              "No se pudo buscar la carpeta Selloria en Google Drive. Google Drive no responde "
              "bien en este momento; vuelva a intentarlo en unos minutos. Detalle: HTTP 500, "
              "backendError.");
    EXPECT_TRUE(fs::exists(config::TOKEN_FILE));
    // The client is already set and just the folder is unknown, so the next call can start from
    // the saved token file and repeat the lookup.
    EXPECT_TRUE(drive.service);
    EXPECT_FALSE(drive.folder_id);

    drive.authenticate();
    EXPECT_EQ(opened_urls.size(), 1u);
    EXPECT_TRUE(drive.folder_id);
}

TEST_F(Authenticate, FailedFolderCreationReachesTheCaller) {
    write_valid_token_file();
    fake_google::Fault fault;
    // Lookup and creation share this path, so the fault is limited to POST. Without the method the
    // GET would fail first, and the message would be the one about searching for the folder.
    fault.method = "POST";
    fault.path = "/drive/v3/files";
    fault.status = 403;
    google.add_fault(fault);
    const std::string message = failure<std::runtime_error>();
    EXPECT_EQ(message,
              "No se pudo crear la carpeta Selloria en Google Drive. Compruebe que la cuenta "
              "conectada puede usar Google Drive y vuelva a intentarlo. Detalle: HTTP 403, "
              "insufficientPermissions.");
}

}  // namespace
