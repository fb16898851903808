#include "issuing/issuer.h"

#include <filesystem>
#include <system_error>

#include "config/work_folder.h"
#include "drive_service/drive_service.h"
#include "issuing/file_digest.h"

namespace issuing {

namespace {

namespace fs = std::filesystem;

// Step messages that hold a link or a local path stay out of the log.
bool may_show_step(const std::string& step) {
    return step.find("http") == std::string::npos && step.find(":\\") == std::string::npos &&
           step.find(":/") == std::string::npos;
}

std::string file_name_text(const fs::path& path) {
    const std::u8string name = path.filename().u8string();
    return {name.begin(), name.end()};
}

}  // namespace

Issuer::Issuer(drive_service::DriveService& drive, history::Register& issued)
    : drive_(drive), issued_(issued) {}

PreparedDocument Issuer::prepare(const DocumentRequest& request, const LogLine& log) {
    const pdf_processor::DriveLinkCallback reserve_link = [this, &log](const std::string&) {
        log("Reservando enlace en la nube...");
        std::string id = drive_.reserve_file_id();
        std::string link = drive_.get_public_link(id);
        return std::pair{std::move(id), std::move(link)};
    };
    PreparedDocument prepared{
        request, pdf_processor::process_document(request.document, request.password, reserve_link,
                                                 seal_ ? &*seal_ : nullptr)};
    for (const std::string& step : prepared.result.steps) {
        if (may_show_step(step))
            log(step);
    }
    return prepared;
}

history::IssuedDocument Issuer::publish(const PreparedDocument& prepared, const LogLine& log) {
    const pdf_processor::ProcessResult& result = prepared.result;
    history::IssuedDocument row;
    row.document_name = file_name_text(prepared.request.document);
    row.company = prepared.request.company;
    row.file_id = result.file_id;
    row.link = result.drive_link;
    row.final_pdf = result.final_pdf;
    row.printable_pdf = result.printable_pdf;
    row.state = history::State::issuing;
    row.owner = config::instance_id();
    row.signer = result.signer;
    row.signer_fingerprint = result.signer_fingerprint;
    try {
        const std::optional<std::string> digest = file_sha256(result.staged_final_pdf);
        std::error_code error;
        const auto size = fs::file_size(result.staged_final_pdf, error);
        if (!digest || error)
            throw std::runtime_error("no se pudo leer el documento protegido.");
        row.sha256 = *digest;
        row.size_bytes = static_cast<std::int64_t>(size);
        row.pages = pdf_processor::count_pdf_pages(result.staged_printable_pdf);
        row.id = issued_.add(row);
    } catch (const std::exception& error) {
        pdf_processor::discard_staged_files(result);
        throw JournalError(
            "No se pudo anotar el documento en el registro de documentos emitidos antes de "
            "subirlo, y no se envio nada a Google Drive. Detalle: " +
            std::string(error.what()));
    }

    log("Subiendo documento a la nube...");
    try {
        drive_.create_file(result.file_id, result.staged_final_pdf, result.pdf_name);
        drive_.make_public(result.file_id);
        // Drive must hold only what the register lists as issued: without this mark the
        // document is taken back below.
        issued_.set_state(row.id, history::State::shared);
    } catch (...) {
        // Nobody has received the link yet: the copy goes, and the row says so. When Drive
        // cannot be reached now, the row stays under way without an owner, for the next
        // connection to settle. The local PDFs carry a QR code that leads nowhere: they go too.
        pdf_processor::discard_staged_files(result);
        try {
            drive_.remove_file(result.file_id);
            issued_.set_state(row.id, history::State::interrupted);
        } catch (...) {
            try {
                issued_.set_state(row.id, history::State::issuing);
            } catch (...) {
            }
        }
        throw;
    }
    row.state = history::State::shared;
    row.owner.clear();

    try {
        pdf_processor::place_finished_files(result);
    } catch (const std::exception& error) {
        // The document is issued and shared; only the local copies are missing.
        log(std::string("Aviso: ") + error.what());
    }
    return row;
}

}  // namespace issuing
