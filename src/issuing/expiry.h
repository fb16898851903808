// Links that expire: a document may carry the last day its link may be read. Drive cannot
// expire a link that anyone may open, so the program revokes it once that day has ended (local
// time), through the journal: the intent (revoking) before the request, expired after.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "history/history.h"

namespace drive_service {
class DriveService;
}

namespace issuing {

// The farthest expiry date allowed, in years after today.
inline constexpr int MOST_EXPIRY_YEARS = 5;

// Today's date on this computer's clock and time zone.
std::chrono::year_month_day local_today();

// A strict "AAAA-MM-DD" date that exists in the calendar; nothing otherwise.
std::optional<std::chrono::year_month_day> parse_day(const std::string& text);
std::string day_text(std::chrono::year_month_day day);
// "31/12/2026" for the windows; the text itself when it is not a date.
std::string day_label(const std::string& day);

// Why an expiry date cannot be given (Spanish), or empty text when it can: empty (no expiry)
// is fine; a date must be AAAA-MM-DD, today or later, and at most MOST_EXPIRY_YEARS after
// today.
std::string expiry_problem(const std::string& expires_on,
                           std::chrono::year_month_day today = local_today());

// The document's expiry date has passed: its last day was before today.
bool has_expired(const history::IssuedDocument& document,
                 std::chrono::year_month_day today = local_today());

// The state a settled row takes: a revocation cut short whose expiry has passed ends expired,
// not revoked, once Drive shows the link gone.
history::State settled_state(const history::IssuedDocument& pending, history::State in_drive,
                             std::chrono::year_month_day today = local_today());

struct ExpiryRun {
    std::vector<history::IssuedDocument> expired;  // their link was revoked
    // Those whose link could not be revoked now, with the reason; tried again next time.
    std::vector<std::pair<history::IssuedDocument, std::string>> failures;
    // Drive did not answer: the run stopped there; the documents after it are listed in
    // failures, untried.
    bool drive_unreachable = false;

    bool empty() const { return expired.empty() && failures.empty(); }
    // The Spanish text that tells the user what happened; empty when nothing did.
    std::string summary() const;
};

// The shared documents whose expiry has passed; reads the register only (no file, no rows:
// none, and no file is made). Throws history::RegisterError.
std::vector<history::IssuedDocument> due_for_expiry(history::Register& issued,
                                                    std::chrono::year_month_day today);

// Revokes the public link of every document due_for_expiry names, each through the journal
// (revoking, then expired; on a failure the state Drive shows, or revoking left for the next
// settling when Drive cannot be read). Sends nothing when none is due. Throws
// history::RegisterError and drive_service::AuthorizationLostError; other Drive failures are
// listed in failures. The first request Drive does not answer ends the run (drive_unreachable;
// that document's row is left revoking for the settling); stop, when given, is asked before each
// document, and once it answers true the run returns what it did so far.
ExpiryRun revoke_expired(drive_service::DriveService& drive, history::Register& issued,
                         std::chrono::year_month_day today = local_today(),
                         const std::function<bool()>& stop = {});

// Changes (or, with empty text, removes) a document's expiry date: first in the file's
// appProperties in Drive, then in the register. Throws std::runtime_error (Spanish) when the
// date is refused (expiry_problem) or the document is not in Drive, and what Drive throws.
void change_expiry(drive_service::DriveService& drive, history::Register& issued,
                   const history::IssuedDocument& document, const std::string& expires_on,
                   std::chrono::year_month_day today = local_today());

// "Volver a compartir" with a new expiry date (or none): the date is changed as change_expiry
// does, then the link is shared again through the journal (journal.h: share_again). Returns
// the state the document ends in.
history::State share_again_until(drive_service::DriveService& drive, history::Register& issued,
                                 const history::IssuedDocument& document,
                                 const std::string& expires_on,
                                 std::chrono::year_month_day today = local_today());

}  // namespace issuing
