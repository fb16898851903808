// Issuing one document: the local half (a Drive id reserved ahead, the link formed from it, the
// PDFs made and protected) and the Drive half (one upload of the protected PDF under that id,
// then the public permission), journaled in the register so that a run cut short anywhere can
// be settled later. The unprotected PDFs never leave the machine.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>

#include "history/history.h"
#include "pdf_processor/pdf_processor.h"
#include "pdf_processor/seal.h"

namespace drive_service {
class DriveService;
}

namespace issuing {

// What to issue. The password is the one the user confirmed; prepare refuses it when it breaks
// the password rule (issuing/password_rule.h).
struct DocumentRequest {
    std::filesystem::path document;
    std::string password;
    std::string company;
    // The last day the link may be read ("2026-12-31"); empty: no expiry (expiry.h).
    std::string expires_on = {};
};

// A document whose PDFs are made and whose Drive id is reserved; nothing of it is in Drive yet.
struct PreparedDocument {
    DocumentRequest request;
    pdf_processor::ProcessResult result;
    // The Word file's SHA-256 as it was read for the PDFs; empty when it could not be read.
    std::string source_sha256;
};

// The register cannot be written before the upload: no Drive request was sent. Spanish text.
class JournalError : public std::runtime_error {
  public:
    explicit JournalError(const std::string& text, history::RegisterError::Reason reason =
                                                       history::RegisterError::Reason::other)
        : std::runtime_error(text), reason(reason) {}

    history::RegisterError::Reason reason;  // the register's, when it refused the row
};

// The newest row of the register for the same Word content (SHA-256 of the file) issued by the
// same issuer (company, trimmed) that the register shows still shared; nothing when there is none
// or the file cannot be read. Reads only the register: for a question before a run.
// Throws history::RegisterError.
std::optional<history::IssuedDocument> find_earlier_issue(history::Register& issued,
                                                          const std::filesystem::path& document,
                                                          const std::string& company);

// Row ids of the register.
using RowIds = std::set<std::int64_t>;

// One line of a document's progress (Spanish; no link, path or password). May be called on
// whichever thread runs prepare or publish.
using LogLine = std::function<void(const std::string&)>;

class Issuer {
  public:
    // Both outlive the issuer.
    Issuer(drive_service::DriveService& drive, history::Register& issued);

    // Refuses a password that breaks the rule (PasswordRefusedError, before anything else).
    // Reserves a Drive id (from the ids reserved ahead; a request only when none is left),
    // converts, stamps the watermark and the QR code of the id's link, protects, and makes the
    // printable copy in the run's folder. Writes nothing to Drive nor to the output folder.
    // Throws what the pipeline throws, or std::runtime_error from Drive for the id, or (before
    // anything is done) for an expiry date that expiry_problem refuses.
    PreparedDocument prepare(const DocumentRequest& request, const LogLine& log);

    // Chooses the output names (output_files.h: never an earlier issue's files) and journals
    // the document under them as under way, uploads the protected PDF under the reserved id,
    // makes it readable by anyone with the link, places both PDFs in the output folder, and
    // marks it issued; returns the register's row. On a failure after the journal row
    // (placement included), the id is deleted from Drive (best effort), the row is marked
    // interrupted and the error is rethrown: nothing stays half issued, and "issued" always
    // has both PDFs in place. Throws JournalError (before any Drive request), drive_service
    // errors, OutputError, history::RegisterError.
    // prepare and publish of different documents may run at the same time on two threads.
    history::IssuedDocument publish(const PreparedDocument& prepared, const LogLine& log);

    // The earlier copy that is really the one request asks for, so that issuing it again can be
    // skipped: the newest row, not in taken, of the same Word content, issuer and expiry date,
    // sealed by the same certificate when this issuer seals, whose two PDFs are still in place,
    // whose protected PDF request's password opens, and which Drive still holds with its public
    // link (one request; the checks before it are local). Nothing when no row is. Throws
    // history::RegisterError, and what Drive throws.
    std::optional<history::IssuedDocument> earlier_issue(const DocumentRequest& request,
                                                         const RowIds& taken = {});

    // The seal every later prepare signs the protected PDF with (issuing/sealing.h loads one);
    // nullopt: no seal. Set it before the first prepare, not while one runs.
    void set_seal(std::optional<pdf_processor::Seal> seal) { seal_ = std::move(seal); }
    const std::optional<pdf_processor::Seal>& seal() const { return seal_; }

  private:
    drive_service::DriveService& drive_;
    history::Register& issued_;
    std::optional<pdf_processor::Seal> seal_;
};

}  // namespace issuing
