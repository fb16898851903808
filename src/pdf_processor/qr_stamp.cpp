// The QR code stage: the public link as a QR image, and the QR box on the first page.
#include <qrencode.h>
#include <QBuffer>
#include <QByteArray>
#include <QImage>
#include <qpdf/QPDF.hh>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <memory>

#include "config/config.h"
#include "pdf_processor/pdf_overlay.h"
#include "pdf_processor/pdf_processor.h"
#include "pdf_processor/stamping.h"

namespace pdf_processor {

namespace fs = std::filesystem;

namespace {

// The first two constants are used to draw the raster in generate_qr_image; the other three are in
// points and place the box and caption in draw_qr_overlay.
constexpr int MODULE_PX = 10;
constexpr int QUIET_ZONE_MODULES = 2;
constexpr double PADDING = 4;
constexpr double CAPTION_STRIP = 10;
constexpr double CAPTION_DROP = 8;

// draw_qr_overlay relies on this check before the pixels are read through a bare pointer for
// size_px rows. One factor is widened to size_t first, so a large side does not overflow int.
bool is_valid(const QrImage& image) {
    return image.size_px > 0 &&
           image.pixels.size() == static_cast<std::size_t>(image.size_px) * image.size_px;
}

// A grey image's rows as a QImage that owns its copy of them.
QImage grey_image(const std::uint8_t* pixels, int side) {
    // QImage aligns each row to four bytes while the source rows are packed, so the rows are
    // copied one at a time: a side of 250 takes 252 bytes a row in the QImage.
    QImage image(side, side, QImage::Format_Grayscale8);
    for (int row = 0; row < side; ++row)
        std::copy_n(pixels + static_cast<std::size_t>(row) * side, side, image.scanLine(row));
    return image;
}

// The image as an 8-bit grey PNG.
QByteArray png_of(const QrImage& qr_image) {
    QByteArray png;
    QBuffer buffer(&png);
    if (!buffer.open(QIODevice::WriteOnly) ||
        !grey_image(qr_image.pixels.data(), qr_image.size_px).save(&buffer, "PNG"))
        throw StageError("No se pudo generar la imagen PNG del codigo QR");
    return png;
}

// The QR box (white box, grey frame, the image, the caption) on a one-page PDF of page_width x
// page_height points, as PDF bytes.
std::string draw_qr_overlay(const QrImage& qr_image, double page_width, double page_height) {
    if (!is_valid(qr_image))
        throw StageError("La imagen del codigo QR no es valida");
    const QByteArray png = png_of(qr_image);
    HaruDocument document("No se pudo crear el sello del codigo QR");
    HPDF_Page page = document.add_page(page_width, page_height);
    // PDF coordinates start at the bottom left, so x is measured back from the right edge and y up
    // from the bottom. The box leaves 4 points around the image and 10 more below it for the
    // caption: an image of 80 points would get a box 88 wide and 98 high, starting 14 points below
    // the image.
    const auto x = static_cast<HPDF_REAL>(page_width - config::QR_SIZE - config::QR_MARGIN_RIGHT);
    const auto y = static_cast<HPDF_REAL>(config::QR_MARGIN_BOTTOM);
    const auto size = static_cast<HPDF_REAL>(config::QR_SIZE);
    const auto box_x = static_cast<HPDF_REAL>(x - PADDING);
    const auto box_y = static_cast<HPDF_REAL>(y - PADDING - CAPTION_STRIP);
    const auto box_width = static_cast<HPDF_REAL>(size + 2 * PADDING);
    const auto box_height = static_cast<HPDF_REAL>(size + 2 * PADDING + CAPTION_STRIP);

    // The white box goes down first so that page content under the stamp does not show through.
    // Painting uses up the path, which is why the rectangle is described again for the frame.
    HPDF_Page_SetRGBFill(page, 1, 1, 1);
    HPDF_Page_Rectangle(page, box_x, box_y, box_width, box_height);
    HPDF_Page_Fill(page);

    HPDF_Page_SetRGBStroke(page, 0.7f, 0.7f, 0.7f);
    HPDF_Page_SetLineWidth(page, 0.5f);
    HPDF_Page_Rectangle(page, box_x, box_y, box_width, box_height);
    HPDF_Page_Stroke(page);

    HPDF_Image image = HPDF_LoadPngImageFromMem(document.get(),
                                                reinterpret_cast<const HPDF_BYTE*>(png.constData()),
                                                static_cast<HPDF_UINT>(png.size()));
    HPDF_Page_DrawImage(page, image, x, y, size, size);

    HPDF_Page_SetRGBFill(page, 0.4f, 0.4f, 0.4f);
    HPDF_Page_BeginText(page);
    HPDF_Page_SetFontAndSize(page, document.standard_font("Helvetica"),
                             static_cast<HPDF_REAL>(config::QR_LABEL_SIZE));
    // The width is measured with the current font, so the font must be set before this call. Half
    // of the leftover width centres the caption under the image; a caption wider than the image
    // sticks out equally on both sides.
    const HPDF_REAL width = HPDF_Page_TextWidth(page, config::QR_LABEL.c_str());
    HPDF_Page_TextOut(page, x + (size - width) / 2, static_cast<HPDF_REAL>(y - CAPTION_DROP),
                      config::QR_LABEL.c_str());
    HPDF_Page_EndText(page);
    return document.content();
}

}  // namespace

QrImage generate_qr_image(const std::string& url, int size_px) {
    if (size_px < 1)
        throw StageError("El tamano de la imagen del codigo QR no es valido");
    // Version 0 lets the encoder pick the smallest version that holds the text at level M.
    errno = 0;
    // errno is cleared just before this call, so ERANGE below can only come from the encoder.
    std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
        QRcode_encodeString8bit(url.c_str(), 0, QR_ECLEVEL_M), &QRcode_free);
    if (!code) {
        if (errno == ERANGE)
            throw StageError("El enlace es demasiado largo para un codigo QR");
        throw StageError("No se pudo generar el codigo QR");
    }

    const int modules = code->width;
    // Version 1 has 21 modules, so its side is (21 + 2 * 2) * 10 = 250 pixels. The raster starts
    // white, which leaves only the dark modules to paint.
    const int side = (modules + 2 * QUIET_ZONE_MODULES) * MODULE_PX;
    std::vector<std::uint8_t> raster(static_cast<std::size_t>(side) * side, 255);
    for (int row = 0; row < modules; ++row) {
        for (int column = 0; column < modules; ++column) {
            // Only the lowest bit of a libqrencode byte says whether the module is dark; the
            // higher bits describe its role in the symbol.
            if ((code->data[row * modules + column] & 1) == 0)
                continue;
            const int top = (row + QUIET_ZONE_MODULES) * MODULE_PX;
            const int left = (column + QUIET_ZONE_MODULES) * MODULE_PX;
            for (int y = top; y < top + MODULE_PX; ++y) {
                std::fill_n(raster.begin() + y * side + left, MODULE_PX, 0);
            }
        }
    }

    // Smooth scaling to exactly size_px x size_px: the modules keep sharp edges at the sizes the
    // stamp uses, and a grey seam only where a module edge falls inside an output pixel.
    const QImage scaled =
        grey_image(raster.data(), side)
            .scaled(size_px, size_px, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    // A failed scaling gives a null image of size zero, which must be caught before its rows are
    // read.
    if (scaled.width() != size_px || scaled.height() != size_px)
        throw StageError("No se pudo generar la imagen del codigo QR");
    QrImage result;
    result.size_px = size_px;
    result.pixels.resize(static_cast<std::size_t>(size_px) * size_px);
    for (int row = 0; row < size_px; ++row)
        std::copy_n(scaled.constScanLine(row), size_px,
                    result.pixels.begin() + static_cast<std::ptrdiff_t>(row) * size_px);
    return result;
}

// Writes the overlay to a temporary file and returns its path, leaving the file in place for the
// caller. insert_qr_into_pdf takes the overlay's bytes directly instead.
fs::path _create_qr_overlay(const QrImage& qr_image, double page_width, double page_height) {
    return write_temporary_file(".pdf", draw_qr_overlay(qr_image, page_width, page_height));
}

fs::path insert_qr_into_pdf(const fs::path& pdf_path, const QrImage& qr_image,
                            const std::optional<fs::path>& output_path) {
    const fs::path output = resolve_output_path(pdf_path, output_path, "_qr");
    std::unique_ptr<QPDF> pdf = open_input_pdf(pdf_path);
    std::vector<QPDFPageObjectHelper> pages = input_pages(*pdf, pdf_path);
    if (pages.empty())
        throw StageError("El archivo " + pdf_path.string() + " no tiene paginas");

    QPDFPageObjectHelper& first_page = pages.front();
    // The overlay page takes its width and height from the first page's box, so the stamp's
    // margins count from that page's own right and bottom edges. A box from 10 to 605 gives an
    // overlay 595 points wide.
    const QPDFObjectHandle::Rectangle box = effective_media_box(first_page);
    const QPDFObjectHandle form =
        import_overlay_form(*pdf, draw_qr_overlay(qr_image, box.urx - box.llx, box.ury - box.lly));
    OverlayPlacer(*pdf).place(first_page, form);
    // Writing comes last because it takes over the document; the page and form handles above
    // belong to it and are not used afterwards.
    write_pdf(std::move(pdf), output);
    return output;
}

}  // namespace pdf_processor
