// Internal helpers shared by the stamping and protection stages: owner-only temporary files,
// output names, opening and writing PDFs with qpdf, placing a one-page overlay over pages, and
// a libharu document that throws on error.
#pragma once

#include <hpdf.h>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFPageObjectHelper.hh>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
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

// A new file made by create_temporary_file holding content. The caller removes it.
std::filesystem::path write_temporary_file(const std::string& suffix, std::string_view content);

// Removes a file; a failure is ignored (the file stays where it is).
void remove_quietly(const std::filesystem::path& path);

// output_path when given, else pdf_path with suffix put before its last extension
// (X.pdf gives X<suffix>.pdf beside it). Refuses an output that is the input file itself, which
// writing would destroy while it is still being read.
std::filesystem::path resolve_output_path(const std::filesystem::path& pdf_path,
                                          const std::optional<std::filesystem::path>& output_path,
                                          const std::string& suffix);

// Opens pdf_path for reading. A missing file, a file that is not a PDF and an encrypted PDF
// (qpdf would quietly open one whose user password is empty) fail with a StageError; a file
// left short by a full disk, with config::DiskFullError.
// When pdf_path is the file that write_pdf last wrote without a password and the file is
// unchanged since (same path, device, inode, size, modification and change times), the document
// write_pdf kept is handed over instead of parsing the file again; the caller then owns it.
std::unique_ptr<QPDF> open_input_pdf(const std::filesystem::path& pdf_path);

// The pages of pdf, opened from pdf_path, in order; a page tree that cannot be read fails with a
// StageError.
std::vector<QPDFPageObjectHelper> input_pages(QPDF& pdf, const std::filesystem::path& pdf_path);

// For a PDF that cannot be read: config::DiskFullError when its folder's disk is full (the file
// was written short), a StageError "no es un PDF valido" otherwise.
[[noreturn]] void throw_damaged(const std::filesystem::path& pdf_path);

// The page's effective media box (inherited from the page tree when the page has none).
QPDFObjectHandle::Rectangle effective_media_box(QPDFPageObjectHelper& page);

// The first page of a one-page PDF held in overlay_pdf, copied into target as a form XObject
// (an indirect object that any number of pages may draw).
QPDFObjectHandle import_overlay_form(QPDF& target, std::string_view overlay_pdf);

// Draws forms over pages of one document, unscaled, with the form's origin on the lower-left
// corner of the page's media box. The page's existing content is wrapped in q/Q so it cannot move
// or clip the overlay. Pages that share a form and a media box corner share the content streams
// that draw it, so a long document gains two small objects, not two per page.
class OverlayPlacer {
  public:
    explicit OverlayPlacer(QPDF& target) : target_(target) {}

    void place(QPDFPageObjectHelper& page, const QPDFObjectHandle& form);

  private:
    // The name of form in the page's /XObject resources, added under a new name when missing.
    std::string resource_name(QPDFPageObjectHelper& page, const QPDFObjectHandle& form);

    QPDF& target_;
    QPDFObjectHandle save_state_;
    // Drawing streams by resource name, form object and media box corner.
    std::map<std::tuple<std::string, QPDFObjGen, double, double>, QPDFObjectHandle> drawings_;
};

// Writes pdf to output_path, plain, or encrypted with AES-256 (revision 6) when password is
// given, the password serving as user and owner password. A plain output's document is kept in
// memory for the next open_input_pdf of the same file (one document at a time).
void write_pdf(std::unique_ptr<QPDF> pdf, const std::filesystem::path& output_path,
               const std::optional<std::string>& password = std::nullopt);

// Frees the document write_pdf kept, if any.
void release_kept_document();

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
    // The document as PDF bytes.
    std::string content();

  private:
    std::string what_failed_;
    HPDF_Doc document_ = nullptr;
};

}  // namespace pdf_processor
