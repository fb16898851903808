// Issuing many documents: the local work of the next document overlaps the Drive half of the
// current one (two threads), each document goes through the issuer's journal, a failure costs
// only its own document, and a cancel never leaves one half issued. No widget: the queue window
// and the command `selloria emitir` both run on it.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "history/history.h"
#include "issuing/issuer.h"

namespace issuing {

// The two halves a batch runs per document; the issuer's prepare and publish in the program.
struct BatchSteps {
    std::function<PreparedDocument(const DocumentRequest&, const LogLine&)> prepare;
    std::function<history::IssuedDocument(const PreparedDocument&, const LogLine&)> publish;
    // The earlier copy of the same document that makes it skipped (Issuer::earlier_issue),
    // leaving out the rows of taken (other items of the batch skip for them); none when empty.
    std::function<std::optional<history::IssuedDocument>(const DocumentRequest&, const RowIds&)>
        earlier_issue;
};

inline BatchSteps issuer_steps(Issuer& issuer) {
    return {[&issuer](const DocumentRequest& request, const LogLine& log) {
                return issuer.prepare(request, log);
            },
            [&issuer](const PreparedDocument& prepared, const LogLine& log) {
                return issuer.publish(prepared, log);
            },
            [&issuer](const DocumentRequest& request, const RowIds& taken) {
                return issuer.earlier_issue(request, taken);
            }};
}

struct BatchItem {
    DocumentRequest request;
    // Known before the run (a list line that does not parse, a short password): the item is
    // not attempted and ends in this error.
    std::string error;
};

enum class ItemState {
    queued,     // en cola
    working,    // en proceso
    issued,     // emitido
    failed,     // error
    cancelled,  // not started: the batch was cancelled first
    skipped,    // omitido: already issued and still shared; `issued` is that earlier row
};

// Why an item failed, where a front reacts to the cause (an exit status).
enum class FailureCause {
    document,           // the document itself, its password, or anything else
    drive_unreachable,  // no answer from Google
    authorization,      // Google refused the saved authorization
    cannot_write,       // a file of the output folder or the register cannot be written
    disk_full,          // ... because the disk is full
    register_busy,      // another program holds the register
};

struct ItemOutcome {
    ItemState state = ItemState::queued;
    std::optional<history::IssuedDocument> issued;
    std::string error;               // Spanish, for failed and cancelled items
    bool drive_unreachable = false;  // failed because Google did not answer
    FailureCause cause = FailureCause::document;
};

// Each change of an item's state. Called from the batch's threads, one call at a time.
using ItemChanged = std::function<void(std::size_t index, const ItemOutcome& outcome)>;
// A progress line of one item. Called from the batch's threads, one call at a time.
using ItemLog = std::function<void(std::size_t index, const std::string& line)>;

class Batch {
  public:
    // repeat_issued: issue again a document that the register shows issued and still shared;
    // without it such an item ends skipped, with the earlier row.
    explicit Batch(BatchSteps steps, bool repeat_issued = false);

    // Issues the items in their order and returns one outcome per item. Before anything runs,
    // an item whose Word file is missing fails, and so does one whose output name another item
    // of the batch already has (its PDFs would overwrite the other's); and, unless the batch
    // repeats, which items are skipped for an earlier copy is decided, in the items' order, each
    // earlier copy standing for one item at most: the same document twice in one batch is
    // decided the same way whatever the timing of the run. A document cancelled while it is
    // prepared ends cancelled, whatever its preparation threw when stopped. Blocks the calling
    // thread, which publishes with two more threads (up to three documents at once) while a
    // fourth prepares the next document. Throws
    // nothing: every error ends in its item's outcome. One run at a time per object.
    std::vector<ItemOutcome> run(const std::vector<BatchItem>& items, const ItemChanged& changed,
                                 const ItemLog& log = {});

    // From any thread, also a signal handler (it only sets a flag): no document starts after
    // this. The one being published finishes (or, on failure, is rolled back by the issuer);
    // one being prepared, or prepared and waiting, is discarded with its local files; the rest
    // end as cancelled.
    void cancel() noexcept { cancelled_.store(true); }
    bool cancelled() const noexcept {
        return cancelled_.load() || (stop_flag_ != nullptr && stop_flag_->load());
    }

    // The batch also counts as cancelled once flag is set. For a signal handler: it sets a flag
    // of static storage and never touches a batch, which may be gone by then. The flag
    // outlives the batch.
    void follow_stop_flag(const std::atomic<bool>& flag) noexcept { stop_flag_ = &flag; }

  private:
    BatchSteps steps_;
    bool repeat_issued_ = false;
    std::atomic<bool> cancelled_{false};
    const std::atomic<bool>* stop_flag_ = nullptr;
};

// Removes the finished files a prepared document holds in its run's folder (it will not be
// published: its QR code leads nowhere); the output folder is not touched. Throws nothing.
void discard_prepared(const PreparedDocument& prepared) noexcept;

// A document of a batch as its front names it, and how it ended.
struct NamedOutcome {
    std::string document;
    ItemOutcome outcome;
};

// The CSV export of a batch's links: the header "documento,enlace,id_drive" and one line per
// issued document (the others left out), through the program's one CSV writer. No password.
std::string links_csv(const std::vector<NamedOutcome>& documents);

}  // namespace issuing
