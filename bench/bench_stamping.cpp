// Stamps the watermark on every page and the QR code on the first of a generated 300-page PDF,
// then protects it, against one run of the qpdf command-line tool doing the same work (overlay of
// a one-page watermark on every page and AES-256 encryption in a single command) on the same
// input in the same run. Prints both times and their ratio, the ratio of the output sizes, a plain
// qpdf rewrite of the input for scale, our pages per second and our peak memory.
#include <sys/resource.h>

#include <QCoreApplication>
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "pdf_processor/pdf_processor.h"
#include "pdf_processor/stamping.h"
#include "test_support.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int PAGES = 300;
constexpr int ROUNDS = 7;
const std::string LINK =
    "https://drive.google.com/file/d/1a2B3c4D5e6F7g8H9i0JkLmNoPqRsTuVw/view?usp=sharing";

double seconds(const std::function<void()>& work) {
    const auto start = Clock::now();
    work();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Processor time (user + system) this process has used so far.
double cpu_seconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    auto to_seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
    return to_seconds(usage.ru_utime) + to_seconds(usage.ru_stime);
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

void run_or_die(const std::vector<std::string>& arguments) {
    const test_support::CommandResult result = test_support::run_command(arguments);
    if (result.exit_code != 0) {
        std::fprintf(stderr, "%s failed: %s\n", arguments[0].c_str(), result.error.c_str());
        std::exit(1);
    }
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    test_support::TemporaryDirectory folder;
    const fs::path input = folder.path() / "input.pdf";
    test_support::make_test_pdf(input, std::vector<std::array<double, 4>>(PAGES, {0, 0, 612, 792}));

    // The reference overlays the same watermark drawing, made once.
    const fs::path watermark = folder.path() / "watermark.pdf";
    const fs::path overlay = pdf_processor::_create_watermark_overlay(612, 792);
    fs::copy_file(overlay, watermark);
    fs::remove(overlay);

    const fs::path reference_final = folder.path() / "reference_final.pdf";
    const fs::path rewritten = folder.path() / "rewritten.pdf";
    const fs::path stamped = folder.path() / "stamped.pdf";
    const fs::path with_qr = folder.path() / "with_qr.pdf";
    const fs::path protected_pdf = folder.path() / "final.pdf";

    std::vector<double> reference_times;
    std::vector<double> rewrite_times;
    std::vector<double> our_times;
    std::vector<double> our_cpu_times;
    for (int round = 0; round < ROUNDS; ++round) {
        reference_times.push_back(seconds([&] {
            run_or_die({"qpdf", "--overlay", watermark.string(), "--repeat=1", "--", "--encrypt",
                        "secreto", "secreto", "256", "--", input.string(),
                        reference_final.string()});
        }));
        rewrite_times.push_back(seconds([&] {
            run_or_die({"qpdf", input.string(), rewritten.string()});
        }));
        const double cpu_before = cpu_seconds();
        our_times.push_back(seconds([&] {
            pdf_processor::add_watermark_to_pdf(input, stamped);
            pdf_processor::insert_qr_into_pdf(stamped, pdf_processor::generate_qr_image(LINK),
                                              with_qr);
            pdf_processor::protect_pdf_with_password(with_qr, "secreto", protected_pdf);
        }));
        our_cpu_times.push_back(cpu_seconds() - cpu_before);
    }

    const double ours = median(our_times);
    const double reference = median(reference_times);
    const auto our_size = static_cast<double>(fs::file_size(protected_pdf));
    const auto reference_size = static_cast<double>(fs::file_size(reference_final));
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    std::printf("stamping %d pages (median of %d rounds)\n", PAGES, ROUNDS);
    std::printf("  ours:         %.3f s (watermark, QR code, protection)\n", ours);
    std::printf("  qpdf command: %.3f s (one run: --overlay --repeat=1 and --encrypt 256)\n",
                reference);
    std::printf("  ratio:        %.2f (goal <= 1.0)\n", ours / reference);
    std::printf("  output size:  %.0f KB against %.0f KB, ratio %.2f (goal <= 1.1)\n",
                our_size / 1024, reference_size / 1024, our_size / reference_size);
    std::printf("  qpdf rewrite: %.3f s (plain qpdf IN OUT, for scale)\n", median(rewrite_times));
    std::printf("  pages/s:      %.0f (goal >= 500)\n", PAGES / ours);
    // Wall time suffers when other work shares the machine; processor time much less so.
    std::printf("  our cpu:      %.3f s (%.0f pages per cpu second)\n", median(our_cpu_times),
                PAGES / median(our_cpu_times));
    std::printf("  peak memory:  %.1f MB\n", static_cast<double>(usage.ru_maxrss) / 1024);
    return 0;
}
