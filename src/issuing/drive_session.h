// The program's one Drive session: it owns the Drive client and the register, lets one user of
// Drive at a time hold it (a run, a queue, a register action, connecting, settling), settles what
// programs left pending, and tells its fronts when the authorization is lost, when pending rows
// were settled and when Drive becomes free or busy. No widget: the windows and the command line
// ask it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include "drive_service/drive_service.h"
#include "history/history.h"
#include "issuing/batch.h"
#include "issuing/journal.h"

namespace issuing {

// Who holds Drive.
enum class DriveUse {
    single_run,       // the main window's "Procesar documento"
    queue_run,        // "Varios documentos"
    register_action,  // revoke, share again, verify or delete in "Documentos emitidos"
    connecting,       // authorizing and finding the folder
    settling,         // finishing what programs left pending
    command,          // a command without a window
};

// Spanish: what holds Drive, for a message ("Hay un documento en proceso.").
std::string drive_use_text(DriveUse use);

// Drive is held by another user; what() names it and says to wait (Spanish).
class DriveBusyError : public std::runtime_error {
  public:
    explicit DriveBusyError(DriveUse holder);
    DriveUse holder;
};

class DriveSession;

// The right to use Drive, until it is released or destroyed (move-only). Whoever does the work
// holds it (a worker thread, a command), so a window that goes away cannot leave Drive busy.
class DriveLease {
  public:
    DriveLease() = default;
    DriveLease(DriveLease&& other) noexcept;
    DriveLease& operator=(DriveLease&& other) noexcept;
    DriveLease(const DriveLease&) = delete;
    DriveLease& operator=(const DriveLease&) = delete;
    ~DriveLease();

    explicit operator bool() const noexcept { return session_ != nullptr; }
    // Frees Drive now (also done by the destructor). Throws nothing.
    void release() noexcept;

  private:
    friend class DriveSession;
    DriveLease(DriveSession* session, std::uint64_t token) : session_(session), token_(token) {}

    DriveSession* session_ = nullptr;
    std::uint64_t token_ = 0;
};

// What a front hears from the session. Each may be called on any thread (the windows hand it to
// their interface thread); a listener must not call back into the session from inside.
struct SessionListener {
    // Google refused the authorization: the session is no longer connected. Spanish text.
    std::function<void(const std::string& reason)> authorization_lost;
    // Pending rows were settled (or could not be yet): Settlement::summary tells the user.
    std::function<void(const Settlement& settlement)> settled;
    // Drive became busy or free, or the connection changed.
    std::function<void()> changed;
};

class DriveSession {
  public:
    // Reads nothing and sends nothing. api_root as DriveService takes it.
    explicit DriveSession(std::string api_root = drive_service::DriveService::GOOGLE_API_ROOT,
                          std::filesystem::path register_file = history::default_database_path());
    // Stops the settling retries (waits for one under way). Every lease must be gone.
    ~DriveSession();
    DriveSession(const DriveSession&) = delete;
    DriveSession& operator=(const DriveSession&) = delete;

    drive_service::DriveService& drive() { return drive_; }
    history::Register& issued() { return issued_; }

    // Listeners; remove_listener returns once no call to that listener is under way.
    int add_listener(SessionListener listener);
    void remove_listener(int id);

    // Takes Drive for use, or throws DriveBusyError naming who holds it. Any thread. The
    // session's own retry of a settling never makes anyone wait: it gives way at once (its
    // request under way ends on its own, the rows after it wait for the next retry).
    DriveLease acquire(DriveUse use);
    std::optional<DriveLease> try_acquire(DriveUse use);
    // Who holds Drive now; nullopt when it is free.
    std::optional<DriveUse> holder() const;
    bool busy() const { return holder().has_value(); }
    // Connected and the authorization not lost since.
    bool connected() const;

    // Authorizes (token, refresh or the browser, as DriveService::authenticate) under a lease
    // taken for connecting. Blocks (the browser wait runs a local event loop on the calling
    // thread, which may be a worker). Throws what authenticate throws.
    void connect(DriveLease& lease);
    // Settles the register's pending rows (settle_interrupted) under the lease, then revokes
    // the links whose expiry passed, unless Drive did not answer (the settling stops at the
    // first request Drive does not answer); tells the listeners when there was anything, and
    // when some row could not be settled tries again every retry interval while the program
    // runs, without a lease of anyone's. stop, when given, is asked before each row; once it
    // answers true the settling ends with what it did. Throws nothing: a register that cannot be
    // read becomes a failure of the settlement.
    Settlement settle(DriveLease& lease, const std::function<bool()>& stop = {});
    // Forgets the connection (DriveService::disconnect).
    void disconnect();
    // How long a settling that left rows pending waits before it is tried again (default 60 s).
    void set_retry_interval(std::chrono::milliseconds interval);

    // The register's Drive actions (journal.h) under the holder's lease.
    history::State revoke_access(DriveLease& lease, const history::IssuedDocument& document);
    history::State share_again(DriveLease& lease, const history::IssuedDocument& document);
    history::State delete_from_drive(DriveLease& lease, const history::IssuedDocument& document);
    CopyCheck verify_copy(DriveLease& lease, const history::IssuedDocument& document);

    // The issuer's two halves, reporting a lost authorization to the session. The issuer must
    // outlive the steps; the caller holds a lease for the run.
    BatchSteps issuing_steps(Issuer& issuer);

    // Runs work(); a lost authorization it throws is reported (the session disconnects and
    // tells its listeners) and rethrown.
    template <typename Work>
    auto guarded(Work&& work) -> decltype(work()) {
        try {
            return work();
        } catch (const drive_service::AuthorizationLostError& error) {
            authorization_lost(error.what());
            throw;
        }
    }
    // A front met a lost authorization: disconnects and tells the listeners. Any thread.
    void authorization_lost(const std::string& reason);

  private:
    friend class DriveLease;
    void _release(std::uint64_t token) noexcept;
    void _check(const DriveLease& lease) const;
    // Drive left free or taken, or the connection changed: tells the listeners.
    void _notify_changed();
    template <typename Call>
    void _each_listener(const Call& call);
    // A row the session's own action left pending (Drive unreadable): the retry settles it.
    void _schedule_retry();
    void _retry_loop();
    // try_acquire; a lease that gives_way (the retry's) is taken over by the next who asks.
    std::optional<DriveLease> _try_acquire(DriveUse use, bool gives_way);

    drive_service::DriveService drive_;
    history::Register issued_;

    mutable std::mutex mutex_;  // the holder, the connection, the retry's schedule
    std::optional<DriveUse> holder_;
    std::uint64_t holder_token_ = 0;
    std::uint64_t next_token_ = 1;
    bool connected_ = false;

    std::mutex listeners_mutex_;  // held while a listener is called
    std::map<int, SessionListener> listeners_;
    int next_listener_ = 1;

    std::condition_variable retry_wake_;
    std::chrono::milliseconds retry_interval_{std::chrono::seconds(60)};
    std::optional<std::chrono::steady_clock::time_point> retry_at_;
    bool stopping_ = false;
    // The retry's settling holds Drive, and gives way to the next who asks for it.
    bool background_settling_ = false;
    std::atomic<bool> yield_settling_{false};
    std::thread retry_thread_;
};

}  // namespace issuing
