/*
 * Shares one Drive connection and one register among several fronts, one task at a time. A front
 * acquires a DriveLease, passes it to the actions that need Drive, and frees Drive by releasing or
 * destroying it. Leases are matched by token, so one that lost its hold can neither act nor free
 * the next holder. Rows that could not be settled are tried again by a background thread, whose
 * lease gives way to any front that asks. The holder, connection and retry state is guarded by
 * mutex_, while listeners have their own mutex and are called after mutex_ is released.
 */
#include "issuing/drive_session.h"

#include <exception>
#include <vector>

#include "issuing/expiry.h"

namespace issuing {

std::string drive_use_text(DriveUse use) {
    switch (use) {
        case DriveUse::single_run:
            return "Hay un documento en proceso.";
        case DriveUse::queue_run:
            return "Hay una emision de varios documentos en curso.";
        case DriveUse::register_action:
            return "Hay una accion en curso en Documentos emitidos.";
        case DriveUse::connecting:
            return "Se esta conectando con Google Drive.";
        case DriveUse::settling:
            return "Se estan completando operaciones pendientes en Google Drive.";
        case DriveUse::command:
            return "Hay una emision en curso desde la linea de comandos.";
    }
    // Reached only by a value outside the enumeration; the switch has no default, so a compiler
    // can warn about a use added without its text.
    return {};
}

DriveBusyError::DriveBusyError(DriveUse holder)
    : std::runtime_error(drive_use_text(holder) +
                         " Google Drive atiende una tarea a la vez: espere a que termine y vuelva "
                         "a intentarlo."),
      holder(holder) {}

// The source is left without a session, so its destructor releases nothing and a token belongs to
// one lease at a time.
DriveLease::DriveLease(DriveLease&& other) noexcept
    : session_(std::exchange(other.session_, nullptr)), token_(std::exchange(other.token_, 0)) {}

DriveLease& DriveLease::operator=(DriveLease&& other) noexcept {
    if (this != &other) {
        // Frees what this lease held before taking over the other's hold. The self-assignment test
        // above matters: without it, a lease assigned to itself would drop its own hold.
        release();
        session_ = std::exchange(other.session_, nullptr);
        token_ = std::exchange(other.token_, 0);
    }
    return *this;
}

DriveLease::~DriveLease() {
    release();
}

void DriveLease::release() noexcept {
    // The pointer is cleared before the call, so a second release, or the destructor after an
    // explicit one, does nothing.
    if (DriveSession* session = std::exchange(session_, nullptr))
        session->_release(token_);
}

DriveSession::DriveSession(std::string api_root, std::filesystem::path register_file)
    : drive_(std::move(api_root)), issued_(std::move(register_file)) {}

// Leases keep a plain pointer to the session, so they must be gone before it is destroyed.
DriveSession::~DriveSession() {
    {
        // Set under the mutex so that the retry loop cannot test stopping_, miss the change and
        // then sleep through the wake-up.
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    retry_wake_.notify_all();
    // The loop reads stopping_ between passes, so this waits for a settling pass already under way
    // to end.
    if (retry_thread_.joinable())
        retry_thread_.join();
}

int DriveSession::add_listener(SessionListener listener) {
    std::lock_guard lock(listeners_mutex_);
    const int id = next_listener_++;
    listeners_.emplace(id, std::move(listener));
    return id;
}

// Calls to listeners are made under the same mutex, so removal from another thread waits for a
// call in progress, and the listener is not called afterwards.
void DriveSession::remove_listener(int id) {
    std::lock_guard lock(listeners_mutex_);
    listeners_.erase(id);
}

template <typename Call>
void DriveSession::_each_listener(const Call& call) {
    // Held during the calls: a listener must not add or remove listeners, as this loop is still
    // walking the map.
    std::lock_guard lock(listeners_mutex_);
    for (const auto& [id, listener] : listeners_) {
        try {
            call(listener);
        } catch (...) {
            // A listener's fault is its own; the others still hear.
        }
    }
}

// Called without mutex_ held, so a listener may ask holder() or connected() and sees the new
// state.
void DriveSession::_notify_changed() {
    _each_listener([](const SessionListener& listener) {
        if (listener.changed)
            listener.changed();
    });
}

DriveLease DriveSession::acquire(DriveUse use) {
    if (std::optional<DriveLease> lease = try_acquire(use))
        return std::move(*lease);
    std::lock_guard lock(mutex_);
    // Freed in between: the refusal still names a holder, the one that was there.
    throw DriveBusyError(holder_.value_or(use));
}

std::optional<DriveLease> DriveSession::try_acquire(DriveUse use) {
    return _try_acquire(use, false);
}

// gives_way is true only for the retry loop's own lease. A front that finds such a lease takes
// Drive over at once instead of being refused; a second retry would not.
std::optional<DriveLease> DriveSession::_try_acquire(DriveUse use, bool gives_way) {
    std::uint64_t token = 0;
    {
        std::lock_guard lock(mutex_);
        if (holder_ && background_settling_ && !gives_way) {
            // The settling's own retry gives way to whoever asks: it stops before its next row
            // and is tried again later, and its lease no longer holds Drive.
            background_settling_ = false;
            yield_settling_.store(true);
            holder_.reset();
        }
        if (holder_)
            return std::nullopt;
        holder_ = use;
        // A fresh token for each hold makes older leases stale: if a retry with token 7 gives way
        // and a front gets 8, the retry's later release of 7 changes nothing.
        token = holder_token_ = next_token_++;
        background_settling_ = gives_way;
        // Cleared only for a new background pass. When a front takes over, the flag must stay set
        // until the retry loop has seen it.
        if (gives_way)
            yield_settling_.store(false);
    }
    _notify_changed();
    return DriveLease(this, token);
}

void DriveSession::_release(std::uint64_t token) noexcept {
    {
        std::lock_guard lock(mutex_);
        // A lease that gave way comes here with an old token; it must not free Drive under its new
        // holder.
        if (!holder_ || holder_token_ != token)
            return;
        holder_.reset();
        holder_token_ = 0;
        background_settling_ = false;
    }
    _notify_changed();
}

// Throws logic_error for an empty lease, one of another session or one that gave way, before the
// action touches Drive.
void DriveSession::_check(const DriveLease& lease) const {
    std::lock_guard lock(mutex_);
    if (lease.session_ != this || !holder_ || holder_token_ != lease.token_)
        throw std::logic_error("Drive used without holding it");
}

std::optional<DriveUse> DriveSession::holder() const {
    std::lock_guard lock(mutex_);
    return holder_;
}

bool DriveSession::connected() const {
    std::lock_guard lock(mutex_);
    return connected_;
}

void DriveSession::connect(DriveLease& lease) {
    _check(lease);
    {
        std::lock_guard lock(mutex_);
        // Only the label changes. The token stays the same, so the lease remains valid, and the
        // label holds until the lease is released or another action relabels it.
        holder_ = DriveUse::connecting;
    }
    try {
        // The TLS handshake with Drive overlaps the renewal of the saved authorization.
        drive_.warm_up();
        drive_.authenticate();
    } catch (...) {
        {
            // A failed attempt also clears an earlier connection, so connected() does not go on
            // answering true after it.
            std::lock_guard lock(mutex_);
            connected_ = false;
        }
        _notify_changed();
        throw;
    }
    {
        std::lock_guard lock(mutex_);
        connected_ = true;
    }
    _notify_changed();
}

void DriveSession::disconnect() {
    drive_.disconnect();
    {
        std::lock_guard lock(mutex_);
        connected_ = false;
    }
    _notify_changed();
}

// The connection is dropped and connected_ cleared before the listeners hear of it, so one that
// reacts by asking connected() gets false. Those that want the reason are told first, then the
// general change is announced.
void DriveSession::authorization_lost(const std::string& reason) {
    drive_.disconnect();
    {
        std::lock_guard lock(mutex_);
        connected_ = false;
    }
    _each_listener([&reason](const SessionListener& listener) {
        if (listener.authorization_lost)
            listener.authorization_lost(reason);
    });
    _notify_changed();
}

// Completes interrupted operations first, then revokes links past their expiry date, and reports
// both as one Settlement. Errors deriving from std::exception become failure texts in the result;
// a lease that does not hold Drive still throws logic_error.
Settlement DriveSession::settle(DriveLease& lease, const std::function<bool()>& stop) {
    {
        // Checked and relabelled at once: a retry that gave way meanwhile relabels nobody's.
        std::lock_guard lock(mutex_);
        if (lease.session_ != this || !holder_ || holder_token_ != lease.token_)
            throw std::logic_error("Drive used without holding it");
        holder_ = DriveUse::settling;
    }
    Settlement settlement;
    try {
        settlement = guarded([this, &stop] {
            Settlement settled = settle_interrupted(drive_, issued_, stop);
            // With Drive out of reach or a stop requested, the expiry pass is left for a later
            // settling.
            if (settled.drive_unreachable || (stop && stop()))
                return settled;
            // Links whose expiry date passed while nothing revoked them stop working now.
            const ExpiryRun expired = revoke_expired(drive_, issued_, local_today(), stop);
            for (const history::IssuedDocument& document : expired.expired)
                settled.settled.push_back({document.document_name, history::State::expired});
            for (const auto& [document, reason] : expired.failures)
                settled.failures.push_back(document.document_name + ": " + reason);
            // Plain assignment loses nothing: the first pass can only get this far with the flag
            // false.
            settled.drive_unreachable = expired.drive_unreachable;
            return settled;
        });
    } catch (const drive_service::AuthorizationLostError&) {
        // Told to the listeners; the next connection settles.
        return settlement;
    } catch (const std::exception& error) {
        settlement.failures.push_back(
            std::string("No se pudieron revisar las operaciones pendientes del registro. ") +
            error.what());
    }
    // One failed row is enough to arm the retry. When this pass is itself a retry, that is how the
    // next one gets scheduled.
    if (!settlement.failures.empty())
        _schedule_retry();
    if (!settlement.empty()) {
        _each_listener([&settlement](const SessionListener& listener) {
            if (listener.settled)
                listener.settled(settlement);
        });
    }
    return settlement;
}

void DriveSession::set_retry_interval(std::chrono::milliseconds interval) {
    {
        std::lock_guard lock(mutex_);
        retry_interval_ = interval;
        // A retry already waiting is counted anew from now: one due in ten minutes becomes due in
        // one second when the interval is set to 1000 ms. The wake-up below makes the loop read
        // the new time.
        if (retry_at_)
            retry_at_ = std::chrono::steady_clock::now() + interval;
    }
    retry_wake_.notify_all();
}

// Takes mutex_ itself, so callers must not hold it.
void DriveSession::_schedule_retry() {
    std::lock_guard lock(mutex_);
    if (stopping_)
        return;
    const auto at = std::chrono::steady_clock::now() + retry_interval_;
    // The earlier time wins: with a retry due in 10 s and an interval of 60 s, it stays at 10 s,
    // so repeated failures cannot keep pushing it back.
    if (!retry_at_ || at < *retry_at_)
        retry_at_ = at;
    // The thread starts with the first retry needed and is then reused. A call from the loop
    // itself finds it joinable and just sets the time.
    if (!retry_thread_.joinable())
        retry_thread_ = std::thread([this] { _retry_loop(); });
    retry_wake_.notify_all();
}

void DriveSession::_retry_loop() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        // Every wake-up returns to the top of the loop and tests the state again, so spurious ones
        // and changed times need no special care.
        if (!retry_at_) {
            retry_wake_.wait(lock);
            continue;
        }
        if (std::chrono::steady_clock::now() < *retry_at_) {
            retry_wake_.wait_until(lock, *retry_at_);
            continue;
        }
        // Cleared before the pass, so that a time set by settle during it is kept for the next
        // turn.
        retry_at_.reset();
        // Without a connection, the next one settles.
        if (!connected_)
            continue;
        // Acquiring, settling and scheduling all lock mutex_, and the pass may take long while
        // fronts need the mutex to ask for Drive.
        lock.unlock();
        if (std::optional<DriveLease> lease = _try_acquire(DriveUse::settling, true)) {
            try {
                settle(*lease, [this] { return yield_settling_.load(); });
            } catch (const std::logic_error&) {
                // Given way before it began: its lease no longer holds Drive.
            }
            lease->release();
            // Given way to a front: what is left is tried again once Drive is free.
            if (yield_settling_.exchange(false))
                _schedule_retry();
        } else {
            // Drive is in use: once it is free again, soon.
            _schedule_retry();
        }
        lock.lock();
    }
}

namespace {

// A register action: the journal's function, its lost authorization reported, and a row it
// had to leave pending handed to the retry.
template <typename Action>
history::State journaled(DriveSession& session, const history::IssuedDocument& document,
                         const Action& action, const std::function<void()>& retry) {
    try {
        return session.guarded([&] { return action(session.drive(), session.issued(), document); });
    } catch (const drive_service::AuthorizationLostError&) {
        // Not handed to the retry, which needs a connection; the row waits for the settling of the
        // next one.
        throw;
    } catch (const std::exception&) {
        std::optional<history::IssuedDocument> now;
        // The lookup may fail as well; its error is swallowed so that the caller still gets the
        // one that stopped the action.
        try {
            now = session.issued().find(document.id);
        } catch (...) {
        }
        // An action that failed but left its row in a final state has nothing to complete, so no
        // retry is armed for it.
        if (now && history::is_pending(now->state))
            retry();
        throw;
    }
}

}  // namespace

history::State DriveSession::revoke_access(DriveLease& lease,
                                           const history::IssuedDocument& document) {
    _check(lease);
    // The namespace is needed here: inside this method the bare name would find the method itself.
    // The two actions below do the same.
    return journaled(*this, document, issuing::revoke_access, [this] { _schedule_retry(); });
}

history::State DriveSession::share_again(DriveLease& lease,
                                         const history::IssuedDocument& document) {
    _check(lease);
    return journaled(*this, document, issuing::share_again, [this] { _schedule_retry(); });
}

history::State DriveSession::delete_from_drive(DriveLease& lease,
                                               const history::IssuedDocument& document) {
    _check(lease);
    return journaled(*this, document, issuing::delete_from_drive, [this] { _schedule_retry(); });
}

CopyCheck DriveSession::verify_copy(DriveLease& lease, const history::IssuedDocument& document) {
    _check(lease);
    // Goes through guarded without journaled, so a failed check arms no retry.
    return guarded([&] { return verify_drive_copy(drive_, document); });
}

// Wraps the issuer's three steps in guarded, so that they treat a lost authorization like the
// session's other actions. The steps refer to this session and to the issuer, so both must outlive
// them. They check no lease themselves.
BatchSteps DriveSession::issuing_steps(Issuer& issuer) {
    BatchSteps steps = issuer_steps(issuer);
    // The original function is moved into the capture before the assignment, so the wrapper calls
    // the issuer's step and not itself.
    steps.prepare = [this, prepare = std::move(steps.prepare)](const DocumentRequest& request,
                                                               const LogLine& log) {
        return guarded([&] { return prepare(request, log); });
    };
    steps.publish = [this, publish = std::move(steps.publish)](const PreparedDocument& prepared,
                                                               const LogLine& log) {
        return guarded([&] { return publish(prepared, log); });
    };
    steps.earlier_issue = [this, earlier_issue = std::move(steps.earlier_issue)](
                              const DocumentRequest& request, const RowIds& taken) {
        return guarded([&] { return earlier_issue(request, taken); });
    };
    return steps;
}

}  // namespace issuing
