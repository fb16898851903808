#include "issuing/batch.h"

#include <condition_variable>
#include <deque>
#include <exception>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "config/files.h"
#include "drive_service/drive_client.h"
#include "drive_service/drive_service.h"
#include "history/csv.h"
#include "issuing/output_files.h"

namespace issuing {

namespace fs = std::filesystem;

namespace {

const std::string CANCELLED_TEXT = "Cancelado antes de empezar.";
const std::string STOPPED_TEXT = "Cancelado mientras se preparaba; no se emitio.";
// Documents published at the same time.
constexpr int PUBLISHERS = 3;

FailureCause cause_of(history::RegisterError::Reason reason) {
    switch (reason) {
        case history::RegisterError::Reason::busy:
            return FailureCause::register_busy;
        case history::RegisterError::Reason::disk_full:
            return FailureCause::disk_full;
        case history::RegisterError::Reason::read_only:
            return FailureCause::cannot_write;
        case history::RegisterError::Reason::other:
            break;
    }
    return FailureCause::document;
}

// The failed outcome of the exception in flight.
ItemOutcome describe_current_exception() {
    const auto failed = [](std::string text, FailureCause cause) {
        return ItemOutcome{ItemState::failed, std::nullopt, std::move(text),
                           cause == FailureCause::drive_unreachable, cause};
    };
    try {
        throw;
    } catch (const drive_service::DriveUnreachableError& error) {
        return failed(error.what(), FailureCause::drive_unreachable);
    } catch (const drive_service::AuthorizationLostError& error) {
        return failed(error.what(), FailureCause::authorization);
    } catch (const OutputError& error) {
        return failed(error.what(),
                      error.disk_full ? FailureCause::disk_full : FailureCause::cannot_write);
    } catch (const JournalError& error) {
        return failed(error.what(), cause_of(error.reason));
    } catch (const history::RegisterError& error) {
        return failed(error.what(), cause_of(error.reason));
    } catch (const std::exception& error) {
        return failed(error.what(), FailureCause::document);
    } catch (...) {
        return failed("Error inesperado al emitir el documento.", FailureCause::document);
    }
}

// The checks that need no office and no Drive, in the order of the items.
std::vector<std::string> early_errors(const std::vector<BatchItem>& items) {
    std::vector<std::string> errors(items.size());
    std::map<std::string, std::size_t> output_names;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (!items[i].error.empty()) {
            errors[i] = items[i].error;
            continue;
        }
        const fs::path& document = items[i].request.document;
        std::error_code ignored;
        if (!fs::is_regular_file(document, ignored)) {
            errors[i] = "No se encontro el documento " + config::display_name(document) + ".";
            continue;
        }
        const std::string name = document.stem().string();
        if (const auto [first, added] = output_names.emplace(name, i); !added) {
            errors[i] = "Otro documento de esta tanda se llama igual (" +
                        config::lenient_utf8(name) +
                        "); sus PDF reemplazarian a los de ese. Cambie el nombre de uno de "
                        "ellos y emitalo aparte.";
        }
    }
    return errors;
}

}  // namespace

void discard_prepared(const PreparedDocument& prepared) noexcept {
    // Only the run's own folder: the output folder may hold an earlier issue of a document of
    // the same name, which must stay.
    pdf_processor::discard_staged_files(prepared.result);
}

Batch::Batch(BatchSteps steps, bool repeat_issued)
    : steps_(std::move(steps)), repeat_issued_(repeat_issued) {}

std::vector<ItemOutcome> Batch::run(const std::vector<BatchItem>& items, const ItemChanged& changed,
                                    const ItemLog& log) {
    std::vector<ItemOutcome> outcomes(items.size());
    std::mutex report_mutex;
    const auto report = [&](std::size_t index, ItemOutcome outcome) {
        std::lock_guard lock(report_mutex);
        outcomes[index] = std::move(outcome);
        if (changed)
            changed(index, outcomes[index]);
    };
    std::mutex log_mutex;
    const auto log_of = [&](std::size_t index) -> LogLine {
        return [&log, &log_mutex, index](const std::string& line) {
            std::lock_guard lock(log_mutex);
            if (log)
                log(index, line);
        };
    };
    const auto fail = [&](std::size_t index) { report(index, describe_current_exception()); };

    const std::vector<std::string> errors = early_errors(items);
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (!errors[i].empty())
            report(i, {ItemState::failed, std::nullopt, errors[i], false});
    }

    // One prepared document waits at most: the preparer stays a single document ahead, so a
    // cancel has little to throw away and the output folder holds no pile of unpublished PDFs.
    std::mutex slot_mutex;
    std::condition_variable slot_changed;
    std::optional<std::pair<std::size_t, PreparedDocument>> slot;
    bool preparer_done = false;

    // Running the same list again after a stop issues only what is missing. Decided before any
    // document is issued, so that a copy this batch makes never counts as an earlier one.
    std::vector<bool> decided(items.size(), false);
    if (!repeat_issued_ && steps_.earlier_issue) {
        RowIds taken;
        for (std::size_t i = 0; i < items.size() && !cancelled(); ++i) {
            if (!errors[i].empty())
                continue;
            try {
                if (auto earlier = steps_.earlier_issue(items[i].request, taken)) {
                    taken.insert(earlier->id);
                    report(i, {ItemState::skipped, std::move(earlier), {}, false});
                    decided[i] = true;
                }
            } catch (...) {
                fail(i);
                decided[i] = true;
            }
        }
    }

    std::thread preparer([&] {
        for (std::size_t i = 0; i < items.size(); ++i) {
            if (!errors[i].empty() || decided[i])
                continue;
            if (cancelled())
                break;
            report(i, {ItemState::working, std::nullopt, {}, false});
            std::optional<PreparedDocument> prepared;
            try {
                prepared = steps_.prepare(items[i].request, log_of(i));
            } catch (...) {
                // A stop during the preparation ends it however it ended (the office killed
                // under a conversion): the document was cancelled, not wrong.
                if (cancelled()) {
                    report(i, {ItemState::cancelled, std::nullopt, STOPPED_TEXT, false});
                    break;
                }
                fail(i);
                continue;
            }
            std::unique_lock lock(slot_mutex);
            slot_changed.wait(lock, [&] { return !slot || cancelled(); });
            if (cancelled()) {
                lock.unlock();
                discard_prepared(*prepared);
                report(i, {ItemState::cancelled, std::nullopt, CANCELLED_TEXT, false});
                break;
            }
            slot.emplace(i, std::move(*prepared));
            slot_changed.notify_all();
        }
        std::lock_guard lock(slot_mutex);
        preparer_done = true;
        slot_changed.notify_all();
    });

    // Several documents are published at once: each waits mostly on Drive (a request's round
    // trip, its upload), so their requests overlap instead of queueing behind one another.
    const auto publish_loop = [&] {
        for (;;) {
            std::unique_lock lock(slot_mutex);
            // A cancel must also wake a preparer that waits for the slot: poll the flag, which a
            // signal handler sets without notifying anyone.
            while (!slot && !preparer_done) {
                slot_changed.wait_for(lock, std::chrono::milliseconds(50));
                if (cancelled())
                    slot_changed.notify_all();
            }
            if (!slot)
                break;
            auto [index, prepared] = std::move(*slot);
            slot.reset();
            slot_changed.notify_all();
            lock.unlock();

            if (cancelled()) {
                discard_prepared(prepared);
                report(index, {ItemState::cancelled, std::nullopt, CANCELLED_TEXT, false});
                continue;
            }
            try {
                history::IssuedDocument issued = steps_.publish(prepared, log_of(index));
                report(index, {ItemState::issued, std::move(issued), {}, false});
            } catch (...) {
                // The issuer has taken the document out of Drive; its staged PDFs, whose QR code
                // now leads nowhere, go too.
                discard_prepared(prepared);
                fail(index);
            }
        }
    };
    std::vector<std::thread> publishers;
    for (int i = 1; i < PUBLISHERS; ++i)
        publishers.emplace_back(publish_loop);
    publish_loop();
    for (std::thread& publisher : publishers)
        publisher.join();
    preparer.join();

    for (std::size_t i = 0; i < items.size(); ++i) {
        if (outcomes[i].state == ItemState::queued || outcomes[i].state == ItemState::working)
            report(i, {ItemState::cancelled, std::nullopt, CANCELLED_TEXT, false});
    }
    return outcomes;
}

std::string links_csv(const std::vector<NamedOutcome>& documents) {
    std::string csv = history::csv_line({"documento", "enlace", "id_drive"});
    for (const NamedOutcome& named : documents) {
        const ItemOutcome& outcome = named.outcome;
        // Issued now, or earlier (a skipped document carries its earlier issue's link).
        if (outcome.issued)
            csv +=
                history::csv_line({named.document, outcome.issued->link, outcome.issued->file_id});
    }
    return csv;
}

}  // namespace issuing
