/*
 * Supplies the pipeline's file-level steps: naming outputs, copying with metadata, and recognising
 * a written PDF.
 */
#include "pdf_processor/pipeline_files.h"

#include <fstream>
#include <stdexcept>
#include <system_error>

#include "config/system_files.h"

namespace pdf_processor {

namespace fs = std::filesystem;

std::string base_name(const fs::path& document) {
    return document.filename().stem().string();
}

void copy_file_with_metadata(const fs::path& source, const fs::path& target) {
    const std::runtime_error failure("No se pudo crear la copia para imprimir del documento.");
    std::error_code error;
    fs::copy_file(source, target, fs::copy_options::overwrite_existing, error);
    if (error)
        throw failure;
    // The times are read after the copy, as the copy itself may have touched the access time.
    if (!config::copy_mode_and_times(source, target))
        throw failure;
}

bool is_finished_pdf(const fs::path& path) {
    std::error_code error;
    // On failure file_size returns the largest value, not zero, so the error code is tested as
    // well.
    if (fs::file_size(path, error) == 0 || error)
        return false;
    std::ifstream file(path, std::ios::binary);
    char magic[5] = {};
    file.read(magic, sizeof magic);
    // A file shorter than five bytes puts the stream in a failed state, so it is rejected before
    // its bytes are compared.
    return file && std::string(magic, sizeof magic) == "%PDF-";
}

}  // namespace pdf_processor
