// Internal drawing functions of the watermark and QR code stages, for the stages themselves, their
// tests and the benchmark.
#pragma once

#include <filesystem>

#include "pdf_processor/pdf_processor.h"

namespace pdf_processor {

// Draws the watermark on a new one-page temporary PDF of page_width x page_height points and
// returns its path. The caller owns the file and removes it.
std::filesystem::path _create_watermark_overlay(double page_width, double page_height);

// Draws the QR box (white box, grey frame, the image, the caption) on a new one-page temporary PDF
// of page_width x page_height points and returns its path. The caller owns the file and removes it.
std::filesystem::path _create_qr_overlay(const QrImage& qr_image, double page_width,
                                         double page_height);

}  // namespace pdf_processor
