#include "issuing/issuer.h"

#include <filesystem>
#include <mutex>
#include <system_error>

#include "config/config.h"
#include "config/files.h"
#include "config/work_folder.h"
#include "drive_service/drive_service.h"
#include "issuing/expiry.h"
#include "issuing/file_digest.h"
#include "issuing/output_files.h"
#include "issuing/password_rule.h"
#include "issuing/register_in_drive.h"

namespace issuing {

namespace {

namespace fs = std::filesystem;

// Step messages that hold a link or a local path stay out of the log.
bool may_show_step(const std::string& step) {
    return step.find("http") == std::string::npos && step.find(":\\") == std::string::npos &&
           step.find(":/") == std::string::npos;
}

std::string file_name_text(const fs::path& path) {
    return config::display_name(path);
}

// Held from choosing a document's output names until its register row names them, so two
// documents published at once never choose the same free names.
std::mutex output_names_mutex;

void remove_placed(const OutputNames& names) noexcept {
    std::error_code ignored;
    fs::remove(names.final_pdf, ignored);
    fs::remove(names.printable_pdf, ignored);
}

}  // namespace

std::optional<history::IssuedDocument> find_earlier_issue(history::Register& issued,
                                                          const fs::path& document,
                                                          const std::string& company) {
    const std::optional<std::string> digest = file_sha256(document);
    if (!digest)
        return std::nullopt;
    // documents() is newest first.
    for (history::IssuedDocument& row : issued.documents()) {
        if (row.source_sha256 == *digest && row.company == company &&
            row.state == history::State::shared) {
            return std::move(row);
        }
    }
    return std::nullopt;
}

Issuer::Issuer(drive_service::DriveService& drive, history::Register& issued)
    : drive_(drive), issued_(issued) {}

std::optional<history::IssuedDocument> Issuer::earlier_issue(const DocumentRequest& request,
                                                             const RowIds& taken) {
    const std::optional<std::string> digest = file_sha256(request.document);
    if (!digest)
        return std::nullopt;
    const std::string signer = seal_ ? seal_->certificate().fingerprint : std::string();
    // documents() is newest first.
    for (history::IssuedDocument& row : issued_.documents()) {
        if (row.source_sha256 != *digest || row.company != request.company ||
            row.state != history::State::shared || row.expires_on != request.expires_on ||
            taken.contains(row.id)) {
            continue;
        }
        // A copy without the seal the issuer now signs with is not the one asked for.
        if (!signer.empty() && row.signer_fingerprint != signer)
            continue;
        std::error_code ignored;
        if (!fs::is_regular_file(row.final_pdf, ignored) ||
            !fs::is_regular_file(row.printable_pdf, ignored)) {
            continue;
        }
        // The local protected PDF is the copy in Drive (the same bytes), and the reader of its
        // link would need the earlier password, not this one.
        if (file_sha256(row.final_pdf) != row.sha256 ||
            !pdf_processor::opens_with_password(row.final_pdf, request.password))
            continue;
        // Deleted or made private in Drive's own page since: the link no longer serves.
        if (drive_.file_state(row.file_id) != drive_service::DriveService::FileState::public_link)
            continue;
        return std::move(row);
    }
    return std::nullopt;
}

PreparedDocument Issuer::prepare(const DocumentRequest& request, const LogLine& log) {
    // The one gate for every front: no document leaves with an empty or short password.
    if (const std::string problem = password_problem(trimmed_password(request.password));
        !problem.empty()) {
        throw PasswordRefusedError(problem);
    }
    if (const std::string problem = expiry_problem(request.expires_on); !problem.empty())
        throw std::runtime_error(problem);
    std::string source_sha256 = file_sha256(request.document).value_or("");
    const pdf_processor::DriveLinkCallback reserve_link = [this, &log](const std::string&) {
        log("Reservando enlace en la nube...");
        std::string id = drive_.reserve_file_id();
        std::string link = drive_.get_public_link(id);
        return std::pair{std::move(id), std::move(link)};
    };
    PreparedDocument prepared{
        request,
        pdf_processor::process_document(request.document, request.password, reserve_link,
                                        seal_ ? &*seal_ : nullptr),
        std::move(source_sha256)};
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
    row.state = history::State::issuing;
    row.owner = config::instance_id();
    // Set here, not by the register: the file's appProperties carry the same time.
    row.issued_at = history::utc_now();
    row.expires_on = prepared.request.expires_on;
    row.source_sha256 = prepared.source_sha256;
    row.signer = result.signer;
    row.signer_fingerprint = result.signer_fingerprint;
    OutputNames names;
    try {
        const std::optional<std::string> digest = file_sha256(result.staged_final_pdf);
        std::error_code error;
        const auto size = fs::file_size(result.staged_final_pdf, error);
        if (!digest || error)
            throw std::runtime_error("no se pudo leer el documento protegido.");
        row.sha256 = *digest;
        row.size_bytes = static_cast<std::int64_t>(size);
        row.pages = pdf_processor::count_pdf_pages(result.staged_printable_pdf);
        std::lock_guard lock(output_names_mutex);
        names = choose_output_names(result.final_pdf.parent_path(),
                                    prepared.request.document.stem().string(), issued_.documents());
        row.final_pdf = names.final_pdf;
        row.printable_pdf = names.printable_pdf;
        row.id = issued_.add(row);
    } catch (const std::exception& error) {
        pdf_processor::discard_staged_files(result);
        const auto* register_error = dynamic_cast<const history::RegisterError*>(&error);
        throw JournalError(
            "No se pudo anotar el documento en el registro de documentos emitidos antes de "
            "subirlo, y no se envio nada a Google Drive. Detalle: " +
                std::string(error.what()),
            register_error != nullptr ? register_error->reason
                                      : history::RegisterError::Reason::other);
    }

    log("Subiendo documento a la nube...");
    bool placed = false;
    try {
        drive_.create_file(result.file_id, result.staged_final_pdf, result.pdf_name,
                           properties_of(row));
        drive_.make_public(result.file_id);
        // Issued means both PDFs in place: a pair that cannot be placed takes the document
        // back out of Drive like any other failure.
        place_pair(result.staged_final_pdf, result.staged_printable_pdf, names);
        placed = true;
        pdf_processor::discard_staged_files(result);
        // Drive must hold only what the register lists as issued: without this mark the
        // document is taken back below.
        issued_.set_state(row.id, history::State::shared);
    } catch (...) {
        // Nobody has received the link yet: the copy goes, and the row says so. When Drive
        // cannot be reached now, the row stays under way without an owner, for the next
        // connection to settle. The local PDFs carry a QR code that leads nowhere: they go too.
        pdf_processor::discard_staged_files(result);
        if (placed)
            remove_placed(names);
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
    return row;
}

}  // namespace issuing
