// Each issued file carries its register row in its appProperties (written by the one create
// of the upload), so the register can be rebuilt from Drive alone: after a reinstall, on a new
// computer, or when the register file was lost.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "drive_service/app_properties.h"
#include "history/history.h"
#include "issuing/expiry.h"
#include "issuing/journal.h"

namespace drive_service {
class DriveService;
}

namespace issuing {

// The property that marks a file as the program's, and the keys of the row's fields.
inline const std::string MARKER_KEY = "selloria";
inline const std::string MARKER_VALUE = "1";
inline const std::string DOCUMENT_KEY = "documento";
inline const std::string COMPANY_KEY = "emisor";
inline const std::string PAGES_KEY = "paginas";
inline const std::string ISSUED_AT_KEY = "emitido";
inline const std::string EXPIRES_ON_KEY = "vence";
inline const std::string SHA256_KEY = "sha256";
inline const std::string SOURCE_SHA256_KEY = "origen_sha256";
// The seal's certificate: its SHA-256 fingerprint and its holder (cut to Drive's limit).
inline const std::string SIGNER_FINGERPRINT_KEY = "firma_sha256";
inline const std::string SIGNER_KEY = "firmante";

// The appProperties of an issued document's file; long texts (the document's name, the issuer)
// are cut to Drive's limits when sent.
drive_service::AppProperties properties_of(const history::IssuedDocument& document);

// The row a file of the program describes; its state is left shared, its local paths empty.
history::IssuedDocument row_of(const drive_service::AppFile& file, const std::string& link);

struct RebuildChange {
    history::IssuedDocument document;  // as the register holds it now
    bool added = false;                // a new row; otherwise an existing one changed
    std::string what;                  // for a changed row: "estado: Compartido -> Vencido"
};

struct RebuildReport {
    Settlement settlement;  // the pending rows settled first
    std::vector<RebuildChange> changes;
    int found = 0;  // files of the program in Drive

    // The Spanish text that tells the user what was added and what changed.
    std::string summary() const;
};

// Rebuilds or completes the register from Drive: settles pending rows first, then every file
// of the program in the application folder becomes a row, with its state read from its
// permissions (shared with an anyone permission; otherwise expired when its expiry date has
// passed, else revoked). A file whose row exists (same Drive id) is merged: its state and
// expiry follow Drive, empty fields are filled, the rest stays; rows that are deleted,
// interrupted or pending are left as they are. Running it again changes nothing. Throws
// history::RegisterError, drive_service::AuthorizationLostError and what Drive throws.
RebuildReport rebuild_register(drive_service::DriveService& drive, history::Register& issued,
                               std::chrono::year_month_day today = local_today());

}  // namespace issuing
