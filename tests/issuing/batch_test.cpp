// The batch engine with stand-in halves: the overlap of one document's local work with the
// previous one's Drive half, per-document failures, the checks before the run, and cancelling.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "drive_service/drive_client.h"
#include "drive_service/drive_service.h"
#include "issuing/batch.h"
#include "issuing/output_files.h"
#include "pdf_processor/errors.h"
#include "pdf_processor/pdf_processor.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using issuing::BatchItem;
using issuing::ItemState;

// Halves that write the two PDFs of a document into out/ and record what ran; hooks let a
// test act inside them.
class StandIn {
  public:
    explicit StandIn(fs::path out) : out_(std::move(out)) { fs::create_directories(out_); }

    issuing::BatchSteps steps() {
        return {[this](const issuing::DocumentRequest& request, const issuing::LogLine& log) {
                    const std::string name = request.document.stem().string();
                    {
                        std::lock_guard lock(mutex_);
                        prepared_names.push_back(name);
                    }
                    changed_.notify_all();
                    log("preparando " + name);
                    if (on_prepare)
                        on_prepare(name);
                    // As the pipeline leaves them: the two PDFs in the run's own folder, to be
                    // placed in out/ once published.
                    issuing::PreparedDocument prepared{request, {}, {}};
                    prepared.result.staging_folder = out_ / ("run-" + name);
                    fs::create_directories(prepared.result.staging_folder);
                    prepared.result.staged_final_pdf =
                        prepared.result.staging_folder / (name + "_final.pdf");
                    prepared.result.staged_printable_pdf =
                        prepared.result.staging_folder / (name + "_para_imprimir.pdf");
                    prepared.result.final_pdf = out_ / (name + "_final.pdf");
                    prepared.result.printable_pdf = out_ / (name + "_para_imprimir.pdf");
                    prepared.result.file_id = "id-" + name;
                    test_support::write_file(prepared.result.staged_final_pdf, "%PDF protected");
                    test_support::write_file(prepared.result.staged_printable_pdf,
                                             "%PDF printable");
                    return prepared;
                },
                [this](const issuing::PreparedDocument& prepared, const issuing::LogLine&) {
                    const std::string name = prepared.request.document.stem().string();
                    {
                        std::lock_guard lock(mutex_);
                        published_names.push_back(name);
                    }
                    if (on_publish)
                        on_publish(name);
                    pdf_processor::place_finished_files(prepared.result);
                    history::IssuedDocument issued;
                    issued.document_name = prepared.request.document.filename().string();
                    issued.file_id = prepared.result.file_id;
                    issued.company = prepared.request.company;
                    return issued;
                },
                {}};
    }

    // Waits until prepare has been called for name; false after 20 seconds.
    bool wait_prepared(const std::string& name) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(20), [&] {
            return std::find(prepared_names.begin(), prepared_names.end(), name) !=
                   prepared_names.end();
        });
    }

    std::function<void(const std::string&)> on_prepare;
    std::function<void(const std::string&)> on_publish;
    std::vector<std::string> prepared_names;
    std::vector<std::string> published_names;

  private:
    fs::path out_;
    std::mutex mutex_;
    std::condition_variable changed_;
};

class BatchTest : public ::testing::Test {
  protected:
    // An item whose Word file exists (the stand-ins never read it).
    BatchItem item(const std::string& name, const std::string& subfolder = "in") {
        const fs::path document = folder.path() / subfolder / (name + ".docx");
        fs::create_directories(document.parent_path());
        test_support::write_file(document, "PK");
        return {{document, "clave-" + name, "ACME"}, {}};
    }

    std::vector<ItemState> states(const std::vector<issuing::ItemOutcome>& outcomes) {
        std::vector<ItemState> found;
        for (const auto& outcome : outcomes)
            found.push_back(outcome.state);
        return found;
    }

    test_support::TemporaryDirectory folder;
    StandIn stand_in{folder.path() / "out"};
};

// The next document is prepared while the current one is being published: the publish of
// the first waits for the prepare of the second to begin, which only an overlap allows.
TEST_F(BatchTest, PreparesTheNextWhileThePreviousIsPublished) {
    std::atomic<bool> overlapped = false;
    stand_in.on_publish = [&](const std::string& name) {
        if (name == "A")
            overlapped = stand_in.wait_prepared("B");
    };
    issuing::Batch batch(stand_in.steps());
    std::mutex calls;
    std::atomic<int> inside = 0;
    bool concurrent_reports = false;
    std::vector<std::pair<std::size_t, ItemState>> changes;
    std::vector<std::string> lines;
    const auto outcomes = batch.run(
        {item("A"), item("B"), item("C")},
        [&](std::size_t index, const issuing::ItemOutcome& outcome) {
            if (++inside > 1)
                concurrent_reports = true;
            {
                std::lock_guard lock(calls);
                changes.emplace_back(index, outcome.state);
            }
            --inside;
        },
        [&](std::size_t index, const std::string& line) {
            std::lock_guard lock(calls);
            lines.push_back(std::to_string(index) + " " + line);
        });
    EXPECT_TRUE(overlapped);
    EXPECT_FALSE(concurrent_reports);
    EXPECT_EQ(states(outcomes),
              (std::vector<ItemState>{ItemState::issued, ItemState::issued, ItemState::issued}));
    EXPECT_EQ(outcomes[1].issued->file_id, "id-B");
    EXPECT_EQ(outcomes[2].issued->company, "ACME");
    // Publishers run side by side: each document once, in whatever order they finished.
    std::vector<std::string> published = stand_in.published_names;
    std::sort(published.begin(), published.end());
    EXPECT_EQ(published, (std::vector<std::string>{"A", "B", "C"}));
    // Each item went from in progress to issued, nothing else.
    for (std::size_t index = 0; index < 3; ++index) {
        std::vector<ItemState> of_item;
        for (const auto& [i, state] : changes) {
            if (i == index)
                of_item.push_back(state);
        }
        EXPECT_EQ(of_item, (std::vector<ItemState>{ItemState::working, ItemState::issued}));
    }
    EXPECT_NE(std::find(lines.begin(), lines.end(), "2 preparando C"), lines.end());
}

// A failure costs its own document only; one after the Drive half began also takes away the
// local PDFs whose QR code would lead nowhere. Google not answering is told apart.
TEST_F(BatchTest, FailuresStayWithTheirDocument) {
    stand_in.on_prepare = [](const std::string& name) {
        if (name == "notword")
            throw pdf_processor::ConversionError("El archivo no es un documento Word.");
    };
    stand_in.on_publish = [](const std::string& name) {
        if (name == "refused")
            throw std::runtime_error("No se pudo subir el documento a Google Drive.");
        if (name == "offline")
            throw drive_service::DriveUnreachableError("No se pudo comunicar con Drive.");
    };
    BatchItem listed = item("listed");
    listed.error = "La linea 4 de lista.csv no se puede leer.";
    BatchItem missing = item("missing");
    fs::remove(missing.request.document);

    issuing::Batch batch(stand_in.steps());
    const auto outcomes = batch.run({item("A"), item("notword"), listed, item("refused"), missing,
                                     item("offline"), item("A", "other"), item("Z")},
                                    {});
    EXPECT_EQ(states(outcomes),
              (std::vector<ItemState>{ItemState::issued, ItemState::failed, ItemState::failed,
                                      ItemState::failed, ItemState::failed, ItemState::failed,
                                      ItemState::failed, ItemState::issued}));
    EXPECT_EQ(outcomes[1].error, "El archivo no es un documento Word.");
    EXPECT_EQ(outcomes[2].error, "La linea 4 de lista.csv no se puede leer.");
    EXPECT_EQ(outcomes[3].error, "No se pudo subir el documento a Google Drive.");
    EXPECT_FALSE(outcomes[3].drive_unreachable);
    EXPECT_EQ(outcomes[4].error, "No se encontro el documento missing.docx.");
    EXPECT_TRUE(outcomes[5].drive_unreachable);
    EXPECT_NE(outcomes[6].error.find("se llama igual (A)"), std::string::npos);
    // Items refused before the run were never prepared.
    EXPECT_EQ(stand_in.prepared_names,
              (std::vector<std::string>{"A", "notword", "refused", "offline", "Z"}));
    const fs::path out = folder.path() / "out";
    EXPECT_TRUE(fs::exists(out / "A_final.pdf"));
    EXPECT_TRUE(fs::exists(out / "Z_para_imprimir.pdf"));
    for (const char* gone : {"refused_final.pdf", "refused_para_imprimir.pdf", "offline_final.pdf",
                             "offline_para_imprimir.pdf"})
        EXPECT_FALSE(fs::exists(out / gone)) << gone;
    EXPECT_FALSE(fs::exists(out / "run-refused"));
    EXPECT_FALSE(fs::exists(out / "run-offline"));
}

// Cancel while the first document is published and the second prepared: the first finishes;
// the second is thrown away with its files and never reaches Drive; the rest never start.
TEST_F(BatchTest, CancelFinishesThePublishUnderWayAndDropsThePrepared) {
    test_support::write_file(folder.path() / "out" / "B_final.pdf", "emitido antes");
    issuing::Batch batch(stand_in.steps());
    stand_in.on_prepare = [&](const std::string& name) {
        if (name != "B")
            return;
        for (int i = 0; i < 2000 && !batch.cancelled(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    };
    stand_in.on_publish = [&](const std::string& name) {
        if (name == "A") {
            ASSERT_TRUE(stand_in.wait_prepared("B"));
            batch.cancel();
        }
    };
    const auto outcomes = batch.run({item("A"), item("B"), item("C"), item("D")}, {});
    EXPECT_EQ(states(outcomes),
              (std::vector<ItemState>{ItemState::issued, ItemState::cancelled, ItemState::cancelled,
                                      ItemState::cancelled}));
    EXPECT_EQ(stand_in.published_names, std::vector<std::string>{"A"});
    EXPECT_EQ(stand_in.prepared_names, (std::vector<std::string>{"A", "B"}));
    const fs::path out = folder.path() / "out";
    EXPECT_TRUE(fs::exists(out / "A_final.pdf"));
    // An earlier issue of B keeps its files; the dropped one leaves nothing.
    EXPECT_EQ(test_support::read_file(out / "B_final.pdf"), "emitido antes");
    EXPECT_FALSE(fs::exists(out / "B_para_imprimir.pdf"));
    EXPECT_FALSE(fs::exists(out / "run-B"));
    EXPECT_EQ(outcomes[3].error, "Cancelado antes de empezar.");
}

// Cancel while a document is prepared and nothing is being published: it is dropped too.
TEST_F(BatchTest, CancelDuringTheFirstPrepareIssuesNothing) {
    issuing::Batch batch(stand_in.steps());
    stand_in.on_prepare = [&](const std::string&) { batch.cancel(); };
    const auto outcomes = batch.run({item("A"), item("B")}, {});
    EXPECT_EQ(states(outcomes),
              (std::vector<ItemState>{ItemState::cancelled, ItemState::cancelled}));
    EXPECT_TRUE(stand_in.published_names.empty());
    EXPECT_FALSE(fs::exists(folder.path() / "out" / "A_final.pdf"));
}

// The queue's export of links goes through the program's one CSV writer: a document name that
// a spreadsheet would run as a formula stays text, RFC 4180 quoting holds, and only issued
// documents are listed.
TEST(LinksCsv, NeutralisesFormulasAndListsOnlyIssuedDocuments) {
    const auto issued = [](const std::string& id) {
        issuing::ItemOutcome outcome;
        outcome.state = ItemState::issued;
        outcome.issued.emplace();
        outcome.issued->file_id = id;
        outcome.issued->link = "https://drive.google.com/file/d/" + id + "/view?usp=sharing";
        return outcome;
    };
    issuing::ItemOutcome failed;
    failed.state = ItemState::failed;
    failed.error = "no existe";

    const struct {
        std::string document;
        std::string cell;
    } cases[] = {
        {"Informe.docx", "Informe.docx"},
        {"=HYPERLINK(\"http://x\",\"y\").docx", "\"'=HYPERLINK(\"\"http://x\"\",\"\"y\"\").docx\""},
        {"+54 11.docx", "'+54 11.docx"},
        {"-1.docx", "'-1.docx"},
        {"@SUM(A1).docx", "'@SUM(A1).docx"},
        {"\tTab.docx", "'\tTab.docx"},
        {"\rRetorno.docx", "\"'\rRetorno.docx\""},
        {"a,b.docx", "\"a,b.docx\""},
        {"Acta \"1\".docx", "\"Acta \"\"1\"\".docx\""},
    };
    std::vector<issuing::NamedOutcome> documents;
    std::string expected = "documento,enlace,id_drive\r\n";
    int index = 0;
    for (const auto& c : cases) {
        const std::string id = "1id" + std::to_string(index++);
        documents.push_back({c.document, issued(id)});
        documents.push_back({"fallido " + c.document, failed});
        expected +=
            c.cell + ",https://drive.google.com/file/d/" + id + "/view?usp=sharing," + id + "\r\n";
    }
    EXPECT_EQ(issuing::links_csv(documents), expected);
    EXPECT_EQ(issuing::links_csv({}), "documento,enlace,id_drive\r\n");
}

// Running the same documents again: one that the register shows issued and still shared is
// skipped with its earlier row, never prepared nor published, unless the batch repeats.
TEST_F(BatchTest, AnEarlierIssueIsSkippedUnlessRepeated) {
    issuing::BatchSteps steps = stand_in.steps();
    steps.earlier_issue = [](const issuing::DocumentRequest& request,
                             const issuing::RowIds&) -> std::optional<history::IssuedDocument> {
        if (request.document.stem() != "A")
            return std::nullopt;
        history::IssuedDocument earlier;
        earlier.file_id = "id-anterior";
        earlier.link = "https://drive.google.com/file/d/id-anterior/view?usp=sharing";
        return earlier;
    };
    const auto skipped = issuing::Batch(steps).run({item("A"), item("B")}, {});
    EXPECT_EQ(states(skipped), (std::vector<ItemState>{ItemState::skipped, ItemState::issued}));
    ASSERT_TRUE(skipped[0].issued);
    EXPECT_EQ(skipped[0].issued->file_id, "id-anterior");
    EXPECT_EQ(stand_in.prepared_names, std::vector<std::string>{"B"});

    const auto repeated = issuing::Batch(steps, true).run({item("A")}, {});
    EXPECT_EQ(states(repeated), std::vector<ItemState>{ItemState::issued});
    EXPECT_EQ(repeated[0].issued->file_id, "id-A");
}

// A stop flag of static storage (what a signal handler sets) stops the batch as cancel does;
// the handler never holds the batch itself.
TEST_F(BatchTest, AStopFlagStopsTheBatch) {
    static std::atomic<bool> stop{false};
    stop = false;
    issuing::Batch batch(stand_in.steps());
    batch.follow_stop_flag(stop);
    stand_in.on_publish = [&](const std::string& name) {
        if (name == "A")
            stop = true;
    };
    // B's preparation ends only once A's publication has raised the flag, so no other
    // publisher can take B before the stop.
    stand_in.on_prepare = [&](const std::string& name) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (name == "B" && !stop && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    };
    const auto outcomes = batch.run({item("A"), item("B"), item("C")}, {});
    EXPECT_EQ(outcomes[0].state, ItemState::issued);
    EXPECT_EQ(outcomes[1].state, ItemState::cancelled);
    EXPECT_EQ(outcomes[2].state, ItemState::cancelled);
    EXPECT_TRUE(batch.cancelled());
    EXPECT_EQ(stand_in.published_names, std::vector<std::string>{"A"});
}

// Why an item failed, for a front that answers with a status: Drive unreachable, the
// authorization, a full disk, the output folder, a register another program holds.
TEST_F(BatchTest, FailuresCarryTheirCause) {
    stand_in.on_publish = [](const std::string& name) {
        if (name == "offline")
            throw drive_service::DriveUnreachableError("sin red");
        if (name == "full")
            throw issuing::OutputError("el disco esta lleno", true);
        if (name == "readonly")
            throw issuing::OutputError("sin permiso", false);
        if (name == "busy")
            throw issuing::JournalError("ocupado", history::RegisterError::Reason::busy);
        if (name == "lost")
            throw drive_service::AuthorizationLostError("retirada");
        if (name == "word")
            throw std::runtime_error("no es Word");
    };
    const auto outcomes = issuing::Batch(stand_in.steps())
                              .run({item("offline"), item("full"), item("readonly"), item("busy"),
                                    item("lost"), item("word")},
                                   {});
    using issuing::FailureCause;
    const std::vector<FailureCause> expected = {
        FailureCause::drive_unreachable, FailureCause::disk_full,     FailureCause::cannot_write,
        FailureCause::register_busy,     FailureCause::authorization, FailureCause::document};
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(outcomes[i].state, ItemState::failed) << i;
        EXPECT_EQ(outcomes[i].cause, expected[i]) << i;
    }
}

// The same document twice in one batch, with one earlier copy: the decision is made before the
// run, in the items' order, and the copy stands for one item only, so the first is skipped and
// the second issued whatever the timing (the copy the batch makes of the second never counts).
TEST_F(BatchTest, DuplicatesInOneBatchAreDecidedBeforeItStarts) {
    issuing::BatchSteps steps = stand_in.steps();
    std::mutex rows_mutex;
    std::vector<history::IssuedDocument> rows;  // what the register would list, oldest first
    history::IssuedDocument earlier;
    earlier.id = 7;
    earlier.file_id = "id-anterior";
    rows.push_back(earlier);
    steps.earlier_issue =
        [&](const issuing::DocumentRequest&,
            const issuing::RowIds& taken) -> std::optional<history::IssuedDocument> {
        std::lock_guard lock(rows_mutex);
        for (auto row = rows.rbegin(); row != rows.rend(); ++row)
            if (!taken.contains(row->id))
                return *row;
        return std::nullopt;
    };
    const auto publish = steps.publish;
    steps.publish = [&](const issuing::PreparedDocument& prepared, const issuing::LogLine& log) {
        history::IssuedDocument issued = publish(prepared, log);
        std::lock_guard lock(rows_mutex);
        issued.id = 100 + static_cast<std::int64_t>(rows.size());
        rows.push_back(issued);
        return issued;
    };
    const auto outcomes =
        issuing::Batch(steps).run({item("Uno"), item("Dos", "otra"), item("Tres", "mas")}, {});
    EXPECT_EQ(states(outcomes),
              (std::vector<ItemState>{ItemState::skipped, ItemState::issued, ItemState::issued}));
    EXPECT_EQ(outcomes[0].issued->file_id, "id-anterior");
    EXPECT_EQ(stand_in.prepared_names, (std::vector<std::string>{"Dos", "Tres"}));
}

// Ctrl+C while a document is being converted: the stop kills the conversion, which throws; the
// document ends cancelled (not failed), and the rest as well.
TEST_F(BatchTest, ADocumentStoppedWhilePreparedEndsCancelled) {
    issuing::Batch batch(stand_in.steps());
    stand_in.on_prepare = [&](const std::string& name) {
        if (name != "B")
            return;
        batch.cancel();
        throw pdf_processor::ConversionError("la conversion termino de forma inesperada");
    };
    const auto outcomes = batch.run({item("A"), item("B"), item("C")}, {});
    EXPECT_EQ(outcomes[1].state, ItemState::cancelled);
    EXPECT_EQ(outcomes[1].error.find("conversion"), std::string::npos) << outcomes[1].error;
    EXPECT_EQ(outcomes[2].state, ItemState::cancelled);
}

}  // namespace
