// The watermark stage: WATERMARK_TEXT five times, diagonally and translucent, over every page.
#include <qpdf/QPDF.hh>

#include <array>
#include <cmath>
#include <numbers>

#include "pdf_processor/pdf_overlay.h"
#include "pdf_processor/pdf_processor.h"
#include "pdf_processor/stamping.h"

namespace pdf_processor {

namespace fs = std::filesystem;

namespace {

constexpr double FONT_SIZE = 54;
constexpr double FILL_OPACITY = 0.12;
constexpr std::array<double, 3> FILL_RGB = {0.85, 0.15, 0.15};
constexpr std::array<double, 5> LINE_OFFSETS = {-300, -150, 0, 150, 300};

}  // namespace

fs::path _create_watermark_overlay(double page_width, double page_height) {
    const fs::path overlay_path = create_temporary_file(".pdf");
    HaruDocument document("No se pudo crear la marca de agua");
    HPDF_Page page = document.add_page(page_width, page_height);

    HPDF_Page_GSave(page);
    HPDF_ExtGState translucent = HPDF_CreateExtGState(document.get());
    HPDF_ExtGState_SetAlphaFill(translucent, FILL_OPACITY);
    HPDF_Page_SetExtGState(page, translucent);
    HPDF_Page_SetRGBFill(page, FILL_RGB[0], FILL_RGB[1], FILL_RGB[2]);
    HPDF_Page_SetFontAndSize(page, document.standard_font("Helvetica-Bold"), FONT_SIZE);

    const auto angle = static_cast<HPDF_REAL>(std::numbers::pi / 4);
    HPDF_Page_Concat(page, 1, 0, 0, 1, static_cast<HPDF_REAL>(page_width / 2),
                     static_cast<HPDF_REAL>(page_height / 2));
    HPDF_Page_Concat(page, std::cos(angle), std::sin(angle), -std::sin(angle), std::cos(angle), 0,
                     0);

    // The advance of the text in the standard metrics, no kerning, no extra spacing.
    const HPDF_REAL width = HPDF_Page_TextWidth(page, WATERMARK_TEXT.c_str());
    for (double offset : LINE_OFFSETS) {
        HPDF_Page_BeginText(page);
        HPDF_Page_TextOut(page, -width / 2, static_cast<HPDF_REAL>(offset), WATERMARK_TEXT.c_str());
        HPDF_Page_EndText(page);
    }
    HPDF_Page_GRestore(page);

    document.save(overlay_path);
    return overlay_path;
}

fs::path add_watermark_to_pdf(const fs::path& pdf_path,
                              const std::optional<fs::path>& output_path) {
    const fs::path output = resolve_output_path(pdf_path, output_path, "_watermarked");
    QPDF pdf;
    std::vector<QPDFPageObjectHelper> pages = open_input_pages(pdf, pdf_path);
    for (QPDFPageObjectHelper& page : pages) {
        const QPDFObjectHandle::Rectangle box = effective_media_box(page);
        // Every page gets an overlay of its own, even when pages share a size.
        const fs::path overlay = _create_watermark_overlay(box.urx - box.llx, box.ury - box.lly);
        place_overlay(pdf, page, overlay);
        remove_quietly(overlay);
    }
    write_pdf(pdf, output);
    return output;
}

}  // namespace pdf_processor
