// Peak memory of the whole pipeline (LibreOffice conversion, watermark, a local upload callback,
// QR stamp, protection, printable copy) on a generated 1,000-page Word document.
// Prints our process's peak resident memory and, apart, LibreOffice's (a child process).
#include <stdlib.h>
#include <sys/resource.h>

#include <QGuiApplication>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "config/config.h"
#include "docx_fixture.h"
#include "pdf_processor/pdf_processor.h"
#include "test_support.h"

namespace fs = std::filesystem;

namespace {

// Builds a Word file of PAGES pages in a temporary folder, sends it through process_document once
// and then reads the kernel's peak-memory counters. Those counters never fall, so a second round
// could not be told apart from the first. The exit status depends on the printable copy's page
// count alone, not on the memory goal.
constexpr int PAGES = 1000;

// The break sits inside the heading paragraph of pages 2 to 1000, which makes 999 breaks and no
// blank page in front.
std::string document_body() {
    const std::string sentence =
        "El presente documento describe las condiciones del servicio acordadas entre las partes. ";
    std::string body;
    for (int page = 1; page <= PAGES; ++page) {
        const std::string page_break = page > 1 ? "<w:r><w:br w:type=\"page\"/></w:r>" : "";
        body += "<w:p>" + page_break + "<w:r><w:t>Seccion " + std::to_string(page) +
                "</w:t></w:r></w:p>";
        body += docx_fixture::paragraph(sentence + sentence + sentence);
    }
    return body;
}

// Linux gives ru_maxrss in kilobytes, so 307200 becomes 300.0. For RUSAGE_CHILDREN it is the
// largest single child already waited for, not a sum.
double peak_megabytes(int who) {
    rusage usage{};
    ::getrusage(who, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

}  // namespace

// Qt reads the platform when the application object is built, so it is set first; the 0 keeps a
// value the caller chose.
int main(int argc, char** argv) {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QGuiApplication application(argc, argv);
    test_support::TemporaryDirectory folder;
    config::load(folder.path());
    const fs::path document = folder.path() / "Libro.docx";
    docx_fixture::Docx docx;
    docx.body = document_body();
    docx_fixture::write_docx(document, docx);

    const auto callback = [](const std::string&) {
        return std::pair<std::string, std::string>{
            "local-1", "https://drive.google.com/file/d/local-1/view?usp=sharing"};
    };
    const auto start = std::chrono::steady_clock::now();
    const auto result = pdf_processor::process_document(document, "clave", callback);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    const int pages = test_support::pdf_page_count(result.staged_printable_pdf);
    std::printf("  pages processed:            %d in %.1f s\n", pages, seconds);
    // This peak covers the process's whole life, building the fixture included.
    std::printf("  peak memory, our process:   %.1f MB (goal <= 300)\n",
                peak_megabytes(RUSAGE_SELF));
    std::printf("  peak memory, LibreOffice:   %.1f MB (a separate process)\n",
                peak_megabytes(RUSAGE_CHILDREN));
    return pages == PAGES ? 0 : 1;
}
