// Every Word document of the corpus (../shared/corpus, or the folders given) through the whole
// pipeline in one process, as a long session of the program would take them: the resident
// office, the one-shot office behind it, the fallback. Prints documents per second, the slowest
// document, how often the resident office had to be started again (goal 0), and how many
// documents needed the one-shot office.
//   bench_corpus [-v] [FOLDER...]
#include <stdlib.h>

#include <QGuiApplication>
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench_documents.h"
#include "config/config.h"
#include "pdf_processor/office_converter.h"
#include "pdf_processor/office_converter_resident.h"
#include "pdf_processor/pdf_processor.h"
#include "test_support.h"

namespace fs = std::filesystem;

namespace {

// Counts the documents that reach the converter behind it.
class CountingConverter : public pdf_processor::OfficeConverter {
  public:
    // Shares ownership of the converter behind it, so that one lives at least as long as this
    // wrapper.
    explicit CountingConverter(std::shared_ptr<pdf_processor::OfficeConverter> inner)
        : inner_(std::move(inner)) {}
    // Counts before handing over, so a conversion that throws is counted too; the exception passes
    // on to the caller untouched.
    void convert(const fs::path& document, const fs::path& output) override {
        ++calls;
        inner_->convert(document, output);
    }
    // Atomic, so the count holds even when conversions run on a thread other than the one that
    // reads it.
    std::atomic<int> calls = 0;

  private:
    std::shared_ptr<pdf_processor::OfficeConverter> inner_;
};

// Searches each folder with its subfolders. The extension must match in lower case, so "Acta.DOCX"
// is left out, and a folder given twice lists its files twice. A folder that can't be opened
// throws.
std::vector<fs::path> word_files(const std::vector<fs::path>& folders) {
    std::vector<fs::path> files;
    for (const fs::path& folder : folders) {
        for (const auto& entry : fs::recursive_directory_iterator(folder)) {
            const std::string extension = entry.path().extension().string();
            if (entry.is_regular_file() && (extension == ".doc" || extension == ".docx"))
                files.push_back(entry.path());
        }
    }
    // Directory order is unspecified; sorting makes every run take the documents in the same
    // order, which matters because they all pass through one long-lived office.
    std::sort(files.begin(), files.end());
    return files;
}

}  // namespace

int main(int argc, char** argv) {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QGuiApplication application(argc, argv);
    bool verbose = false;
    std::vector<fs::path> folders;
    for (int index = 1; index < argc; ++index) {
        // Any argument other than -v is taken as a folder, whatever it looks like.
        if (std::strcmp(argv[index], "-v") == 0)
            verbose = true;
        else
            folders.emplace_back(argv[index]);
    }
    if (folders.empty()) {
        const fs::path corpus = test_support::corpus_dir();
        if (corpus.empty()) {
            std::puts("bench_corpus: skipped, the corpus folder ../shared/corpus is absent");
            return 0;
        }
        folders.push_back(corpus);
    }
    const std::vector<fs::path> files = word_files(folders);

    test_support::TemporaryDirectory folder;
    // Has to come before the loop below, which empties config::OUTPUT_DIR after each document.
    config::load(folder.path());
    pdf_processor::ResidentOfficeOptions options;
    options.profiles_dir = folder.path() / "perfiles";
    auto resident = std::make_shared<pdf_processor::ResidentOfficeConverter>(options);
    // Only the one-shot office is wrapped: its count is the number of conversions that got past
    // the resident office, the first in the chain.
    auto one_shot = std::make_shared<CountingConverter>(
        std::make_shared<pdf_processor::LibreOfficeConverter>(folder.path() / "perfil"));
    pdf_processor::set_office_converter(std::make_shared<pdf_processor::OfficeConverterChain>(
        std::vector<std::shared_ptr<pdf_processor::OfficeConverter>>{resident, one_shot}));
    // As the window does: the office starts while the user picks a document.
    resident->warm_up();
    // Waiting here keeps the office's start out of the first document's time.
    if (!resident->wait_until_ready(std::chrono::minutes(3))) {
        std::fputs("bench_corpus: the resident office did not start\n", stderr);
        return 1;
    }

    // Takes the place of the upload: it makes up an id and a link from the name, "id-X" for "X",
    // so no network time enters the figures.
    const auto no_cloud = [](const std::string& name) {
        return std::pair<std::string, std::string>("id-" + name,
                                                   "https://example.invalid/d/" + name);
    };
    std::vector<double> times;
    std::map<std::string, int> reasons;
    int pdfs = 0;
    double slowest = 0;
    std::string slowest_name;
    for (const fs::path& file : files) {
        std::string outcome = "PDF";
        // The exception is caught inside the timed work, so a refused document still yields a time
        // and counts in the rate, the median and the slowest. Discarding the staged files is timed
        // as well.
        const double taken = bench::seconds([&] {
            try {
                pdf_processor::discard_staged_files(
                    pdf_processor::process_document(file, "clave", no_cloud));
                ++pdfs;
            } catch (const std::exception& error) {
                outcome = error.what();
                // Grouped by the exact message: two refusals share a line in the report only when
                // their texts are identical.
                ++reasons[outcome];
            }
        });
        times.push_back(taken);
        if (taken > slowest) {
            slowest = taken;
            slowest_name = file.filename().string();
        }
        if (verbose)
            std::printf("  %6.3f s  %s: %s\n", taken, file.filename().c_str(), outcome.c_str());
        // Clears the output between documents, outside the timing. With the error code, a missing
        // folder gives an empty loop instead of an exception.
        std::error_code ignored;
        for (const auto& entry : fs::directory_iterator(config::OUTPUT_DIR, ignored))
            fs::remove(entry.path(), ignored);
    }
    // The figures below need at least one time: with none, the sorted list has no element to index
    // and the rate would divide by zero.
    if (files.empty()) {
        std::puts("bench_corpus: no Word documents found");
        return 0;
    }
    double total = 0;
    for (const double taken : times)
        total += taken;
    std::vector<double> sorted = times;
    std::sort(sorted.begin(), sorted.end());
    // The first start is the expected one, so 3 starts mean 2 restarts.
    const int restarts = resident->starts() - 1;

    std::printf("bench_corpus: %zu Word documents through the whole pipeline, one process\n",
                files.size());
    std::printf("  %d PDFs, %zu documents refused with a reason\n", pdfs, files.size() - pdfs);
    for (const auto& [reason, count] : reasons)
        std::printf("    %3d x %s\n", count, reason.c_str());
    // The rate divides by the summed document times, not by the wall time of the loop. With 200
    // documents the median is sorted[100] and the p90 sorted[180]; with one, both are sorted[0].
    std::printf("  documents per second: %.1f (median %.3f s, p90 %.3f s)\n",
                static_cast<double>(files.size()) / total, sorted[sorted.size() / 2],
                sorted[sorted.size() * 9 / 10]);
    std::printf("  slowest document: %.3f s (%s)\n", slowest, slowest_name.c_str());
    std::printf("  resident office restarts: %d (goal 0)\n", restarts);
    std::printf("  documents handed to the one-shot office: %d\n", one_shot->calls.load());
    // Takes the chain out of the pipeline before main's locals, the temporary folder with the
    // office profiles among them, are destroyed.
    pdf_processor::set_office_converter(nullptr);
    return 0;
}
