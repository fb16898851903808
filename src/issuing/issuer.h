// Issuing one document: the local half (a Drive id reserved ahead, the link formed from it, the
// PDFs made and protected) and the Drive half (one upload of the protected PDF under that id,
// then the public permission), journaled in the register so that a run cut short anywhere can
// be settled later. The unprotected PDFs never leave the machine.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

#include "history/history.h"
#include "pdf_processor/pdf_processor.h"
#include "pdf_processor/seal.h"

namespace drive_service {
class DriveService;
}

namespace issuing {

// What to issue. The password is the trimmed one the user confirmed; the caller checks it.
struct DocumentRequest {
    std::filesystem::path document;
    std::string password;
    std::string company;
};

// A document whose PDFs are made and whose Drive id is reserved; nothing of it is in Drive yet.
struct PreparedDocument {
    DocumentRequest request;
    pdf_processor::ProcessResult result;
};

// The register cannot be written before the upload: no Drive request was sent. Spanish text.
class JournalError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// One line of a document's progress (Spanish; no link, path or password). May be called on
// whichever thread runs prepare or publish.
using LogLine = std::function<void(const std::string&)>;

class Issuer {
  public:
    // Both outlive the issuer.
    Issuer(drive_service::DriveService& drive, history::Register& issued);

    // Reserves a Drive id (from the ids reserved ahead; a request only when none is left),
    // converts, stamps the watermark and the QR code of the id's link, protects, and makes the
    // printable copy; the output folder receives only the two finished files. Writes nothing to
    // Drive. Throws what the pipeline throws, or std::runtime_error from Drive for the id.
    PreparedDocument prepare(const DocumentRequest& request, const LogLine& log);

    // Journals the document as under way, uploads the protected PDF under the reserved id,
    // makes it readable by anyone with the link, and marks it issued; returns the register's
    // row. On a failure after the journal row, the id is deleted from Drive (best effort), the
    // row is marked interrupted and the error is rethrown: nothing stays half issued. Throws
    // JournalError (before any Drive request), drive_service errors, history::RegisterError.
    // prepare and publish of different documents may run at the same time on two threads.
    history::IssuedDocument publish(const PreparedDocument& prepared, const LogLine& log);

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
