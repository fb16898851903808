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

// Word document to OUTPUT_DIR / (base name + ".pdf"): the office suite first, then the
// built-in DOCX-to-HTML-to-PDF fallback. Throws ConversionError when both fail (the office
// suite's own error is not passed on); its text names the reason when the file is protected by
// a password, a Word 97-2003 document, damaged, or no Word document at all.
std::filesystem::path convert_word_to_pdf(const std::filesystem::path& docx_path);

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

// The number of pages of an unprotected PDF. Throws std::runtime_error when it cannot be read.
int count_pdf_pages(const std::filesystem::path& pdf_path);

// Stores the watermarked PDF (path, cloud name) publicly; returns (file id, public link).
using DriveLinkCallback = std::function<std::pair<std::string, std::string>(
    const std::filesystem::path&, const std::string&)>;

struct ProcessResult {
    std::vector<std::string> steps;
    std::string file_id;
    std::string drive_link;
    std::filesystem::path final_pdf;
    std::filesystem::path printable_pdf;
    std::string pdf_name;
};

// Runs the whole pipeline for one document. Errors of any stage pass through unchanged:
// ConversionError, StageError, whatever drive_link_callback throws, and std::runtime_error when
// the printable copy cannot be made.
ProcessResult process_document(const std::filesystem::path& docx_path, const std::string& password,
                               const DriveLinkCallback& drive_link_callback);

}  // namespace pdf_processor
