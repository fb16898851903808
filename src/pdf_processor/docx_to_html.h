// Our own DOCX-to-HTML converter: a Word document (a zip of XML parts) becomes an HTML body
// fragment for the fallback page. The document comes from outside, so what it may cost is bounded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "pdf_processor/errors.h"

namespace pdf_processor {

// What one document may cost. Sizes are uncompressed bytes, counted while reading.
struct DocxLimits {
    std::size_t max_entries = 10000;            // entries in the zip directory
    std::uint64_t max_part_size = 64u << 20;    // any one part read
    std::uint64_t max_total_size = 192u << 20;  // all parts read together
    std::uint64_t max_file_size = 256u << 20;   // the .docx file itself
    int max_xml_depth = 256;                    // element nesting in any XML part
};

// The HTML fragment for the bytes of a .docx. Text is escaped; images become data: URIs.
// Throws ConversionError for anything that is not a readable DOCX within the limits.
std::string docx_to_html(std::string_view docx_bytes, const DocxLimits& limits = {});

// Reads the file as bytes and converts it; a file that cannot be read throws ConversionError.
std::string docx_file_to_html(const std::filesystem::path& docx_path,
                              const DocxLimits& limits = {});

}  // namespace pdf_processor
