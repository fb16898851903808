// The whole pipeline (LibreOffice conversion, watermark, a local upload callback, QR stamp,
// protection, printable copy) on a generated 20-page Word document, against `soffice
// --convert-to pdf` alone on the same document, in the same run. Prints both medians and their
// ratio.
#include <stdlib.h>

#include <QGuiApplication>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "config/config.h"
#include "docx_fixture.h"
#include "pdf_processor/pdf_processor.h"
#include "test_support.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int PAGES = 20;
constexpr int ROUNDS = 5;

double seconds(const std::function<void()>& work) {
    const auto start = Clock::now();
    work();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// A document of PAGES pages: each a title after a page break, then a few paragraphs.
void write_document(const fs::path& path) {
    const std::string sentence =
        "El presente documento describe las condiciones del servicio acordadas entre las partes, "
        "con sus plazos, importes y obligaciones. ";
    std::string body;
    for (int page = 1; page <= PAGES; ++page) {
        const std::string page_break = page > 1 ? "<w:r><w:br w:type=\"page\"/></w:r>" : "";
        body += "<w:p>" + page_break + "<w:r><w:t>Seccion " + std::to_string(page) +
                "</w:t></w:r></w:p>";
        for (int paragraph = 0; paragraph < 6; ++paragraph) {
            std::string text;
            for (int i = 0; i < 4; ++i)
                text += sentence;
            body += docx_fixture::paragraph(text);
        }
    }
    docx_fixture::Docx docx;
    docx.body = body;
    docx_fixture::write_docx(path, docx);
}

}  // namespace

int main(int argc, char** argv) {
    // The fallback renderer needs a QGuiApplication; no display is needed for it.
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QGuiApplication application(argc, argv);
    test_support::TemporaryDirectory folder;
    config::load(folder.path());
    const fs::path document = folder.path() / "Contrato.docx";
    write_document(document);
    const fs::path cloud = folder.path() / "nube";
    const fs::path reference_out = folder.path() / "referencia";
    const fs::path reference_profile = folder.path() / "perfil";
    fs::create_directories(cloud);

    // A local stand-in for the upload: the file is copied into a folder.
    const pdf_processor::DriveLinkCallback callback = [&](const fs::path& pdf,
                                                          const std::string& name) {
        fs::copy_file(pdf, cloud / name, fs::copy_options::overwrite_existing);
        return std::pair<std::string, std::string>{
            "local-1", "https://drive.google.com/file/d/local-1/view?usp=sharing"};
    };
    const auto reference = [&] {
        const auto result = test_support::run_command(
            {"soffice", "-env:UserInstallation=file://" + reference_profile.string(), "--headless",
             "--convert-to", "pdf", "--outdir", reference_out.string(), document.string()});
        if (result.exit_code != 0)
            throw std::runtime_error("soffice failed");
    };
    const auto pipeline = [&] { pdf_processor::process_document(document, "clave", callback); };

    // One warm-up each: both profiles exist before timing starts.
    reference();
    pipeline();
    const int reference_pages = test_support::pdf_page_count(reference_out / "Contrato.pdf");
    const int our_pages =
        test_support::pdf_page_count(config::OUTPUT_DIR / "Contrato_para_imprimir.pdf");
    if (reference_pages != PAGES || our_pages != PAGES) {
        std::fprintf(stderr, "page counts: reference %d, pipeline %d, expected %d\n",
                     reference_pages, our_pages, PAGES);
        return 1;
    }

    std::vector<double> ours, theirs;
    for (int round = 0; round < ROUNDS; ++round) {
        theirs.push_back(seconds(reference));
        ours.push_back(seconds(pipeline));
    }
    const double ours_median = median(ours), theirs_median = median(theirs);
    std::printf("bench_pipeline: %d pages, %d rounds (medians)\n", PAGES, ROUNDS);
    std::printf("  soffice --convert-to pdf alone: %.3f s\n", theirs_median);
    std::printf("  whole pipeline:                 %.3f s\n", ours_median);
    std::printf("  ratio pipeline / soffice:       %.3f (goal <= 1.15)\n",
                ours_median / theirs_median);
    return 0;
}
