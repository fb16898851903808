// Twenty one-page documents in one `emitir` command, office start included, against the fake
// Google server at 150 ms per request and 10 Mbit/s uploads. Runs the end-to-end harness (the
// product's code with its Drive API pointed at the fake) copied into a temporary folder.
// Prints: documents=N wall_seconds=S per_document_seconds=P (goal <= 0.5)
//         drive_requests=R drive_share=D (the server's own delays over the wall time)
#include <QCoreApplication>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "docx_fixture.h"
#include "fake_google_server.h"
#include "test_support.h"

int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    namespace fs = std::filesystem;
    constexpr int DOCUMENTS = 20;
    constexpr auto LATENCY = std::chrono::milliseconds(150);
    constexpr long long UPLOAD_RATE = 10'000'000 / 8;

    fake_google::FakeGoogleServer google;
    google.set_latency(LATENCY);
    google.set_upload_rate(UPLOAD_RATE);
    test_support::TemporaryDirectory folder;
    const fs::path harness = folder.path() / "selloria_harness";
    fs::copy_file(SELLORIA_HARNESS, harness);
    fs::create_directories(folder.path() / "credentials");
    test_support::write_file(folder.path() / "credentials" / "credentials.json",
                             google.credentials_json());
    test_support::write_file(
        folder.path() / "credentials" / "token.json",
        google.token_file_json(google.issue_access_token(), google.issue_refresh_token(),
                               std::chrono::system_clock::now() + std::chrono::hours(1)));
    test_support::write_file(folder.path() / "clave.txt", "clave-de-prueba\n");

    std::vector<std::string> command = {
        harness.string(), google.base_url(),      "emitir",
        "--json",         "--contrasena-archivo", (folder.path() / "clave.txt").string()};
    for (int i = 1; i <= DOCUMENTS; ++i) {
        const fs::path document = folder.path() / ("Certificado_" + std::to_string(i) + ".docx");
        docx_fixture::write_paragraphs(document, {"Certificado numero " + std::to_string(i)});
        command.push_back(document.string());
    }

    const auto started = std::chrono::steady_clock::now();
    const test_support::CommandResult result =
        test_support::run_command(command, std::chrono::minutes(10));
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    if (result.exit_code != 0) {
        std::fprintf(stderr, "emitir ended with %d\n%s\n%s\n", result.exit_code,
                     result.output.c_str(), result.error.c_str());
        return 1;
    }

    // The time Drive made the program wait, as the server was told to: every request's latency
    // plus its body's crossing of the link. Requests that overlap count once each, so this is an
    // upper bound of the share of the wall time spent waiting on Drive.
    double drive_seconds = 0;
    const auto requests = google.requests();
    for (const fake_google::RecordedRequest& request : requests) {
        drive_seconds += std::chrono::duration<double>(LATENCY).count() +
                         double(request.body.size()) / double(UPLOAD_RATE);
    }
    std::printf("documents=%d wall_seconds=%.2f per_document_seconds=%.3f (goal <= 0.5)\n",
                DOCUMENTS, wall, wall / DOCUMENTS);
    std::printf("drive_requests=%zu drive_wait_seconds=%.2f drive_share=%.2f\n", requests.size(),
                drive_seconds, drive_seconds / wall);
    return 0;
}
