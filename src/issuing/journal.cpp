#include "issuing/journal.h"

#include <filesystem>
#include <functional>
#include <system_error>

#include "config/work_folder.h"
#include "drive_service/drive_client.h"
#include "drive_service/drive_service.h"
#include "issuing/expiry.h"

namespace issuing {

namespace {

using drive_service::DriveService;
using history::State;

// The intent, the request, the outcome; see revoke_access.
State run_action(DriveService& drive, history::Register& issued,
                 const history::IssuedDocument& document, State intent, State wanted,
                 const std::function<void()>& request) {
    issued.set_state(document.id, intent, config::instance_id());
    try {
        request();
    } catch (const drive_service::AuthorizationLostError&) {
        issued.set_state(document.id, intent);
        throw;
    } catch (const std::exception& error) {
        State reached;
        try {
            reached = drive_state(drive, document.file_id);
        } catch (...) {
            issued.set_state(document.id, intent);
            throw;
        }
        issued.set_state(document.id, reached);
        // A resend that met 404 after its first answer was lost: done after all.
        if (reached == wanted)
            return reached;
        throw std::runtime_error(std::string(error.what()) + " El documento sigue en estado \"" +
                                 history::state_label(reached) + "\".");
    }
    issued.set_state(document.id, wanted);
    return wanted;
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
    return run_action(drive, issued, document, State::revoking, State::revoked,
                      [&] { drive.revoke_public_access(document.file_id); });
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

Settlement settle_interrupted(DriveService& drive, history::Register& issued) {
    Settlement settlement;
    // No register yet: nothing can be pending, and none is made here.
    std::error_code missing;
    if (!std::filesystem::exists(issued.path(), missing))
        return settlement;
    for (const history::IssuedDocument& document : issued.pending()) {
        // Under way in a program that is still running (this one, or another instance).
        if (config::instance_alive(document.owner))
            continue;
        try {
            State state;
            if (document.state == State::issuing) {
                // Nobody received the link of a run that did not finish.
                drive.remove_file(document.file_id);
                state = State::interrupted;
            } else {
                state = settled_state(document, drive_state(drive, document.file_id));
            }
            issued.set_state(document.id, state);
            settlement.settled.push_back({document.document_name, state});
        } catch (const drive_service::AuthorizationLostError&) {
            throw;
        } catch (const std::exception& error) {
            settlement.failures.push_back(document.document_name + ": " + error.what());
        }
    }
    return settlement;
}

std::string Settlement::summary() const {
    if (empty())
        return {};
    std::string text;
    if (!settled.empty()) {
        text = "Se completaron operaciones que un cierre inesperado dejo a medias:\n";
        for (const SettledDocument& document : settled) {
            text += "- " + document.document_name + ": " + history::state_label(document.state);
            if (document.state == State::interrupted)
                text += " (la copia en Google Drive se elimino; el enlace no se entrego)";
            text += "\n";
        }
    }
    if (!failures.empty()) {
        if (!text.empty())
            text += "\n";
        text += "No se pudieron completar todavia (se intentara en la proxima conexion):\n";
        for (const std::string& failure : failures)
            text += "- " + failure + "\n";
    }
    text.pop_back();
    return text;
}

}  // namespace issuing
