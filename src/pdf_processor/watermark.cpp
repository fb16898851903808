// The watermark stage: WATERMARK_TEXT five times, diagonally and translucent, over every page.
#include <qpdf/QPDF.hh>

#include <array>
#include <cmath>
#include <map>
#include <numbers>
#include <utility>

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

// The watermark on a one-page PDF of page_width x page_height points, as PDF bytes.
std::string draw_watermark_overlay(double page_width, double page_height) {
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
    return document.content();
}

}  // namespace

fs::path _create_watermark_overlay(double page_width, double page_height) {
    return write_temporary_file(".pdf", draw_watermark_overlay(page_width, page_height));
}

fs::path add_watermark_to_pdf(const fs::path& pdf_path,
                              const std::optional<fs::path>& output_path) {
    const fs::path output = resolve_output_path(pdf_path, output_path, "_watermarked");
    std::unique_ptr<QPDF> pdf = open_input_pdf(pdf_path);
    OverlayPlacer placer(*pdf);
    // The drawing depends only on the page's size: pages of one size share one form.
    std::map<std::pair<double, double>, QPDFObjectHandle> forms;
    for (QPDFPageObjectHelper& page : input_pages(*pdf, pdf_path)) {
        const QPDFObjectHandle::Rectangle box = effective_media_box(page);
        const std::pair<double, double> size{box.urx - box.llx, box.ury - box.lly};
        QPDFObjectHandle& form = forms[size];
        if (!form.isInitialized())
            form = import_overlay_form(*pdf, draw_watermark_overlay(size.first, size.second));
        placer.place(page, form);
    }
    write_pdf(std::move(pdf), output);
    return output;
}

}  // namespace pdf_processor
