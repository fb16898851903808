#include "issuing/output_files.h"

#include <cerrno>
#include <mutex>
#include <set>
#include <system_error>

#include "config/files.h"
#include "config/system_files.h"
#include "config/work_folder.h"

namespace issuing {

namespace fs = std::filesystem;

namespace {

// The prefix of a copy under way into the output folder; the program's start sweeps those of
// instances that ended (pdf_processor::sweep_partial_output).
const std::string PARTIAL_PREFIX = ".selloria-parcial-";

std::string file_name_text(const fs::path& path) {
    return config::display_name(path);
}

void place_file(const fs::path& source, const fs::path& target) {
    int error = config::rename_no_replace(source, target);
    if (error == EXDEV) {
        // Another file system: a copy beside the target, then the same refusing rename.
        const fs::path partial =
            target.parent_path() / config::utf8_path(PARTIAL_PREFIX + config::instance_id() + "-" +
                                                     target.filename().string());
        std::error_code copy_error;
        fs::copy_file(source, partial, fs::copy_options::overwrite_existing, copy_error);
        error = copy_error ? copy_error.value() : config::rename_no_replace(partial, target);
        std::error_code ignored;
        fs::remove(partial, ignored);
        if (error == 0)
            fs::remove(source, ignored);
    }
    if (error != 0)
        throw OutputError(output_failure_text(target, error), config::is_disk_full(error));
}

std::mutex placer_mutex;
FilePlacer current_placer;

FilePlacer placer() {
    std::lock_guard lock(placer_mutex);
    return current_placer ? current_placer : FilePlacer(place_file);
}

// Whether a row's pair was placed, or may still be: an issued row (whatever became of its link
// since) and a run under way in a living program. A run that failed placed nothing, or took its
// pair back out: its names are free.
bool may_hold_files(const history::IssuedDocument& row) {
    switch (row.state) {
        case history::State::interrupted:
            return false;
        case history::State::issuing:
            return !row.owner.empty() && config::instance_alive(row.owner);
        default:
            return true;
    }
}

}  // namespace

std::string output_failure_text(const fs::path& target, int error_number) {
    std::string text = "No se pudo guardar " + file_name_text(target) + " en la carpeta de salida";
    if (config::is_disk_full(error_number))
        return text + ": el disco esta lleno. Libere espacio y vuelva a emitir el documento.";
    if (error_number == EACCES || error_number == EPERM || error_number == EROFS)
        return text + ": no hay permiso para escribir en ella.";
    if (error_number == EEXIST)
        return text + ": ya hay un archivo con ese nombre.";
    return text + " (" + std::generic_category().message(error_number) + ").";
}

OutputNames choose_output_names(const fs::path& folder, const std::string& base,
                                const std::vector<history::IssuedDocument>& rows) {
    std::set<fs::path> named;
    for (const history::IssuedDocument& row : rows) {
        if (!may_hold_files(row))
            continue;
        named.insert(row.final_pdf.lexically_normal());
        named.insert(row.printable_pdf.lexically_normal());
    }
    const auto taken = [&](const fs::path& path) {
        std::error_code ignored;
        return fs::exists(fs::symlink_status(path, ignored)) ||
               named.contains(path.lexically_normal());
    };
    for (int number = 1;; ++number) {
        const std::string stem = number == 1 ? base : base + " (" + std::to_string(number) + ")";
        OutputNames names{folder / config::utf8_path(stem + "_final.pdf"),
                          folder / config::utf8_path(stem + "_para_imprimir.pdf")};
        if (!taken(names.final_pdf) && !taken(names.printable_pdf))
            return names;
    }
}

void set_file_placer(FilePlacer placer) {
    std::lock_guard lock(placer_mutex);
    current_placer = std::move(placer);
}

void place_pair(const fs::path& staged_final, const fs::path& staged_printable,
                const OutputNames& names) {
    const FilePlacer place = placer();
    place(staged_final, names.final_pdf);
    try {
        place(staged_printable, names.printable_pdf);
    } catch (...) {
        // A protected PDF alone would pass for an issue whose printable copy is missing.
        std::error_code ignored;
        fs::remove(names.final_pdf, ignored);
        throw;
    }
}

}  // namespace issuing
