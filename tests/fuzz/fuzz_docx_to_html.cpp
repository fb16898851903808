// The DOCX-to-HTML converter on arbitrary bytes: a readable error or a fragment, never a crash,
// a hang or memory beyond its limits.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "pdf_processor/docx_to_html.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    pdf_processor::DocxLimits limits;
    limits.max_part_size = 8u << 20;
    limits.max_total_size = 16u << 20;
    try {
        pdf_processor::docx_to_html(std::string_view(reinterpret_cast<const char*>(data), size),
                                    limits);
    } catch (const pdf_processor::ConversionError&) {
    }
    return 0;
}
