/*
 * Decides by calendar day when a document's link has run out, and carries that through the
 * register and Drive. Dates travel as text and go through one strict parser, so text that is not a
 * date counts as no expiry. revoke_expired takes its work from due_for_expiry and, row by row,
 * writes revoking, sends the request and writes the outcome; a row left revoking can still end
 * expired through settled_state. change_expiry writes to Drive first and to the register second,
 * and share_again_until builds on it.
 */
#include "issuing/expiry.h"

#include <QDate>
#include <cstdio>
#include <filesystem>
#include <regex>
#include <stdexcept>
#include <system_error>

#include "config/work_folder.h"
#include "drive_service/drive_client.h"
#include "drive_service/drive_service.h"
#include "issuing/journal.h"
#include "issuing/register_in_drive.h"

namespace issuing {

namespace {

using history::State;
namespace chrono = std::chrono;

// Strictly earlier, so the date itself still counts as valid: 2026-03-10 is not before 10 March
// but is before 11 March. Empty or malformed text is before no day, which is why a document
// without a date does not expire.
bool before(const std::string& day, chrono::year_month_day today) {
    const auto parsed = parse_day(day);
    return parsed && *parsed < today;
}

}  // namespace

chrono::year_month_day local_today() {
    const QDate today = QDate::currentDate();
    return chrono::year_month_day{chrono::year(today.year()),
                                  chrono::month(static_cast<unsigned>(today.month())),
                                  chrono::day(static_cast<unsigned>(today.day()))};
}

std::optional<chrono::year_month_day> parse_day(const std::string& text) {
    static const std::regex shape("([0-9]{4})-([0-9]{2})-([0-9]{2})");
    std::smatch parts;
    // The whole text must match: 2026-3-1 or a trailing space is refused here, and the stoi calls
    // below only see two or four digits.
    if (!std::regex_match(text, parts, shape))
        return std::nullopt;
    const chrono::year_month_day day{chrono::year(std::stoi(parts[1])),
                                     chrono::month(static_cast<unsigned>(std::stoi(parts[2]))),
                                     chrono::day(static_cast<unsigned>(std::stoi(parts[3])))};
    // The pattern lets 2026-02-30 through; the calendar check stops it.
    if (!day.ok())
        return std::nullopt;
    return day;
}

std::string day_text(chrono::year_month_day day) {
    char text[16];
    std::snprintf(text, sizeof text, "%04d-%02u-%02u", static_cast<int>(day.year()),
                  static_cast<unsigned>(day.month()), static_cast<unsigned>(day.day()));
    return text;
}

std::string day_label(const std::string& day) {
    const auto parsed = parse_day(day);
    if (!parsed)
        return day;
    char text[16];
    std::snprintf(text, sizeof text, "%02u/%02u/%04d", static_cast<unsigned>(parsed->day()),
                  static_cast<unsigned>(parsed->month()), static_cast<int>(parsed->year()));
    return text;
}

std::string expiry_problem(const std::string& expires_on, chrono::year_month_day today) {
    if (expires_on.empty())
        return {};
    const auto day = parse_day(expires_on);
    if (!day)
        return "La fecha de vencimiento \"" + expires_on + "\" no es valida; use AAAA-MM-DD.";
    if (*day < today)
        return "La fecha de vencimiento " + day_label(expires_on) + " ya paso.";
    // 29 February five years on is 28 February.
    chrono::year_month_day farthest = today + chrono::years(MOST_EXPIRY_YEARS);
    // Adding years changes the year alone: 2028-02-29 becomes 2033-02-29, which does not exist,
    // and the last day of that month gives 2033-02-28.
    if (!farthest.ok())
        farthest = chrono::year_month_day{
            chrono::year_month_day_last(farthest.year(), chrono::month_day_last(farthest.month()))};
    // The limit itself is accepted: on 2026-03-10, 2031-03-10 passes and 2031-03-11 is refused.
    if (*day > farthest) {
        return "La fecha de vencimiento " + day_label(expires_on) + " esta a mas de " +
               std::to_string(MOST_EXPIRY_YEARS) + " anos; elija una hasta el " +
               day_label(day_text(farthest)) + ".";
    }
    return {};
}

bool has_expired(const history::IssuedDocument& document, chrono::year_month_day today) {
    return before(document.expires_on, today);
}

State settled_state(const history::IssuedDocument& pending, State in_drive,
                    chrono::year_month_day today) {
    // The row does not say why it was being revoked, so the date decides: a revocation the user
    // asked for also ends expired if the date has passed by the time it is settled. If Drive shows
    // any state but revoked, that state is kept.
    if (pending.state == State::revoking && in_drive == State::revoked &&
        has_expired(pending, today))
        return State::expired;
    return in_drive;
}

std::string ExpiryRun::summary() const {
    if (empty())
        return {};
    std::string text;
    if (!expired.empty()) {
        text = "Vencieron y su enlace ya no abre el documento:\n";
        for (const history::IssuedDocument& document : expired)
            text += "- " + document.document_name + "\n";
    }
    if (!failures.empty()) {
        if (!text.empty())
            text += "\n";
        text += "No se pudo revocar todavia el enlace vencido de (se intentara de nuevo):\n";
        for (const auto& [document, reason] : failures)
            text += "- " + document.document_name + ": " + reason + "\n";
    }
    // Drops the final newline. The text cannot be empty here, since one of the two lists has an
    // entry and each entry ends in a newline.
    text.pop_back();
    return text;
}

std::vector<history::IssuedDocument> due_for_expiry(history::Register& issued,
                                                    chrono::year_month_day today) {
    std::vector<history::IssuedDocument> due;
    std::error_code missing;
    // With the error_code form, a path that cannot be examined counts as having no register
    // instead of throwing.
    if (!std::filesystem::exists(issued.path(), missing))
        return due;
    for (const history::IssuedDocument& document : issued.documents()) {
        // Rows already revoking are left out: they are pending and belong to the settling.
        if (document.state == State::shared && has_expired(document, today))
            due.push_back(document);
    }
    return due;
}

ExpiryRun revoke_expired(drive_service::DriveService& drive, history::Register& issued,
                         chrono::year_month_day today, const std::function<bool()>& stop) {
    ExpiryRun run;
    for (const history::IssuedDocument& document : due_for_expiry(issued, today)) {
        // Asked before the row is touched, so stopping leaves the remaining documents shared and
        // due again, and they are not listed as failures.
        if (stop && stop())
            break;
        // Nothing is written for these rows: they stay shared, so the next run finds them again.
        if (run.drive_unreachable) {
            run.failures.emplace_back(document, "no se intento: Google Drive no responde.");
            continue;
        }
        // Written before the request, so a program that ends between the two leaves a pending row
        // and not one that still says shared.
        issued.set_state(document.id, State::revoking, config::instance_id());
        try {
            drive.revoke_public_access(document.file_id);
        } catch (const drive_service::AuthorizationLostError&) {
            // Written again without this instance as owner, so the row is left for a later
            // settling. The throw ends the run, but rows already marked expired stay so in the
            // register.
            issued.set_state(document.id, State::revoking);
            throw;
        } catch (const drive_service::DriveUnreachableError& error) {
            // Whether the request arrived is not known, and asking would wait as long again: the
            // row stays pending for the next settling, and the others are not tried now.
            issued.set_state(document.id, State::revoking);
            run.failures.emplace_back(document, error.what());
            run.drive_unreachable = true;
            continue;
        } catch (const std::exception& error) {
            // Where Drive stands now decides; unreadable: the next settling does.
            try {
                State reached = drive_state(drive, document.file_id);
                // The request may have taken effect although it failed: a link found gone counts
                // as expired, not as a failure. If Drive still shows it shared, the row returns to
                // shared, is listed as a failure and is due again next run.
                if (reached == State::revoked)
                    reached = State::expired;
                issued.set_state(document.id, reached);
                if (reached == State::expired) {
                    run.expired.push_back(document);
                    continue;
                }
            } catch (...) {
                // Drive's state could not be learned, so the row stays pending; the failure listed
                // below gives the error of the revocation, not of this second question.
                issued.set_state(document.id, State::revoking);
            }
            run.failures.emplace_back(document, error.what());
            continue;
        }
        issued.set_state(document.id, State::expired);
        run.expired.push_back(document);
    }
    return run;
}

void change_expiry(drive_service::DriveService& drive, history::Register& issued,
                   const history::IssuedDocument& document, const std::string& expires_on,
                   chrono::year_month_day today) {
    if (const std::string problem = expiry_problem(expires_on, today); !problem.empty())
        throw std::runtime_error(problem);
    // A revoked or expired document has lost its link but not its file, so its date can still
    // change. Pending rows are refused.
    if (document.state != State::shared && document.state != State::revoked &&
        document.state != State::expired) {
        throw std::runtime_error(
            "Solo se puede cambiar el vencimiento de un documento que esta en Google Drive.");
    }
    // Drive first: a register that says more than Drive would be lost by the next rebuild.
    if (expires_on.empty())
        drive.update_app_properties(document.file_id, {}, {EXPIRES_ON_KEY});
    else
        drive.update_app_properties(document.file_id, {{EXPIRES_ON_KEY, expires_on}});
    // Reached only once Drive has accepted the change; if the request throws, the register keeps
    // the old date.
    issued.set_expiry(document.id, expires_on);
}

State share_again_until(drive_service::DriveService& drive, history::Register& issued,
                        const history::IssuedDocument& document, const std::string& expires_on,
                        chrono::year_month_day today) {
    // Comes first so that a refused date or a Drive failure throws while the link is still closed.
    change_expiry(drive, issued, document, expires_on, today);
    history::IssuedDocument updated = document;
    // The caller's row still carries the old date, so share_again is given a copy with the new
    // one.
    updated.expires_on = expires_on;
    return share_again(drive, issued, updated);
}

}  // namespace issuing
