// Word to PDF through the warm resident office against `soffice --convert-to pdf` alone, on a
// 1-page and a 20-page document, in the same run. Prints the medians and their ratios, and the
// office's own memory.
#include <stdlib.h>

#include <QGuiApplication>
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <string>

#include "bench_documents.h"
#include "pdf_processor/office_converter_resident.h"
#include "test_support.h"

namespace fs = std::filesystem;

namespace {

// Odd, so the median is a measured value: the third of the five sorted times.
constexpr int ROUNDS = 5;

// Reads the resident set of one process from Linux's /proc; child processes are not added. The
// value there is in kB, so "VmRSS: 204800 kB" gives 200 MB: stod skips the blanks and stops at the
// unit. Returns -1 when the process is gone or the line is absent.
double resident_megabytes(int pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stod(line.substr(6)) / 1024.0;
    }
    return -1;
}

}  // namespace

int main(int argc, char** argv) {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QGuiApplication application(argc, argv);
    test_support::TemporaryDirectory folder;
    pdf_processor::ResidentOfficeOptions options;
    options.profiles_dir = folder.path() / "perfiles";
    pdf_processor::ResidentOfficeConverter office(options);
    office.warm_up();
    if (!office.wait_until_ready(std::chrono::minutes(3))) {
        std::fputs("bench_office: the resident office did not start\n", stderr);
        return 1;
    }

    std::printf("bench_office: %d rounds (medians)\n", ROUNDS);
    for (const int pages : {1, 20}) {
        const fs::path document = folder.path() / ("Contrato" + std::to_string(pages) + ".docx");
        bench::write_document(document, pages);
        const fs::path ours = folder.path() / "nuestro.pdf";
        const fs::path reference_out = folder.path() / "referencia";
        // Each call starts a new soffice process on a profile of its own, apart from the resident
        // office's, so it can't hand the work to an instance already running. A failed run throws,
        // so its time never enters the medians.
        const auto reference = [&] {
            const auto result = test_support::run_command(
                {"soffice", "-env:UserInstallation=file://" + (folder.path() / "perfil").string(),
                 "--headless", "--convert-to", "pdf", "--outdir", reference_out.string(),
                 document.string()});
            if (result.exit_code != 0)
                throw std::runtime_error("soffice failed");
        };
        const auto resident = [&] { office.convert(document, ours); };
        // One untimed run each: the reference's profile exists and the office has loaded
        // Writer before timing starts.
        reference();
        resident();
        // Checks the PDF the untimed resident run just wrote: a wrong page count would mean the
        // times belong to a different amount of work than the report states.
        if (test_support::pdf_page_count(ours) != pages) {
            std::fprintf(stderr, "bench_office: %d pages expected\n", pages);
            return 1;
        }
        std::vector<double> theirs, warm;
        // The two take turns within each round, so a change in the machine's load falls on both
        // and distorts the ratio less.
        for (int round = 0; round < ROUNDS; ++round) {
            theirs.push_back(bench::seconds(reference));
            warm.push_back(bench::seconds(resident));
        }
        // The ratio printed is resident over reference: medians of 2.0 s and 0.15 s give 0.075,
        // within the goal.
        const double theirs_median = bench::median(theirs), warm_median = bench::median(warm);
        std::printf(
            "  %2d page(s): soffice --convert-to pdf %.3f s, resident office %.3f s, "
            "ratio %.3f (goal <= 0.1)\n",
            pages, theirs_median, warm_median, warm_median / theirs_median);
    }
    // Read while the office is still running and after both documents, so the figure includes what
    // the conversions left in its memory. Without a process id the line is omitted.
    if (const auto pid = office.process_id())
        std::printf("  the office's own memory: %.0f MB\n", resident_megabytes(*pid));
    return 0;
}
