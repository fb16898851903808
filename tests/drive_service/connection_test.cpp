// Connections that last: the requests of a process share kept-alive connections whichever
// thread sends them, a connection can be opened ahead, and a connection the server closed is
// replaced without the caller seeing it.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "drive_fixture.h"
#include "drive_service/drive_client.h"
#include "drive_service/http_client.h"

namespace fs = std::filesystem;
using std::chrono::milliseconds;

namespace {

// Waits up to two seconds for the condition, as the network thread works on its own time.
bool eventually(const std::function<bool()>& condition) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::sleep_for(milliseconds(5));
    }
    return true;
}

class Connections : public DriveFixture {
  protected:
    Connections() {
        write_credentials();
        write_valid_token_file();
        pdf = folder.path() / "Informe.pdf";
        test_support::write_file(pdf, "%PDF-1.7 protegido\n%%EOF\n");
    }

    // One issued document, as a run sends it: an id, the create, the permission.
    void issue_one() {
        const std::string id = drive.reserve_file_id();
        drive.create_file(id, pdf, "Informe.pdf");
        drive.make_public(id);
    }

    std::size_t documents() const {
        std::size_t count = 0;
        for (const fake_google::DriveFile& file : google.files())
            count += file.mime_type == "application/pdf" ? 1 : 0;
        return count;
    }

    fs::path pdf;
};

}  // namespace

// The folder lookup, the ids and three documents, each sent from a thread that lives for one
// document only (as the window's runs do): one connection carries them all.
TEST_F(Connections, RequestsOfShortLivedThreadsShareOneConnection) {
    drive.authenticate();
    for (int document = 0; document < 3; ++document)
        std::thread([this] { issue_one(); }).join();

    EXPECT_EQ(documents(), 3u);
    EXPECT_EQ(google.connections(), 1);
}

// Opened ahead, the connection is the one the requests then use; warm_up also reserves the ids
// once connected, so a run asks for none.
TEST_F(Connections, WarmUpOpensTheConnectionAndReservesIdsAhead) {
    drive.warm_up();
    ASSERT_TRUE(eventually([&] { return google.connections() == 1; }));
    EXPECT_TRUE(google.requests().empty());

    drive.authenticate();
    EXPECT_TRUE(google.requests("/drive/v3/files/generateIds").empty());
    drive.warm_up();
    EXPECT_EQ(google.requests("/drive/v3/files/generateIds").size(), 1u);
    // Ids left: nothing more to reserve.
    drive.warm_up();
    google.clear_requests();
    issue_one();
    EXPECT_TRUE(google.requests("/drive/v3/files/generateIds").empty());
    EXPECT_EQ(google.connections(), 1);
}

// The faults of a kept-alive connection: each document still ends issued, once, and only a
// closed connection is replaced.
TEST_F(Connections, AClosedKeptAliveConnectionIsReplacedUnseen) {
    using Server = fake_google::FakeGoogleServer;
    const struct {
        const char* name;
        std::function<void(Server&)> fault;
        int new_connections;  // for the second document
    } cases[] = {
        // The server's keep-alive ran out while the program waited between documents.
        {"closed while idle",
         [](Server& server) {
             server.set_idle_timeout(milliseconds(1));
             std::this_thread::sleep_for(milliseconds(200));
             // The new connection stays for the whole document.
             server.set_idle_timeout(milliseconds(0));
         },
         1},
        // The request met a connection the server had just closed: nothing of it took effect.
        {"closed as the create arrived",
         [](Server& server) { server.drop_next("/upload/drive/v3/files"); }, 1},
        {"closed as the permission arrived",
         [](Server& server) { server.drop_next("/drive/v3/files/*"); }, 1},
        // The create took effect and only its answer was lost: the resend meets 409.
        {"answer to the create lost",
         [](Server& server) { server.cut_next("/upload/drive/v3/files"); }, 1},
        // Refusals are answers: the connection stays.
        {"503 with Retry-After",
         [](Server& server) { server.rate_limit_next("/upload/drive/v3/files", 503, "", 1, "0"); },
         0},
        {"429", [](Server& server) { server.fail_next("/upload/drive/v3/files", 429); }, 0},
    };
    drive_service::set_retry_policy({5, milliseconds(1), milliseconds(1), std::chrono::seconds(5)});
    for (const auto& [name, fault, new_connections] : cases) {
        SCOPED_TRACE(name);
        // A server of its own, so that the connections counted are the case's.
        Server server;
        test_support::write_file(config::CREDENTIALS_FILE, server.credentials_json());
        test_support::write_file(
            config::TOKEN_FILE,
            server.token_file_json(server.issue_access_token(), server.issue_refresh_token(),
                                   std::chrono::system_clock::now() + std::chrono::hours(1)));
        drive_service::DriveService service(server.base_url());
        service.set_request_timeout(std::chrono::seconds(10));
        const auto issue = [&] {
            const std::string id = service.reserve_file_id();
            service.create_file(id, pdf, "Informe.pdf");
            service.make_public(id);
            return id;
        };
        service.authenticate();
        issue();
        ASSERT_EQ(server.connections(), 1);

        fault(server);
        std::string id;
        EXPECT_NO_THROW(id = issue());
        EXPECT_EQ(server.connections(), 1 + new_connections);
        std::size_t documents = 0;
        for (const fake_google::DriveFile& file : server.files())
            documents += file.mime_type == "application/pdf" ? 1 : 0;
        EXPECT_EQ(documents, 2u);
        const auto file = server.file(id);
        ASSERT_TRUE(file);
        EXPECT_EQ(file->permissions.size(), 1u);
    }
    drive_service::set_retry_policy({});
}

// A revoked authorization on a kept-alive connection is still the end of the authorization.
TEST_F(Connections, ARevokedAuthorizationIsLostOverAKeptAliveConnection) {
    drive.authenticate();
    issue_one();
    google.expire_access_tokens();
    google.revoke_refresh_tokens();
    EXPECT_THROW(issue_one(), drive_service::AuthorizationLostError);
    EXPECT_EQ(google.connections(), 1);
}

// An answer whose body breaks off after the headers is no answer: its part of a body is never
// read as Drive's, and the next request goes through.
TEST_F(Connections, AnAnswerCutShortIsANetworkError) {
    drive.authenticate();
    const std::string id = drive.reserve_file_id();
    drive.create_file(id, pdf, "Informe.pdf");
    google.truncate_next("/drive/v3/files/" + id);
    EXPECT_THROW(drive.download_file(id), drive_service::DriveUnreachableError);
    google.truncate_next("/drive/v3/files/" + id + "/permissions");
    EXPECT_THROW(drive.list_permissions(id), drive_service::DriveUnreachableError);
    EXPECT_EQ(drive.download_file(id), test_support::read_file(pdf));
}

// Once the followed cancel flag is set, a request that hangs and a wait between retries both
// end within the grace period instead of their full time.
TEST_F(Connections, TheCancelFlagEndsNetworkWaits) {
    drive.authenticate();
    std::atomic<bool> flag{false};
    drive_service::follow_cancel_flag(&flag);
    drive_service::set_retry_policy(
        {5, std::chrono::seconds(20), std::chrono::seconds(20), std::chrono::seconds(60)});
    const struct {
        const char* name;
        std::function<void()> fault;
        const char* detail;
    } cases[] = {
        {"hanging request",
         [&] { google.delay_next("/drive/v3/files/generateIds", std::chrono::seconds(30)); },
         "se interrumpio la espera"},
        {"waiting to retry", [&] { google.fail_next("/drive/v3/files/generateIds", 503, 5); },
         "HTTP 503"},
    };
    for (const auto& [name, fault, detail] : cases) {
        SCOPED_TRACE(name);
        flag = false;
        fault();
        std::thread press([&] {
            std::this_thread::sleep_for(milliseconds(300));
            flag = true;
        });
        const auto start = std::chrono::steady_clock::now();
        const std::string text = failure([&] { drive.reserve_file_id(); });
        const auto took = std::chrono::steady_clock::now() - start;
        press.join();
        EXPECT_NE(text.find(detail), std::string::npos) << text;
        EXPECT_LT(took, std::chrono::seconds(5));
        google.clear_faults();
    }
    drive_service::follow_cancel_flag(nullptr);
    drive_service::set_retry_policy({});
}

// Above 5 MB the create goes through Drive's resumable upload; when the connection breaks in
// the middle of the content, the upload goes on from the bytes Drive confirms, not from the
// start, and the file is stored once, whole.
TEST_F(Connections, LargeUploadsResumeFromWhatDriveConfirms) {
    drive.authenticate();
    std::string content = "%PDF-1.7\n";
    for (int i = 0; content.size() < 6 * 1024 * 1024; ++i)
        content += "linea " + std::to_string(i) + "\n";
    const fs::path large = folder.path() / "Grande.pdf";
    test_support::write_file(large, content);
    fake_google::Fault broken;
    broken.kind = fake_google::Fault::Kind::partial;
    broken.method = "PUT";
    broken.path = "/upload/drive/v3/files";
    broken.count = 3;  // the network stack's own resends meet the break too
    google.add_fault(broken);

    const std::string id = drive.reserve_file_id();
    drive.create_file(id, large, "Grande.pdf");
    const auto file = google.file(id);
    ASSERT_TRUE(file);
    EXPECT_EQ(file->content, content);
    EXPECT_EQ(documents(), 1u);
    EXPECT_TRUE(google.requests("/upload/drive/v3/files").front().query_value("uploadType") ==
                "resumable");

    const std::string total = std::to_string(content.size());
    std::vector<fake_google::RecordedRequest> puts;
    for (const auto& request : google.requests("/upload/drive/v3/files"))
        if (request.method == "PUT")
            puts.push_back(request);
    const auto question = std::find_if(puts.begin(), puts.end(), [&](const auto& request) {
        return request.header("content-range") == "bytes */" + total;
    });
    ASSERT_NE(question, puts.end());
    ASSERT_NE(question + 1, puts.end());
    const std::string resumed = (question + 1)->header("content-range");
    EXPECT_EQ(resumed.rfind("bytes 0-", 0), std::string::npos) << resumed;
    EXPECT_EQ((question + 1)->body, content.substr(content.size() - (question + 1)->body.size()));

    // A small document still goes in one multipart request.
    google.clear_requests();
    issue_one();
    EXPECT_EQ(google.requests("/upload/drive/v3/files").size(), 1u);
    EXPECT_EQ(google.requests("/upload/drive/v3/files").front().query_value("uploadType"),
              "multipart");
}
