// Drive through a real HTTP/2 front (nghttpx, TLS) as Google's front ends behave: connections
// limited to a few requests, drained and restarted, closed when idle, and connections that go
// silent. Every document must reach Drive exactly once, without waiting out a time limit.
#include <gtest/gtest.h>

#include <QSslConfiguration>
#include <atomic>
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "drive_service/drive_client.h"
#include "drive_service/drive_service.h"
#include "drive_service/http_client.h"
#include "fake_google_server.h"
#include "http2_front.h"
#include "test_support.h"

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;

namespace {

class ThroughAFront : public ::testing::Test {
  protected:
    void SetUp() override {
        const std::string reason = test_support::Http2Front::unavailable_reason();
        if (!reason.empty())
            GTEST_SKIP() << "no HTTP/2 front: " << reason;
        config::load(folder.path());
        fs::create_directories(folder.path() / "credentials");
        fresh_server();
        pdf = folder.path() / "Informe.pdf";
        test_support::write_file(pdf, "%PDF-1.7 protegido\n" + std::string(20000, 'x') + "\n");
        saved_tls = QSslConfiguration::defaultConfiguration();
        // A hang must show as a failure here, not be rescued by a resend after a silence.
        drive_service::set_silence_limit(seconds(60));
    }

    void TearDown() override {
        QSslConfiguration::setDefaultConfiguration(saved_tls);
        drive_service::set_silence_limit(drive_service::DEFAULT_SILENCE_LIMIT);
        drive_service::set_silence_notice({});
    }

    // A Google of its own for the next case, with the program's authorization for it.
    void fresh_server() {
        google = std::make_unique<fake_google::FakeGoogleServer>();
        test_support::write_file(config::CREDENTIALS_FILE, google->credentials_json());
        test_support::write_file(
            config::TOKEN_FILE,
            google->token_file_json(google->issue_access_token(), google->issue_refresh_token(),
                                    std::chrono::system_clock::now() + std::chrono::hours(1)));
    }

    // A connected service through the front at url, trusting the front's authority.
    std::unique_ptr<drive_service::DriveService> connect(const test_support::Http2Front& front,
                                                         const std::string& url) {
        QSslConfiguration trusted = saved_tls;
        trusted.addCaCertificates(QString::fromStdString(front.authority_file().string()));
        QSslConfiguration::setDefaultConfiguration(trusted);
        auto service = std::make_unique<drive_service::DriveService>(url);
        service->set_request_timeout(seconds(8));
        service->authenticate();
        return service;
    }

    // count documents issued as a run does, from `threads` threads at once; the ids.
    std::vector<std::string> issue(drive_service::DriveService& service, int count,
                                   int threads = 1) {
        std::vector<std::string> ids(count);
        std::atomic<int> next{0};
        std::vector<std::thread> workers;
        for (int t = 0; t < threads; ++t) {
            workers.emplace_back([&] {
                for (int i = next++; i < count; i = next++) {
                    try {
                        const std::string id = service.reserve_file_id();
                        service.create_file(id, pdf, "Informe_" + std::to_string(i) + ".pdf");
                        service.make_public(id);
                        ids[i] = id;
                    } catch (const std::exception& error) {
                        ADD_FAILURE() << "document " << i << ": " << error.what();
                    }
                }
            });
        }
        for (std::thread& worker : workers)
            worker.join();
        return ids;
    }

    // Every document of those names is in Drive once, with its content and one permission.
    void expect_each_once(int count) {
        std::multiset<std::string> names;
        for (const fake_google::DriveFile& file : google->files()) {
            if (file.mime_type != "application/pdf")
                continue;
            names.insert(file.name);
            EXPECT_EQ(file.content, test_support::read_file(pdf)) << file.name;
            EXPECT_EQ(file.permissions.size(), 1u) << file.name;
        }
        EXPECT_EQ(names.size(), std::size_t(count));
        for (int i = 0; i < count; ++i)
            EXPECT_EQ(names.count("Informe_" + std::to_string(i) + ".pdf"), 1u) << i;
    }

    test_support::TemporaryDirectory folder;
    std::unique_ptr<fake_google::FakeGoogleServer> google;
    fs::path pdf;
    QSslConfiguration saved_tls;
};

}  // namespace

// A connection allows three requests, then the front sends GOAWAY (HTTP/2) or closes it
// (HTTP/1.1): the next request goes on a new connection at once, from one thread or three.
TEST_F(ThroughAFront, ConnectionsLimitedToThreeRequests) {
    for (const int threads : {1, 3}) {
        SCOPED_TRACE(threads);
        fresh_server();
        test_support::Http2Front front(google->base_url(), {.max_requests = 3});
        auto service = connect(front, front.url());
        issue(*service, 9, threads);
        expect_each_once(9);
    }
}

// The front drains its connections and a new one takes its place, three times during a run.
TEST_F(ThroughAFront, FrontRestartedDuringARun) {
    test_support::Http2Front front(google->base_url());
    auto service = connect(front, front.url());
    std::thread run([&] { issue(*service, 12, 2); });
    for (int restart = 0; restart < 3; ++restart) {
        std::this_thread::sleep_for(milliseconds(150));
        front.restart();
    }
    run.join();
    expect_each_once(12);
}

// The front closes connections idle for a moment, between documents and between requests.
TEST_F(ThroughAFront, IdleConnectionsClosedByTheFront) {
    test_support::Http2Front front(google->base_url(), {.keep_alive = milliseconds(200)});
    auto service = connect(front, front.url());
    for (int i = 0; i < 3; ++i) {
        std::this_thread::sleep_for(milliseconds(400));
        const std::string id = service->reserve_file_id();
        std::this_thread::sleep_for(milliseconds(400));
        service->create_file(id, pdf, "Informe_" + std::to_string(i) + ".pdf");
        std::this_thread::sleep_for(milliseconds(400));
        service->make_public(id);
    }
    expect_each_once(3);
}

// The open connections turn into black holes (a NAT that forgot them), once between documents
// and once with a create under way whose answer is lost: each request that waits on them is
// sent again on a new connection after a short silence, the user is told, and the create sent
// twice is stored once.
TEST_F(ThroughAFront, SilentConnectionsAreAbandoned) {
    test_support::Http2Front front(google->base_url());
    test_support::BlackHoleRelay relay(front.port());
    drive_service::set_silence_limit(milliseconds(700));
    std::atomic<int> notices{0};
    drive_service::set_silence_notice([&](milliseconds waited) {
        EXPECT_GE(waited.count(), 600);
        ++notices;
    });
    auto service = connect(front, "https://localhost:" + std::to_string(relay.port()));
    service->set_request_timeout(seconds(20));
    const std::string first = service->reserve_file_id();
    service->create_file(first, pdf, "Informe_0.pdf");
    service->make_public(first);

    relay.swallow();
    const int before = relay.connections();
    const std::string second = service->reserve_file_id();
    service->create_file(second, pdf, "Informe_1.pdf");
    service->make_public(second);
    EXPECT_GT(relay.connections(), before);
    EXPECT_GE(notices.load(), 1);

    // The create reaches Drive; the connection dies before its answer comes back.
    google->delay_next("/upload/drive/v3/files", milliseconds(300));
    const std::string third = service->reserve_file_id();
    std::thread silence([&] {
        std::this_thread::sleep_for(milliseconds(100));
        relay.swallow();
    });
    service->create_file(third, pdf, "Informe_2.pdf");
    silence.join();
    service->make_public(third);
    expect_each_once(3);
}

// The TLS connection opened ahead is the one the requests then use: a run after connecting
// opens none of its own, and no connection is left idle beside it.
TEST_F(ThroughAFront, TheConnectionOpenedAheadCarriesTheRun) {
    test_support::Http2Front front(google->base_url());
    test_support::BlackHoleRelay relay(front.port());
    QSslConfiguration trusted = saved_tls;
    trusted.addCaCertificates(QString::fromStdString(front.authority_file().string()));
    QSslConfiguration::setDefaultConfiguration(trusted);
    drive_service::DriveService service("https://localhost:" + std::to_string(relay.port()));
    service.warm_up();
    const auto until = std::chrono::steady_clock::now() + seconds(5);
    while (relay.connections() == 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(milliseconds(10));
    // The handshake ends in the background; the requests then find it done.
    std::this_thread::sleep_for(milliseconds(300));
    ASSERT_EQ(relay.connections(), 1);

    service.authenticate();
    service.warm_up();
    issue(service, 2);
    expect_each_once(2);
    EXPECT_EQ(relay.connections(), 1);
}
