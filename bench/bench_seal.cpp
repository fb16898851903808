// The seal's cost: the protection stage with and without the seal, on the same stamped 1-page and
// 300-page documents, rounds interleaved in one run. Prints the median added time per document
// and the added bytes per file beside their goals, and the timestamp's cost with a timestamp
// authority in the process (no network) for scale. The signer is issued by a small chain
// (intermediate and root in the file), RSA 2048, as qualified certificates usually come.
#include <sys/resource.h>

#include <QCoreApplication>
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "bench_documents.h"
#include "pdf_processor/pdf_processor.h"
#include "pdf_processor/seal.h"
#include "seal_fixture.h"
#include "test_support.h"

namespace fs = std::filesystem;
using bench::median;
using bench::seconds;

namespace {

constexpr int ROUNDS = 21;
const std::string PASSWORD = "secreto";
const std::string LINK =
    "https://drive.google.com/file/d/1a2B3c4D5e6F7g8H9i0JkLmNoPqRsTuVw/view?usp=sharing";

// Processor time (user + system) this process has used so far: wall time suffers when other work
// shares the machine, processor time much less so.
double cpu_seconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    auto to_seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
    return to_seconds(usage.ru_utime) + to_seconds(usage.ru_stime);
}

// Wall and processor time of work.
std::pair<double, double> timed(const std::function<void()>& work) {
    const double cpu_before = cpu_seconds();
    const double wall = seconds(work);
    return {wall, cpu_seconds() - cpu_before};
}

void measure(const fs::path& folder, int pages, const pdf_processor::Seal& seal,
             const pdf_processor::Seal& timestamped) {
    const fs::path plain = folder / ("plain" + std::to_string(pages) + ".pdf");
    test_support::make_test_pdf(plain, std::vector<std::array<double, 4>>(pages, {0, 0, 612, 792}));
    const fs::path stamped = pdf_processor::insert_qr_into_pdf(
        pdf_processor::add_watermark_to_pdf(plain, folder / "wm.pdf"),
        pdf_processor::generate_qr_image(LINK),
        folder / ("stamped" + std::to_string(pages) + ".pdf"));
    const fs::path protected_only = folder / "protected.pdf";
    const fs::path sealed = folder / "sealed.pdf";
    const fs::path sealed_with_time = folder / "sealed_time.pdf";

    std::vector<double> without, with, with_time, without_cpu, with_cpu;
    for (int round = 0; round < ROUNDS; ++round) {
        const auto [plain_wall, plain_cpu] = timed(
            [&] { pdf_processor::protect_pdf_with_password(stamped, PASSWORD, protected_only); });
        const auto [sealed_wall, sealed_cpu] =
            timed([&] { pdf_processor::protect_and_seal_pdf(stamped, PASSWORD, seal, sealed); });
        without.push_back(plain_wall);
        without_cpu.push_back(plain_cpu);
        with.push_back(sealed_wall);
        with_cpu.push_back(sealed_cpu);
        if (round < 5) {
            with_time.push_back(seconds([&] {
                pdf_processor::protect_and_seal_pdf(stamped, PASSWORD, timestamped,
                                                    sealed_with_time);
            }));
        }
    }
    const double base = median(without);
    const double added_ms = (median(with) - base) * 1000;
    const auto added_bytes = static_cast<double>(fs::file_size(sealed)) -
                             static_cast<double>(fs::file_size(protected_only));
    const auto added_time_bytes = static_cast<double>(fs::file_size(sealed_with_time)) -
                                  static_cast<double>(fs::file_size(protected_only));
    std::printf("%d page%s (median of %d rounds, interleaved)\n", pages, pages == 1 ? "" : "s",
                ROUNDS);
    std::printf("  protection alone:  %.1f ms, %.0f KB\n", base * 1000,
                static_cast<double>(fs::file_size(protected_only)) / 1024);
    std::printf("  with the seal:     %.1f ms (ratio %.2f)\n", median(with) * 1000,
                median(with) / base);
    std::printf("  seal adds:         %.1f ms (goal <= 20)\n", added_ms);
    std::printf("  seal adds (cpu):   %.1f ms of processor time (%.1f against %.1f)\n",
                (median(with_cpu) - median(without_cpu)) * 1000, median(with_cpu) * 1000,
                median(without_cpu) * 1000);
    std::printf("  seal adds:         %.1f KB per file (goal <= 24)\n", added_bytes / 1024);
    std::printf("  with a timestamp:  +%.1f ms, +%.1f KB (authority in the process; no goal)\n",
                (median(with_time) - base) * 1000, added_time_bytes / 1024);
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    test_support::TemporaryDirectory folder;
    const seal_fixture::Chain chain = seal_fixture::make_chain();
    const fs::path p12 = folder.path() / "firma.p12";
    seal_fixture::write_p12(p12, "clave", chain.signer_key, chain.signer,
                            {chain.intermediate, chain.root});
    const pdf_processor::Seal seal = pdf_processor::Seal::load(p12, "clave");
    pdf_processor::Seal timestamped = seal;
    const seal_fixture::TimestampAuthority authority;
    timestamped.set_timestamp_service(
        [&authority](const std::string& query) { return authority.answer(query); });
    for (const int pages : {1, 300})
        measure(folder.path(), pages, seal, timestamped);
    return 0;
}
