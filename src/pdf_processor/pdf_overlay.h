// Internal helpers shared by the stamping and protection stages: owner-only temporary files,
// output names, opening and writing PDFs with qpdf, placing a one-page overlay over a page, and
// a libharu document that throws on error.
#pragma once

#include <hpdf.h>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFPageObjectHelper.hh>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pdf_processor/errors.h"

namespace pdf_processor {

// A new, empty, uniquely named file in the system's temporary folder, readable and writable by
// its owner only, whose name ends with suffix (e.g. ".pdf"). The caller removes it.
std::filesystem::path create_temporary_file(const std::string& suffix);

// Fills a file made by create_temporary_file with content. The file is written in place, not
// truncated and rewritten: on ext4 a truncate-and-rewrite forces writeback at close, which makes
// removing the short-lived file wait for the disk.
void fill_temporary_file(const std::filesystem::path& path, std::string_view content);

// Removes a file; a failure is ignored (the file stays where it is).
void remove_quietly(const std::filesystem::path& path);

// output_path when given, else pdf_path with suffix put before its last extension
// (X.pdf gives X<suffix>.pdf beside it). Refuses an output that is the input file itself, which
// writing would destroy while it is still being read.
std::filesystem::path resolve_output_path(const std::filesystem::path& pdf_path,
                                          const std::optional<std::filesystem::path>& output_path,
                                          const std::string& suffix);

// Opens pdf_path for reading. A missing file, a file that is not a PDF and an encrypted PDF
// (qpdf would quietly open one whose user password is empty) fail with a StageError.
void open_input_pdf(QPDF& pdf, const std::filesystem::path& pdf_path);

// Opens pdf_path into pdf as open_input_pdf does and returns its pages in order; a page tree
// that cannot be read fails with a StageError.
std::vector<QPDFPageObjectHelper> open_input_pages(QPDF& pdf,
                                                   const std::filesystem::path& pdf_path);

// The page's effective media box (inherited from the page tree when the page has none).
QPDFObjectHandle::Rectangle effective_media_box(QPDFPageObjectHelper& page);

// Places the first page of the PDF at overlay_path over page, unscaled, with its origin on the
// lower-left corner of the page's media box. The page's existing content is wrapped in q/Q so it
// cannot move or clip the overlay. Everything the overlay needs is copied into target at once,
// so the overlay file may be removed before target is written.
void place_overlay(QPDF& target, QPDFPageObjectHelper& page,
                   const std::filesystem::path& overlay_path);

// Writes pdf to output_path, plain, or encrypted with AES-256 (revision 6) when password is
// given, the password serving as user and owner password.
void write_pdf(QPDF& pdf, const std::filesystem::path& output_path,
               const std::optional<std::string>& password = std::nullopt);

// A libharu document freed on every path. Any libharu error throws a StageError whose text
// starts with what_failed.
class HaruDocument {
  public:
    explicit HaruDocument(std::string what_failed);
    ~HaruDocument();
    HaruDocument(const HaruDocument&) = delete;
    HaruDocument& operator=(const HaruDocument&) = delete;

    HPDF_Doc get() const { return document_; }

    // A one-page document of width x height points; returns the page.
    HPDF_Page add_page(double width, double height);
    // A standard font referenced by name, in WinAnsiEncoding.
    HPDF_Font standard_font(const char* name);
    // Writes the document to path, a file made by create_temporary_file.
    void save(const std::filesystem::path& path);

  private:
    std::string what_failed_;
    HPDF_Doc document_ = nullptr;
};

}  // namespace pdf_processor
