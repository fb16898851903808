// The pipeline driver: the stages in their fixed order, with a step message before and after each.
// A run works in a folder of its own inside the instance's work folder, so the output folder only
// ever receives finished files, and a run that dies leaves its pieces where the next start
// sweeps them.
#include "pdf_processor/pdf_processor.h"

#include <atomic>
#include <stdexcept>
#include <system_error>

#include "config/config.h"
#include "config/files.h"
#include "config/system_files.h"
#include "config/work_folder.h"
#include "pdf_processor/pdf_overlay.h"
#include "pdf_processor/pipeline_files.h"
#include "pdf_processor/seal.h"

namespace pdf_processor {

namespace fs = std::filesystem;

namespace {

// The prefix of a file that place_finished_files is copying into the output folder.
const std::string PARTIAL_PREFIX = ".selloria-parcial-";

fs::path new_run_folder() {
    static std::atomic<unsigned> runs{0};
    const fs::path folder = config::work_folder() / ("run-" + std::to_string(++runs));
    std::error_code error;
    fs::remove_all(folder, error);
    if (!fs::create_directory(folder, error) || error) {
        if (config::is_disk_full(error.value())) {
            throw config::DiskFullError("No se pudo crear la carpeta de trabajo " +
                                        folder.string() + ": " + config::DISK_FULL_TEXT + ".");
        }
        throw std::runtime_error("No se pudo crear la carpeta de trabajo " + folder.string() + ".");
    }
    return folder;
}

void make_owner_only(const fs::path& file) {
    if (config::set_file_mode(file, fs::perms::owner_read | fs::perms::owner_write) != 0)
        throw std::runtime_error("No se pudo proteger el archivo " + config::display_name(file) +
                                 ".");
}

// A file could not be written into folder: DiskFullError when its disk is full, the given
// error otherwise.
[[noreturn]] void fail_to_write(const fs::path& folder, const std::string& text) {
    if (config::folder_is_full(folder))
        throw config::DiskFullError(text + " (" + config::DISK_FULL_TEXT + ").");
    throw std::runtime_error(text + ".");
}

// Puts source at target whole: a rename when both lie on one file system, otherwise a copy
// under a hidden name beside the target, renamed into place.
void place(const fs::path& source, const fs::path& target) {
    std::error_code error;
    fs::rename(source, target, error);
    if (!error)
        return;
    const fs::path partial =
        target.parent_path() / config::utf8_path(PARTIAL_PREFIX + config::instance_id() + "-" +
                                                 target.filename().string());
    try {
        copy_file_with_metadata(source, partial);
    } catch (const std::exception&) {
        fs::remove(partial, error);
        fail_to_write(target.parent_path(), "No se pudo guardar " + config::display_name(target) +
                                                " en la carpeta de salida");
    }
    fs::rename(partial, target, error);
    if (error) {
        fs::remove(partial, error);
        fail_to_write(target.parent_path(), "No se pudo guardar " + config::display_name(target) +
                                                " en la carpeta de salida");
    }
}

}  // namespace

ProcessResult process_document(const fs::path& docx_path, const std::string& password,
                               const DriveLinkCallback& drive_link_callback, const Seal* seal) {
    ProcessResult result;
    auto& steps = result.steps;
    // A run that stops between two stages leaves no document in memory for the next run.
    struct ReleaseKeptDocument {
        ~ReleaseKeptDocument() { release_kept_document(); }
    } release_at_the_end;

    const std::string base = base_name(docx_path);
    result.staging_folder = new_run_folder();
    // A failed run leaves nothing of itself behind.
    struct DiscardUnlessReturned {
        ProcessResult& result;
        bool returned = false;
        ~DiscardUnlessReturned() {
            if (!returned)
                discard_staged_files(result);
        }
    } discard{result};
    const fs::path& work = result.staging_folder;

    steps.emplace_back("Convirtiendo documento...");
    const fs::path converted_pdf =
        convert_word_to_pdf(docx_path, work / config::utf8_path(base + ".pdf"));
    steps.emplace_back("Documento convertido a PDF.");

    // The cloud copy's name is text: a name whose bytes are no UTF-8 is read leniently.
    const std::string pdf_name = config::lenient_utf8(base) + ".pdf";
    const fs::path pdf_watermarked = work / config::utf8_path(base + "_wm.pdf");
    const fs::path pdf_with_qr = work / config::utf8_path(base + "_con_qr.pdf");
    result.staged_final_pdf = work / config::utf8_path(base + "_final.pdf");
    result.staged_printable_pdf = work / config::utf8_path(base + "_para_imprimir.pdf");

    steps.emplace_back("Aplicando marca de agua DEMO...");
    add_watermark_to_pdf(converted_pdf, pdf_watermarked);
    steps.emplace_back("Marca de agua aplicada.");

    steps.emplace_back("Reservando enlace en la nube...");
    auto [file_id, drive_link] = drive_link_callback(pdf_name);
    steps.emplace_back("Enlace reservado.");

    steps.emplace_back("Generando codigo QR...");
    const QrImage qr_image = generate_qr_image(drive_link, 300);
    steps.emplace_back("Codigo QR generado.");

    steps.emplace_back("Insertando QR en el documento...");
    insert_qr_into_pdf(pdf_watermarked, qr_image, pdf_with_qr);
    steps.emplace_back("QR insertado correctamente.");

    steps.emplace_back("Aplicando proteccion con contrasena...");
    if (seal == nullptr) {
        protect_pdf_with_password(pdf_with_qr, password, result.staged_final_pdf);
        steps.emplace_back("Documento protegido.");
    } else {
        protect_and_seal_pdf(pdf_with_qr, password, *seal, result.staged_final_pdf);
        result.signer = seal->certificate().holder;
        result.signer_fingerprint = seal->certificate().fingerprint;
        steps.emplace_back("Documento protegido.");
        steps.emplace_back("Documento sellado digitalmente.");
    }

    try {
        copy_file_with_metadata(pdf_with_qr, result.staged_printable_pdf);
    } catch (const std::runtime_error&) {
        fail_to_write(work, "No se pudo crear la copia para imprimir del documento");
    }
    // Both finished files are the owner's alone from here on (a rename or a copy into place
    // keeps the bits): the printable copy opens without a password.
    make_owner_only(result.staged_final_pdf);
    make_owner_only(result.staged_printable_pdf);
    steps.emplace_back("Documento listo para imprimir.");

    result.file_id = std::move(file_id);
    result.drive_link = std::move(drive_link);
    result.final_pdf = config::OUTPUT_DIR / (base + "_final.pdf");
    result.printable_pdf = config::OUTPUT_DIR / (base + "_para_imprimir.pdf");
    result.pdf_name = pdf_name;
    steps.emplace_back("Proceso completado (version DEMO).");

    // The intermediates go now; the two finished files wait in the run's folder.
    for (const fs::path& intermediate : {converted_pdf, pdf_watermarked, pdf_with_qr}) {
        std::error_code ignored;
        fs::remove(intermediate, ignored);
    }
    discard.returned = true;
    return result;
}

void place_finished_files(const ProcessResult& result) {
    place(result.staged_final_pdf, result.final_pdf);
    place(result.staged_printable_pdf, result.printable_pdf);
    discard_staged_files(result);
}

void discard_staged_files(const ProcessResult& result) noexcept {
    if (result.staging_folder.empty())
        return;
    std::error_code ignored;
    fs::remove_all(result.staging_folder, ignored);
}

void sweep_partial_output() noexcept {
    std::error_code error;
    for (const fs::directory_entry& entry : fs::directory_iterator(config::OUTPUT_DIR, error)) {
        const std::string name = entry.path().filename().string();
        if (!name.starts_with(PARTIAL_PREFIX))
            continue;
        // ".selloria-parcial-<pid>-<hex>-<name>": the instance id is the next two parts.
        const std::string rest = name.substr(PARTIAL_PREFIX.size());
        const auto first = rest.find('-');
        const auto second = first == std::string::npos ? first : rest.find('-', first + 1);
        if (second == std::string::npos || !config::instance_alive(rest.substr(0, second))) {
            std::error_code ignored;
            fs::remove(entry.path(), ignored);
        }
    }
}

}  // namespace pdf_processor
