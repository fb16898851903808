// A whole run on a one-page Word document, as the window does it: convert, watermark, upload
// to the fake Google server, QR code, protect, replace the upload and share it. Once through
// the warm resident office and once through LibreOffice started for the document, in the same
// run. Prints both medians.
#include <stdlib.h>

#include <QGuiApplication>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench_documents.h"
#include "config/config.h"
#include "drive_service/drive_service.h"
#include "fake_google_server.h"
#include "issuing/issuer.h"
#include "pdf_processor/office_converter.h"
#include "pdf_processor/office_converter_resident.h"
#include "pdf_processor/pdf_processor.h"
#include "test_support.h"

namespace fs = std::filesystem;

namespace {

constexpr int WARM_ROUNDS = 9;
constexpr int ONE_SHOT_ROUNDS = 3;
// Ten runs: the ids one request reserves.
constexpr int SLOW_ROUNDS = 10;

}  // namespace

int main(int argc, char** argv) {
    // The fallback renderer needs a QGuiApplication; no display is needed for it.
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QGuiApplication application(argc, argv);
    test_support::TemporaryDirectory folder;
    config::load(folder.path());
    const fs::path document = folder.path() / "Contrato.docx";
    bench::write_document(document, 1);

    fake_google::FakeGoogleServer google;
    fs::create_directories(config::CREDENTIALS_FILE.parent_path());
    test_support::write_file(config::CREDENTIALS_FILE, google.credentials_json());
    test_support::write_file(
        config::TOKEN_FILE,
        google.token_file_json(google.issue_access_token(), google.issue_refresh_token(),
                               std::chrono::system_clock::now() + std::chrono::hours(1)));
    drive_service::DriveService drive(google.base_url());
    drive.authenticate();

    history::Register issued(folder.path() / "registro.sqlite3");
    issuing::Issuer issuer(drive, issued);
    const auto whole_run = [&] {
        const auto ignore = [](const std::string&) {};
        issuer.publish(issuer.prepare({document, "clave", "Banco"}, ignore), ignore);
    };

    pdf_processor::ResidentOfficeOptions options;
    options.profiles_dir = folder.path() / "perfiles";
    auto resident = std::make_shared<pdf_processor::ResidentOfficeConverter>(options);
    auto one_shot = std::make_shared<pdf_processor::LibreOfficeConverter>(folder.path() / "perfil");

    // After warm-up: the office is up, and one untimed run has loaded what a run needs.
    pdf_processor::set_office_converter(resident);
    resident->warm_up();
    if (!resident->wait_until_ready(std::chrono::minutes(3))) {
        std::fputs("bench_pipeline: the resident office did not start\n", stderr);
        return 1;
    }
    whole_run();
    std::vector<double> warm;
    for (int round = 0; round < WARM_ROUNDS; ++round)
        warm.push_back(bench::seconds(whole_run));
    if (resident->conversions() != WARM_ROUNDS + 1) {
        std::fputs("bench_pipeline: a run did not go through the resident office\n", stderr);
        return 1;
    }

    // The same warm runs on a slow network: 150 ms added to every request, uploads at
    // 10 Mbit/s. The ids reserved ahead are used up first, so the request that reserves more
    // is counted among the runs it serves.
    google.set_latency(std::chrono::milliseconds(150));
    google.set_upload_rate(10'000'000 / 8);
    google.clear_requests();
    std::vector<double> slow;
    for (int round = 0; round < SLOW_ROUNDS; ++round)
        slow.push_back(bench::seconds(whole_run));
    const double requests_per_run = static_cast<double>(google.requests("/drive/").size() +
                                                        google.requests("/upload/").size()) /
                                    SLOW_ROUNDS;
    google.set_latency(std::chrono::milliseconds(0));
    google.set_upload_rate(0);

    pdf_processor::set_office_converter(one_shot);
    whole_run();
    std::vector<double> cold;
    for (int round = 0; round < ONE_SHOT_ROUNDS; ++round)
        cold.push_back(bench::seconds(whole_run));
    pdf_processor::set_office_converter(nullptr);

    std::printf("bench_pipeline: whole run, 1 page, fake Google server (medians of %d and %d)\n",
                WARM_ROUNDS, ONE_SHOT_ROUNDS);
    std::printf("  through the warm resident office: %.3f s (goal < 0.5)\n", bench::median(warm));
    std::printf("  through soffice --convert-to pdf:  %.3f s\n", bench::median(cold));
    std::printf(
        "  warm, 150 ms per request and 10 Mbit/s uploads: %.3f s (goal <= 0.8), "
        "%.2f Drive requests per run (goal <= 3), median of %d\n",
        bench::median(slow), requests_per_run, SLOW_ROUNDS);
    return 0;
}
