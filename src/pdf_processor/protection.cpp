// The protection stage: AES-256 under one password for user and owner.
#include <qpdf/QPDF.hh>

#include "pdf_processor/pdf_overlay.h"
#include "pdf_processor/pdf_processor.h"

namespace pdf_processor {

namespace fs = std::filesystem;

fs::path protect_pdf_with_password(const fs::path& pdf_path, const std::string& password,
                                   const std::optional<fs::path>& output_path) {
    const fs::path output = resolve_output_path(pdf_path, output_path, "_protected");
    write_pdf(open_input_pdf(pdf_path), output, password);
    return output;
}

}  // namespace pdf_processor
