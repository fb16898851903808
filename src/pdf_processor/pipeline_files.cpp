#include "pdf_processor/pipeline_files.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>
#include <stdexcept>
#include <system_error>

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
    struct stat status {};
    if (::stat(source.c_str(), &status) != 0)
        throw failure;
    fs::permissions(target, static_cast<fs::perms>(status.st_mode & 07777), error);
    const struct timespec times[2] = {status.st_atim, status.st_mtim};
    if (error || ::utimensat(AT_FDCWD, target.c_str(), times, 0) != 0)
        throw failure;
}

bool is_finished_pdf(const fs::path& path) {
    std::error_code error;
    if (fs::file_size(path, error) == 0 || error)
        return false;
    std::ifstream file(path, std::ios::binary);
    char magic[5] = {};
    file.read(magic, sizeof magic);
    return file && std::string(magic, sizeof magic) == "%PDF-";
}

}  // namespace pdf_processor
