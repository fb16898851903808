// The document pipeline: Word to PDF, the watermark, the QR code stamp, password protection,
// and the driver that runs them in order.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pdf_processor/errors.h"

namespace pdf_processor {

inline const std::string WATERMARK_TEXT = "DEMO - Selloria";

// A square 8-bit grey image, row by row (0 black, 255 white).
struct QrImage {
    int size_px = 0;
    std::vector<std::uint8_t> pixels;

    bool operator==(const QrImage&) const = default;
};

// Makes sure standard output and standard error exist: each closed one is reopened on the
// null device. Called once at start-up. Throws nothing.
void ensure_standard_streams();

// Word document to output_path (by default OUTPUT_DIR / (base name + ".pdf")): the office suite
// first, then the built-in DOCX-to-HTML-to-PDF fallback. Throws ConversionError when both fail (the
// office suite's own error is not passed on); its text names the reason when the file is protected
// by a password, a Word 97-2003 document, damaged, or no Word document at all.
std::filesystem::path convert_word_to_pdf(
    const std::filesystem::path& docx_path,
    const std::optional<std::filesystem::path>& output_path = std::nullopt);

// The watermark on every page. Without output_path: X.pdf gives X_watermarked.pdf.
// Throws StageError.
std::filesystem::path add_watermark_to_pdf(
    const std::filesystem::path& pdf_path,
    const std::optional<std::filesystem::path>& output_path = std::nullopt);

// The QR code of url, level M, smallest version, resampled to size_px square. Throws StageError
// when the code or its image cannot be made (a size that is not positive, a url too long).
QrImage generate_qr_image(const std::string& url, int size_px = 300);

// The QR box on the first page. Without output_path: X.pdf gives X_qr.pdf. Throws StageError.
std::filesystem::path insert_qr_into_pdf(
    const std::filesystem::path& pdf_path, const QrImage& qr_image,
    const std::optional<std::filesystem::path>& output_path = std::nullopt);

// AES-256 (revision 6) with password as user and owner password.
// Without output_path: X.pdf gives X_protected.pdf. Throws StageError.
std::filesystem::path protect_pdf_with_password(
    const std::filesystem::path& pdf_path, const std::string& password,
    const std::optional<std::filesystem::path>& output_path = std::nullopt);

// Whether password opens the protected PDF at pdf_path: qpdf checks it against the file's own
// encryption dictionary, as a reader would, and it must match the user or the owner password
// of an encrypted file. False for a file that is missing, damaged or not encrypted. Throws
// nothing but std::bad_alloc.
bool opens_with_password(const std::filesystem::path& pdf_path, const std::string& password);

// The number of pages of an unprotected PDF. Throws std::runtime_error when it cannot be read.
int count_pdf_pages(const std::filesystem::path& pdf_path);

// Reserves the cloud copy of the document named pdf_name (the cloud name) and returns (file id,
// public link). Nothing is stored yet: the caller stores the protected PDF under that id once
// the pipeline has made it.
using DriveLinkCallback =
    std::function<std::pair<std::string, std::string>(const std::string& pdf_name)>;

struct ProcessResult {
    std::vector<std::string> steps;
    std::string file_id;
    std::string drive_link;
    // Where the two finished files go in the output folder (place_finished_files).
    std::filesystem::path final_pdf;
    std::filesystem::path printable_pdf;
    std::string pdf_name;
    // The run's own folder inside the instance's work folder, holding the finished files until
    // they are placed or discarded.
    std::filesystem::path staging_folder;
    std::filesystem::path staged_final_pdf;
    std::filesystem::path staged_printable_pdf;
    // The seal's certificate (holder, SHA-256 fingerprint of its DER); empty when not sealed.
    std::string signer;
    std::string signer_fingerprint;
};

// Runs the whole pipeline for one document in a folder of its own inside config::work_folder()
// (removed when the run fails); the output folder is not touched. Errors of any stage pass
// through unchanged: ConversionError, StageError, whatever drive_link_callback throws, and
// std::runtime_error when the printable copy or the run's folder cannot be made.
// With a seal, the protected PDF is also signed (seal.h; SealError when that fails); the
// printable copy never is.
class Seal;
ProcessResult process_document(const std::filesystem::path& docx_path, const std::string& password,
                               const DriveLinkCallback& drive_link_callback,
                               const Seal* seal = nullptr);

// Moves the two finished files of a run into the output folder, each appearing whole under its
// name (a file of the same name is replaced), and removes the run's folder. Throws
// std::runtime_error with Spanish text when a file cannot be placed.
void place_finished_files(const ProcessResult& result);

// Removes the run's folder and what it holds. Throws nothing.
void discard_staged_files(const ProcessResult& result) noexcept;

// Removes what place_finished_files of an instance that ended left half-copied in the output
// folder (only when the output folder lies on another file system than the work folder).
// Throws nothing.
void sweep_partial_output() noexcept;

}  // namespace pdf_processor
