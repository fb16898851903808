// Drive behind an HTTP/2 front (nghttpx, TLS) as Google's front ends behave, 20 documents
// issued as a run sends them (an id, the create, the permission), each configuration beside
// the same run through the same front without the fault:
//  (a) a front that allows 3 requests per connection (GOAWAY on HTTP/2, close on HTTP/1.1):
//      all issued, at most 1.2 times the time of the run without the limit;
//  (b) the open connection turns into a black hole after 10 requests (a relay that stops
//      forwarding on the connections open at that moment): all issued, at most 1.5 times the
//      run without it plus 15 s.
// Every answer waits 50 ms on the fake server, as a distant one would. Prints each figure
// beside its goal; skips when nghttpx cannot run here.
#include <QCoreApplication>
#include <QSslConfiguration>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "config/config.h"
#include "drive_service/drive_service.h"
#include "fake_google_server.h"
#include "http2_front.h"
#include "test_support.h"

namespace fs = std::filesystem;
using std::chrono::milliseconds;

namespace {

constexpr int DOCUMENTS = 20;

struct Run {
    double seconds = 0;
    int issued = 0;      // documents in Drive
    int duplicated = 0;  // documents in Drive more than once
};

enum class Fault { none, three_requests_per_connection, black_hole_after_ten_requests };

Run issue_documents(Fault fault, const fs::path& folder) {
    fake_google::FakeGoogleServer google;
    google.set_latency(milliseconds(50));
    fs::create_directories(folder / "credentials");
    config::load(folder);
    test_support::write_file(config::CREDENTIALS_FILE, google.credentials_json());
    test_support::write_file(
        config::TOKEN_FILE,
        google.token_file_json(google.issue_access_token(), google.issue_refresh_token(),
                               std::chrono::system_clock::now() + std::chrono::hours(1)));
    const fs::path pdf = folder / "Informe.pdf";
    test_support::write_file(pdf, "%PDF-1.7\n" + std::string(30000, 'x') + "\n%%EOF\n");

    test_support::Http2FrontOptions options;
    if (fault == Fault::three_requests_per_connection)
        options.max_requests = 3;
    test_support::Http2Front front(google.base_url(), options);
    test_support::BlackHoleRelay relay(front.port());
    QSslConfiguration trusted = QSslConfiguration::defaultConfiguration();
    trusted.addCaCertificates(QString::fromStdString(front.authority_file().string()));
    QSslConfiguration::setDefaultConfiguration(trusted);

    drive_service::DriveService drive("https://localhost:" + std::to_string(relay.port()));
    drive.authenticate();
    google.clear_requests();
    std::atomic<bool> done{false};
    std::thread watcher([&] {
        if (fault != Fault::black_hole_after_ten_requests)
            return;
        while (!done && google.requests().size() < 10)
            std::this_thread::sleep_for(milliseconds(1));
        relay.swallow();
    });
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < DOCUMENTS; ++i) {
        try {
            const std::string id = drive.reserve_file_id();
            drive.create_file(id, pdf, "Informe_" + std::to_string(i) + ".pdf");
            drive.make_public(id);
        } catch (const std::exception& error) {
            std::fprintf(stderr, "  document %d: %s\n", i, error.what());
        }
    }
    Run run;
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    done = true;
    watcher.join();
    std::map<std::string, int> names;
    for (const fake_google::DriveFile& file : google.files())
        if (file.mime_type == "application/pdf")
            ++names[file.name];
    run.issued = static_cast<int>(names.size());
    for (const auto& [name, count] : names)
        run.duplicated += count > 1 ? 1 : 0;
    return run;
}

void print(const char* name, const Run& run) {
    std::printf("  %-44s %6.2f s, %d of %d issued, %d duplicated\n", name, run.seconds, run.issued,
                DOCUMENTS, run.duplicated);
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    const std::string reason = test_support::Http2Front::unavailable_reason();
    if (!reason.empty()) {
        std::printf("  skipped: %s\n", reason.c_str());
        return 0;
    }
    test_support::TemporaryDirectory folder;
    const Run plain = issue_documents(Fault::none, folder.path() / "plain");
    const Run limited = issue_documents(Fault::three_requests_per_connection, folder.path() / "a");
    const Run black_hole =
        issue_documents(Fault::black_hole_after_ten_requests, folder.path() / "b");
    print("through the front", plain);
    print("(a) 3 requests per connection", limited);
    print("(b) black hole after 10 requests", black_hole);
    std::printf("  (a) ratio: %.2f (goal <= 1.2, all issued once)\n",
                limited.seconds / plain.seconds);
    std::printf("  (b) %.2f s against a limit of %.2f s (1.5x + 15 s, all issued once)\n",
                black_hole.seconds, 1.5 * plain.seconds + 15);
    return 0;
}
