#include "issuing/journal.h"

#include <QDateTime>
#include <filesystem>
#include <functional>
#include <system_error>

#include "config/work_folder.h"
#include "drive_service/drive_client.h"
#include "drive_service/drive_service.h"
#include "issuing/expiry.h"
#include "issuing/file_digest.h"

namespace issuing {

namespace {

using drive_service::DriveService;
using history::State;

// How long an interrupted run's reserved id is looked at again: a create that arrived whole at
// Google can take effect after its sender gave up (or died), and the file it stores must go.
constexpr int LATE_UPLOAD_DAYS = 7;

// A row not tried because Drive did not answer the one before.
const std::string UNTRIED_TEXT = "no se intento: Google Drive no responde.";

std::runtime_error still_in_state(const std::exception& error, State state) {
    return std::runtime_error(std::string(error.what()) + " El documento sigue en estado \"" +
                              history::state_label(state) + "\".");
}

// A read that comes before the change failed: nothing was sent. The row keeps its state unless
// Drive, read now, shows another (the file deleted meanwhile).
[[noreturn]] void refuse_unsent(DriveService& drive, history::Register& issued,
                                const history::IssuedDocument& document,
                                const std::exception& error) {
    State state = document.state;
    try {
        state = drive_state(drive, document.file_id);
        if (state != document.state)
            issued.set_state(document.id, state);
    } catch (const drive_service::AuthorizationLostError&) {
        throw;
    } catch (...) {
        state = document.state;
    }
    throw still_in_state(error, state);
}

// The intent, the request, the outcome; see revoke_access.
State run_action(DriveService& drive, history::Register& issued,
                 const history::IssuedDocument& document, State intent, State wanted,
                 const std::function<void()>& request) {
    issued.set_state(document.id, intent, config::instance_id());
    try {
        request();
    } catch (const drive_service::AuthorizationLostError&) {
        // Google refused the request itself: nothing changed in Drive.
        issued.set_state(document.id, document.state);
        throw;
    } catch (const std::exception& error) {
        State reached;
        try {
            reached = drive_state(drive, document.file_id);
        } catch (...) {
            // Unknown outcome: pending without an owner, for the settling to decide.
            issued.set_state(document.id, intent);
            throw;
        }
        issued.set_state(document.id, reached);
        // A resend that met 404 after its first answer was lost: done after all.
        if (reached == wanted)
            return reached;
        throw still_in_state(error, reached);
    }
    issued.set_state(document.id, wanted);
    return wanted;
}

// The request that brings a file from where it stands to where the user wanted it; nothing
// when it is there already (or cannot get there: a file gone stays gone).
void finish_intent(DriveService& drive, const std::string& file_id, State reached, State wanted) {
    if (reached == wanted || reached == State::deleted)
        return;
    switch (wanted) {
        case State::revoked:
            drive.revoke_public_access(file_id);
            break;
        case State::shared:
            drive.make_public(file_id);
            break;
        case State::deleted:
            drive.remove_file(file_id);
            break;
        default:
            break;
    }
}

State wanted_by(State pending) {
    switch (pending) {
        case State::revoking:
            return State::revoked;
        case State::resharing:
            return State::shared;
        case State::deleting:
            return State::deleted;
        default:
            return State::interrupted;
    }
}

std::string days_ago_utc(int days) {
    return QDateTime::currentDateTimeUtc().addDays(-days).toString(Qt::ISODate).toStdString();
}

}  // namespace

State drive_state(DriveService& drive, const std::string& file_id) {
    switch (drive.file_state(file_id)) {
        case DriveService::FileState::public_link:
            return State::shared;
        case DriveService::FileState::private_file:
            return State::revoked;
        case DriveService::FileState::missing:
            break;
    }
    return State::deleted;
}

State revoke_access(DriveService& drive, history::Register& issued,
                    const history::IssuedDocument& document) {
    // The permissions are read before the intent is written: when that read fails, no change
    // was sent and the row stays as it was.
    std::vector<drive_service::DrivePermission> permissions;
    try {
        permissions = drive.list_permissions(document.file_id);
    } catch (const drive_service::AuthorizationLostError&) {
        throw;
    } catch (const std::exception& error) {
        refuse_unsent(drive, issued, document, error);
    }
    return run_action(drive, issued, document, State::revoking, State::revoked, [&] {
        for (const drive_service::DrivePermission& permission : permissions) {
            if (permission.type == "anyone")
                drive.delete_permission(document.file_id, permission.id);
        }
    });
}

State share_again(DriveService& drive, history::Register& issued,
                  const history::IssuedDocument& document) {
    return run_action(drive, issued, document, State::resharing, State::shared,
                      [&] { drive.make_public(document.file_id); });
}

State delete_from_drive(DriveService& drive, history::Register& issued,
                        const history::IssuedDocument& document) {
    return run_action(drive, issued, document, State::deleting, State::deleted,
                      [&] { drive.remove_file(document.file_id); });
}

Settlement settle_interrupted(DriveService& drive, history::Register& issued,
                              const std::function<bool()>& stop) {
    Settlement settlement;
    // No register yet: nothing can be pending, and none is made here.
    std::error_code missing;
    if (!std::filesystem::exists(issued.path(), missing))
        return settlement;
    const auto stopped = [&stop] { return stop && stop(); };
    // Drive did not answer: every other request would wait as long for nothing.
    const auto give_up = [&settlement](const history::IssuedDocument& document,
                                       const std::exception& error) {
        settlement.failures.push_back(document.document_name + ": " + error.what());
        settlement.drive_unreachable = true;
    };
    const std::vector<history::IssuedDocument> pending = issued.pending();
    for (const history::IssuedDocument& document : pending) {
        // Under way in a program that is still running (this one, or another instance).
        if (config::instance_alive(document.owner))
            continue;
        if (stopped())
            return settlement;
        if (settlement.drive_unreachable) {
            settlement.failures.push_back(document.document_name + ": " + UNTRIED_TEXT);
            continue;
        }
        try {
            State state;
            if (document.state == State::issuing) {
                // Nobody received the link of a run that did not finish.
                drive.remove_file(document.file_id);
                state = State::interrupted;
            } else {
                // The user asked for the change: it is sent again when it did not arrive.
                const State wanted = wanted_by(document.state);
                state = drive_state(drive, document.file_id);
                if (state != wanted && state != State::deleted) {
                    finish_intent(drive, document.file_id, state, wanted);
                    state = drive_state(drive, document.file_id);
                }
                state = settled_state(document, state);
            }
            issued.set_state(document.id, state);
            settlement.settled.push_back({document.document_name, state});
        } catch (const drive_service::AuthorizationLostError&) {
            throw;
        } catch (const drive_service::DriveUnreachableError& error) {
            give_up(document, error);
        } catch (const std::exception& error) {
            settlement.failures.push_back(document.document_name + ": " + error.what());
        }
    }
    if (settlement.drive_unreachable)
        return settlement;
    // An upload that landed after its run was settled (its sender killed while the request was
    // on its way): whatever stands under the id of a recent interrupted row goes.
    const std::string since = days_ago_utc(LATE_UPLOAD_DAYS);
    for (const history::IssuedDocument& document : issued.documents()) {
        if (document.state != State::interrupted || document.state_changed_at < since)
            continue;
        if (stopped())
            return settlement;
        try {
            if (drive.file_state(document.file_id) == DriveService::FileState::missing)
                continue;
            drive.remove_file(document.file_id);
            settlement.settled.push_back({document.document_name, State::interrupted});
        } catch (const drive_service::AuthorizationLostError&) {
            throw;
        } catch (const drive_service::DriveUnreachableError& error) {
            // The late uploads are looked at again at the next settling.
            give_up(document, error);
            return settlement;
        } catch (const std::exception& error) {
            settlement.failures.push_back(document.document_name + ": " + error.what());
        }
    }
    return settlement;
}

CopyCheck verify_drive_copy(DriveService& drive, const history::IssuedDocument& document) {
    const std::optional<std::string> content = drive.download_file(document.file_id);
    if (!content)
        return CopyCheck::missing;
    return sha256_hex(*content) == document.sha256 ? CopyCheck::intact : CopyCheck::modified;
}

std::string Settlement::summary() const {
    if (empty())
        return {};
    std::string text;
    std::string expired;
    for (const SettledDocument& document : settled) {
        // A link revoked on its expiry date is news of its own, not the end of a crash.
        if (document.state == State::expired) {
            expired += "- " + document.document_name + "\n";
            continue;
        }
        if (text.empty())
            text = "Se completaron operaciones que un cierre inesperado dejo a medias:\n";
        text += "- " + document.document_name + ": " + history::state_label(document.state);
        if (document.state == State::interrupted)
            text += " (la copia en Google Drive se elimino; el enlace no se entrego)";
        text += "\n";
    }
    if (!expired.empty()) {
        if (!text.empty())
            text += "\n";
        text += "Vencieron y su enlace ya no abre el documento:\n" + expired;
    }
    if (!failures.empty()) {
        if (!text.empty())
            text += "\n";
        text +=
            "No se pudieron completar todavia (se intentara de nuevo en unos minutos y en la "
            "proxima conexion):\n";
        for (const std::string& failure : failures)
            text += "- " + failure + "\n";
    }
    text.pop_back();
    return text;
}

}  // namespace issuing
