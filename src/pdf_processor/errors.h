// The errors of the document pipeline. Both carry Spanish text the user can read.
#pragma once

#include <stdexcept>

namespace pdf_processor {

// A stage (watermark, QR code, protection) could not read its input PDF, draw its overlay or
// write its output.
class StageError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// A Word document could not be converted to PDF: it is not a readable DOCX within the limits
// (protected by a password, Word 97-2003, damaged, or another kind of file), or the converted
// PDF could not be written.
class ConversionError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

}  // namespace pdf_processor
