// The register's Drive actions, journaled (the intent before the request, the outcome after),
// and the settling of rows that a program left pending when it ended.
#pragma once

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "history/history.h"

namespace drive_service {
class DriveService;
}

namespace issuing {

// Each action writes its intent, sends its request and writes the state Drive is in
// afterwards, which it returns. A repeated request that meets 404 (its first answer was lost)
// counts as done when Drive shows it so. When the request fails, the row takes the state Drive
// shows (read with files.get and permissions.list) and the error is rethrown with that state
// named; when Drive cannot even be read, the row stays pending (without an owner) for the
// settling. A failure before the change was sent (revoke_access reads the permissions first;
// Google refusing the authorization) leaves the row as it was. Throws history::RegisterError
// before any request when the intent cannot be written.
history::State revoke_access(drive_service::DriveService& drive, history::Register& issued,
                             const history::IssuedDocument& document);
history::State share_again(drive_service::DriveService& drive, history::Register& issued,
                           const history::IssuedDocument& document);
history::State delete_from_drive(drive_service::DriveService& drive, history::Register& issued,
                                 const history::IssuedDocument& document);

// The register's state for where a file stands in Drive, read now. Throws what Drive throws.
history::State drive_state(drive_service::DriveService& drive, const std::string& file_id);

// "Verificar": the Drive copy downloaded and its SHA-256 compared with the register's.
enum class CopyCheck { intact, modified, missing };
CopyCheck verify_drive_copy(drive_service::DriveService& drive,
                            const history::IssuedDocument& document);

struct SettledDocument {
    std::string document_name;
    history::State state;  // where it ended
};

struct Settlement {
    std::vector<SettledDocument> settled;
    // Rows that could not be settled now ("Contrato.docx: <reason>"); they stay pending.
    std::vector<std::string> failures;
    // Drive did not answer: the settling stopped there, and the rows after it were not tried.
    bool drive_unreachable = false;

    bool empty() const { return settled.empty() && failures.empty(); }
    // The Spanish text that tells the user what was settled; empty when nothing was.
    std::string summary() const;
};

// Settles every pending row whose program is no longer running (config::instance_alive): the
// file of an interrupted run is deleted from Drive and its row marked interrupted; an
// interrupted register action is finished (a revoke, share or delete that did not reach Drive
// is sent again) and ends in the state Drive is in. Then the id of each row interrupted in the
// last 7 days is looked at again, and a file that landed under it late is deleted (listed as
// settled). Sends nothing when no such row exists. The first request Drive does not answer
// (drive_service::DriveUnreachableError) ends the settling: each row left is listed in failures,
// untried, and drive_unreachable is set. stop, when given, is asked before each row; once it
// answers true the settling returns what it did so far. Throws history::RegisterError when the
// register cannot be read, and drive_service::AuthorizationLostError; other Drive failures are
// listed in failures.
Settlement settle_interrupted(drive_service::DriveService& drive, history::Register& issued,
                              const std::function<bool()>& stop = {});

}  // namespace issuing
