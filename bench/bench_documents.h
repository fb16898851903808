// Word documents and timing helpers shared by the benchmarks.
#pragma once

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "docx_fixture.h"

namespace bench {

// Seconds that work takes.
inline double seconds(const std::function<void()>& work) {
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

inline double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// A document of the given number of pages: each a title after a page break, then a few
// paragraphs that fill it.
inline void write_document(const std::filesystem::path& path, int pages) {
    const std::string sentence =
        "El presente documento describe las condiciones del servicio acordadas entre las partes, "
        "con sus plazos, importes y obligaciones. ";
    std::string body;
    for (int page = 1; page <= pages; ++page) {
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

}  // namespace bench
