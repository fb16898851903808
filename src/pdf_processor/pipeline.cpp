// The pipeline driver: the stages in their fixed order, with a step message before and after each.
#include "pdf_processor/pdf_processor.h"

#include <system_error>

#include "config/config.h"
#include "pdf_processor/pdf_overlay.h"
#include "pdf_processor/pipeline_files.h"

namespace pdf_processor {

namespace fs = std::filesystem;

ProcessResult process_document(const fs::path& docx_path, const std::string& password,
                               const DriveLinkCallback& drive_link_callback) {
    ProcessResult result;
    auto& steps = result.steps;
    // A run that stops between two stages leaves no document in memory for the next run.
    struct ReleaseKeptDocument {
        ~ReleaseKeptDocument() { release_kept_document(); }
    } release_at_the_end;

    steps.emplace_back("Convirtiendo documento...");
    const fs::path converted_pdf = convert_word_to_pdf(docx_path);
    steps.emplace_back("Documento convertido a PDF.");

    const std::string base = base_name(docx_path);
    const std::string pdf_name = base + ".pdf";
    const fs::path pdf_watermarked = config::OUTPUT_DIR / (base + "_wm.pdf");
    const fs::path pdf_with_qr = config::OUTPUT_DIR / (base + "_con_qr.pdf");
    const fs::path final_pdf = config::OUTPUT_DIR / (base + "_final.pdf");
    const fs::path printable_pdf = config::OUTPUT_DIR / (base + "_para_imprimir.pdf");

    steps.emplace_back("Aplicando marca de agua DEMO...");
    add_watermark_to_pdf(converted_pdf, pdf_watermarked);
    steps.emplace_back("Marca de agua aplicada.");

    steps.emplace_back("Subiendo documento a la nube...");
    auto [file_id, drive_link] = drive_link_callback(pdf_watermarked, pdf_name);
    steps.emplace_back("Documento subido correctamente.");

    steps.emplace_back("Generando codigo QR...");
    const QrImage qr_image = generate_qr_image(drive_link, 300);
    steps.emplace_back("Codigo QR generado.");

    steps.emplace_back("Insertando QR en el documento...");
    insert_qr_into_pdf(pdf_watermarked, qr_image, pdf_with_qr);
    steps.emplace_back("QR insertado correctamente.");

    steps.emplace_back("Aplicando proteccion con contrasena...");
    protect_pdf_with_password(pdf_with_qr, password, final_pdf);
    steps.emplace_back("Documento protegido.");

    copy_file_with_metadata(pdf_with_qr, printable_pdf);
    steps.emplace_back("Documento listo para imprimir.");

    result.file_id = std::move(file_id);
    result.drive_link = std::move(drive_link);
    result.final_pdf = final_pdf;
    result.printable_pdf = printable_pdf;
    result.pdf_name = pdf_name;
    steps.emplace_back("Proceso completado (version DEMO).");

    // An intermediate that cannot be removed stays; the run has still succeeded.
    for (const fs::path& intermediate : {converted_pdf, pdf_watermarked, pdf_with_qr}) {
        std::error_code ignored;
        fs::remove(intermediate, ignored);
    }
    return result;
}

}  // namespace pdf_processor
