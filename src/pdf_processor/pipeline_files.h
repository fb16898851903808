// File names and file copies of the pipeline.
#pragma once

#include <filesystem>
#include <string>

namespace pdf_processor {

// The document's file name without its folder and without its last extension:
// "/a/acta.2024.docx" gives "acta.2024".
std::string base_name(const std::filesystem::path& document);

// Copies source to target (replacing it) with the same bytes, permission bits and last-access
// and last-modification times. Throws std::runtime_error with Spanish text on failure.
void copy_file_with_metadata(const std::filesystem::path& source,
                             const std::filesystem::path& target);

// A PDF that the office suite finished: non-empty and beginning "%PDF-" (the office may report
// success having written nothing).
bool is_finished_pdf(const std::filesystem::path& path);

}  // namespace pdf_processor
