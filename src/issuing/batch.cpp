#include "issuing/batch.h"

#include <condition_variable>
#include <deque>
#include <exception>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "drive_service/drive_client.h"
#include "history/csv.h"

namespace issuing {

namespace fs = std::filesystem;

namespace {

const std::string CANCELLED_TEXT = "Cancelado antes de empezar.";
// Documents published at the same time.
constexpr int PUBLISHERS = 3;

// The error's text for the item, and whether Google did not answer.
std::pair<std::string, bool> describe_current_exception() {
    try {
        throw;
    } catch (const drive_service::DriveUnreachableError& error) {
        return {error.what(), true};
    } catch (const std::exception& error) {
        return {error.what(), false};
    } catch (...) {
        return {"Error inesperado al emitir el documento.", false};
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
            errors[i] = "No se encontro el documento " + document.filename().string() + ".";
            continue;
        }
        const std::string name = document.stem().string();
        if (const auto [first, added] = output_names.emplace(name, i); !added) {
            errors[i] = "Otro documento de esta tanda se llama igual (" + name +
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

Batch::Batch(BatchSteps steps) : steps_(std::move(steps)) {}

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
    const auto fail = [&](std::size_t index) {
        auto [text, unreachable] = describe_current_exception();
        report(index, {ItemState::failed, std::nullopt, std::move(text), unreachable});
    };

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

    std::thread preparer([&] {
        for (std::size_t i = 0; i < items.size(); ++i) {
            if (!errors[i].empty())
                continue;
            if (cancelled())
                break;
            report(i, {ItemState::working, std::nullopt, {}, false});
            std::optional<PreparedDocument> prepared;
            try {
                prepared = steps_.prepare(items[i].request, log_of(i));
            } catch (...) {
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
        if (outcome.state == ItemState::issued && outcome.issued)
            csv +=
                history::csv_line({named.document, outcome.issued->link, outcome.issued->file_id});
    }
    return csv;
}

}  // namespace issuing
