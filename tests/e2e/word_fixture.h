// Small Word documents written by the tests themselves.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace e2e {

// Writes a minimal .docx with one paragraph per entry of paragraphs (plain UTF-8 text).
void write_docx(const std::filesystem::path& path, const std::vector<std::string>& paragraphs);

}  // namespace e2e
