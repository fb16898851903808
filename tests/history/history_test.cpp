// The register of issued documents on a real SQLite file, read back also with the sqlite3 tool.
#include <gtest/gtest.h>
#ifdef _WIN32
#include <sqlite3.h>
#else
#include <sys/resource.h>
#endif

#include <atomic>
#include <csignal>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "history/history.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using history::IssuedDocument;
using history::Register;
using history::RegisterError;
using history::State;

// Drives the register of issued documents through its own calls and compares what it returns with
// SQL run on a separate connection. The helper here builds a filled-in record, so a test changes
// just the fields it cares about. HistoryTest loads the configuration from a temporary folder and
// names the database path inside it; a test then opens a Register there, adds or damages data, and
// reads it back. Failures are expected as RegisterError with a Spanish text. The last two tests
// need no database: they check the state names and labels, and the exact CSV text.
IssuedDocument sample(const std::string& name, const std::string& issued_at = {}) {
    IssuedDocument document;
    document.issued_at = issued_at;
    document.document_name = name;
    document.company = "Compañía Ñandú, S.A.";
    // Derived from the name, so two samples with one name share a file id: "Uno.docx" gives
    // "1fileid-Uno.docx", which the search by file relies on.
    document.file_id = "1fileid-" + name;
    document.link = "https://drive.google.com/file/d/1fileid-" + name + "/view?usp=sharing";
    document.final_pdf = fs::path("/home/emisor/salida") / "Café con leche_final.pdf";
    document.printable_pdf = fs::path("/home/emisor/salida") / "Café con leche_para_imprimir.pdf";
    // 64 characters, the length of a SHA-256 digest in hexadecimal.
    document.sha256 = std::string(64, 'a');
    document.size_bytes = 123456;
    document.pages = 3;
    return document;
}

#ifdef _WIN32
// The sqlite3 tool is the host's, which a test under Wine cannot run: the same queries through
// the library, printed as the tool prints them (columns joined by '|', a line per row).
std::string sqlite3(const fs::path& database, const std::string& query) {
    // The word struct is needed: this function has the same name as the library's type and hides
    // it.
    struct sqlite3* connection = nullptr;
    std::string printed;
    // When the file cannot be opened the query is skipped and an empty text is returned, which
    // then fails the caller's comparison.
    if (sqlite3_open(database.string().c_str(), &connection) == SQLITE_OK) {
        char* error = nullptr;
        // The lambda captures nothing, so it converts to the plain function pointer sqlite3_exec
        // takes; the output string reaches it through the void pointer.
        const auto print_row = [](void* out, int columns, char** values, char**) {
            std::string& text = *static_cast<std::string*>(out);
            // A NULL column arrives as a null pointer and prints as nothing, so the values a,
            // NULL, 3 become "a||3".
            for (int i = 0; i < columns; ++i)
                text += (i > 0 ? "|" : "") + std::string(values[i] ? values[i] : "");
            text += '\n';
            // Any other value would make sqlite3_exec stop and report an aborted query.
            return 0;
        };
        EXPECT_EQ(sqlite3_exec(connection, query.c_str(), print_row, &printed, &error), SQLITE_OK)
            << (error ? error : "");
        // The library allocates the message, so the library must free it; a null pointer is
        // accepted when there was no error.
        sqlite3_free(error);
    }
    // Outside the condition because sqlite3_open normally hands back a connection even when it
    // fails, and that one must be closed too.
    sqlite3_close(connection);
    return printed;
}
#else
// What the sqlite3 tool prints for a query on the database.
std::string sqlite3(const fs::path& database, const std::string& query) {
    // The tool runs as another process with its own connection, so it sees what the register has
    // committed, not what the register holds in memory.
    const test_support::CommandResult result =
        test_support::run_command({"sqlite3", database.string(), query});
    EXPECT_EQ(result.exit_code, 0) << result.error;
    return result.output;
}
#endif

class HistoryTest : public testing::Test {
  protected:
    // Must run before a test asks for the default database path, which is resolved from the folder
    // loaded here.
    void SetUp() override { config::load(base_dir.path()); }

    fs::path database() const { return base_dir.path() / "credentials" / "selloria.sqlite3"; }

    // Finds set-aside copies by name prefix, so the live database and its "-wal" and "-shm"
    // companions are not counted. The database folder must exist, or the iterator throws.
    std::vector<fs::path> moved_aside_files() const {
        std::vector<fs::path> found;
        for (const auto& entry : fs::directory_iterator(database().parent_path())) {
            const std::string name = entry.path().filename().string();
            if (name.starts_with("selloria.sqlite3.danado-"))
                found.push_back(entry.path());
        }
        return found;
    }

    test_support::TemporaryDirectory base_dir;
};

TEST_F(HistoryTest, RecordsRoundTripNewestFirst) {
    Register register_(history::default_database_path());
    EXPECT_EQ(register_.path(), database());
    EXPECT_FALSE(fs::exists(database())) << "nothing is written before the first call";

    const std::int64_t older = register_.add(sample("Contrato.docx", "2026-12-01T10:00:00Z"));
    const std::int64_t newer = register_.add(sample("Factura \"final\".docx"));
    EXPECT_NE(older, newer);

    const std::vector<IssuedDocument> documents = register_.documents();
    ASSERT_EQ(documents.size(), 2u);
    EXPECT_EQ(documents[0].id, newer);
    EXPECT_EQ(documents[1].id, older);

    IssuedDocument expected = sample("Contrato.docx", "2026-12-01T10:00:00Z");
    expected.id = older;
    // For a new row the register sets the time of the last state change to the issue time, so both
    // must match here.
    expected.state_changed_at = expected.issued_at;
    EXPECT_EQ(documents[1], expected);
    EXPECT_EQ(register_.find(older), expected);
    // An id without a row is an empty result when searching, whereas changing the state of such a
    // row throws, as checked below.
    EXPECT_EQ(register_.find(newer + 100), std::nullopt);
    // A record without a time gets the current one, in UTC.
    EXPECT_EQ(documents[0].issued_at.size(), 20u);
    // The expected form is like 2026-12-01T10:00:00Z: ten characters of date, the T, eight of time
    // and the Z make the 20 checked above.
    EXPECT_TRUE(documents[0].issued_at.ends_with("Z"));
    EXPECT_EQ(documents[0].state_changed_at, documents[0].issued_at);

    // A state change stamps a new time on the row and leaves the issue time alone; the old stamp
    // is a fixed one, so the two can be told apart.
    register_.set_state(older, State::revoked);
    const IssuedDocument revoked = *register_.find(older);
    EXPECT_EQ(revoked.state, State::revoked);
    EXPECT_NE(revoked.state_changed_at, expected.state_changed_at);
    EXPECT_EQ(revoked.issued_at, expected.issued_at);
    EXPECT_THROW(register_.set_state(newer + 100, State::deleted), RegisterError);

    // Owner-only, write-ahead log, versioned, and readable with the sqlite3 tool; no column
    // could hold a password.
#ifndef _WIN32
    EXPECT_EQ(fs::status(database()).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
#endif
    // The schema version the register writes. A schema change that raises it must also update the
    // other tests that expect 3.
    EXPECT_EQ(sqlite3(database(), "PRAGMA user_version"), "3\n");
    // Write-ahead logging is stored in the database file itself, which is why a separate
    // connection reports it as well.
    EXPECT_EQ(sqlite3(database(), "PRAGMA journal_mode"), "wal\n");
    // Pins names and order. The first thirteen columns are those of the first schema, in the same
    // order; the five from owner onwards come after them.
    EXPECT_EQ(sqlite3(database(),
                      "SELECT group_concat(name, ' ') FROM pragma_table_info("
                      "'issued_documents')"),
              "id issued_at document_name company file_id link final_pdf printable_pdf sha256 "
              "size_bytes pages state state_changed_at owner source_sha256 expires_on signer "
              "signer_fingerprint\n");
    // Ordered by id, the older, revoked row comes first, the reverse of what documents() returns.
    EXPECT_EQ(sqlite3(database(), "SELECT company, state FROM issued_documents ORDER BY id"),
              "Compañía Ñandú, S.A.|revoked\nCompañía Ñandú, S.A.|shared\n");
    // A second object on the same file (another program) sees the same records.
    EXPECT_EQ(Register(database()).documents(), register_.documents());
}

// A row found by its Drive file (the newest when a file was issued twice), its expiry set and
// cleared, and a row written over whole; a row that is gone is an error, never a new row.
TEST_F(HistoryTest, RowsFoundByFileAndRewritten) {
    Register register_(database());
    const std::int64_t first = register_.add(sample("Uno.docx", "2026-12-01T10:00:00Z"));
    // The same name gives the same file id as the first row, one day later, so the search below
    // has two candidates.
    IssuedDocument again = sample("Uno.docx", "2026-12-02T10:00:00Z");
    const std::int64_t second = register_.add(again);
    register_.add(sample("Dos.docx"));
    EXPECT_EQ(register_.find_by_file_id("1fileid-Uno.docx")->id, second);
    EXPECT_FALSE(register_.find_by_file_id("1otro"));

    register_.set_expiry(first, "2027-03-31");
    EXPECT_EQ(register_.find(first)->expires_on, "2027-03-31");
    // The two rows share a file id, so this shows that the expiry is set by row id and not by
    // file.
    EXPECT_EQ(register_.find(second)->expires_on, "");
    // An empty text clears the date; it is not refused as a malformed one.
    register_.set_expiry(first, "");
    EXPECT_EQ(register_.find(first)->expires_on, "");

    // Starts from the stored row so that its id comes along: replace() finds the row to write over
    // by that id.
    IssuedDocument rewritten = *register_.find(second);
    rewritten.company = "Otra";
    rewritten.final_pdf.clear();
    rewritten.state = State::expired;
    rewritten.expires_on = "2027-01-31";
    rewritten.source_sha256 = std::string(64, 'c');
    register_.replace(rewritten);
    EXPECT_EQ(*register_.find(second), rewritten);
    EXPECT_EQ(register_.documents().size(), 3u);

    // No row has this id. Both calls must throw, and the count stays at 3 because neither falls
    // back to inserting.
    rewritten.id = 999;
    EXPECT_THROW(register_.replace(rewritten), RegisterError);
    EXPECT_THROW(register_.set_expiry(999, "2027-01-31"), RegisterError);
    EXPECT_EQ(register_.documents().size(), 3u);
}

TEST_F(HistoryTest, EmptyFileIsMigratedAndNewerSchemaRefused) {
    fs::create_directories(database().parent_path());
    // SQLite treats a file of zero bytes as a valid database with no tables, so the register must
    // build its schema in it and not set it aside as damaged.
    test_support::write_file(database(), "");
    Register register_(database());
    EXPECT_TRUE(register_.documents().empty());
    EXPECT_EQ(sqlite3(database(), "PRAGMA user_version"), "3\n");
    EXPECT_EQ(register_.take_moved_aside(), std::nullopt);
    EXPECT_TRUE(moved_aside_files().empty());

    // Any version above 3 would do: it stands for a file written by a later program, whose layout
    // this one cannot know.
    sqlite3(database(), "PRAGMA user_version = 7");
    try {
        Register(database()).documents();
        FAIL() << "a newer schema was opened";
    } catch (const RegisterError& error) {
        // Checks the reason, not just the type, since a damaged or unreachable file also ends in a
        // RegisterError or a move.
        EXPECT_NE(std::string(error.what()).find("version mas nueva"), std::string::npos)
            << error.what();
    }
}

// A file that is not a database, or one whose pages are damaged, is moved aside with a time
// stamp in its name; a new register starts, and the move is told once.
TEST_F(HistoryTest, DamagedFileIsMovedAsideOnce) {
    // Each case damages the file in its own way; the steps and checks after that are the same for
    // both.
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> damage;
    };
    const std::vector<Case> cases = {
        {"text file", [](const fs::path& file) { test_support::write_file(file, "hola"); }},
        {"overwritten pages",
         [](const fs::path& file) {
             Register register_(file);
             // Enough rows to grow the file past two pages of 4096 bytes, so that there is
             // something beyond the first page to overwrite.
             for (int i = 0; i < 60; ++i)
                 register_.add(sample("Documento " + std::to_string(i) + ".docx"));
             // Moves the rows from the write-ahead log into the main file and empties the log.
             // Otherwise the bytes read next could lack them, and the log could supply good copies
             // of the damaged pages.
             sqlite3(file, "PRAGMA wal_checkpoint(TRUNCATE)");
             std::string bytes = test_support::read_file(file);
             // A failed ASSERT returns from this lambda, not from the test.
             ASSERT_GT(bytes.size(), 8192u);
             // The first 4096 bytes, with the SQLite header, stay intact, so the file still looks
             // like a database and the damage shows when later pages are read. The filler repeats
             // 0, 7, 14 and so on, cut to one byte.
             for (std::size_t i = 4096; i < bytes.size(); ++i)
                 bytes[i] = static_cast<char>(i * 7);
             test_support::write_file(file, bytes);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Removes the previous case's database and its set-aside copy, so that the count of one
        // below belongs to this case.
        fs::remove_all(database().parent_path());
        fs::create_directories(database().parent_path());
        c.damage(database());
        // Kept to prove that the set-aside file holds the same bytes, so nothing was repaired or
        // lost in the move.
        const std::string damaged = test_support::read_file(database());

        Register register_(database());
        const std::int64_t id = register_.add(sample("Nuevo.docx"));
        ASSERT_EQ(register_.documents().size(), 1u);
        EXPECT_EQ(register_.find(id)->document_name, "Nuevo.docx");

        const std::vector<fs::path> aside = moved_aside_files();
        ASSERT_EQ(aside.size(), 1u);
        EXPECT_EQ(test_support::read_file(aside[0]), damaged);
        // "selloria.sqlite3.danado-20261216T083257Z"
        EXPECT_EQ(aside[0].filename().string().size(),
                  std::string("selloria.sqlite3.danado-").size() + 16);
        EXPECT_EQ(register_.take_moved_aside(), aside[0]);
        // The first call hands the path over and forgets it, so a caller can warn the user without
        // repeating itself.
        EXPECT_EQ(register_.take_moved_aside(), std::nullopt);
        // Opening the new file again finds it healthy: the record is there and no second copy is
        // set aside.
        EXPECT_EQ(Register(database()).documents().size(), 1u);
        EXPECT_EQ(moved_aside_files().size(), 1u);
    }
}

// Recording that cannot write fails with a readable text and changes nothing else.
TEST_F(HistoryTest, UnwritableStorageFailsReadably) {
    // No folder can be made where a file stands.
    fs::create_directories(base_dir.path() / "elsewhere");
    // An ordinary file takes the name the database folder would need, so creating the folder fails
    // even for an administrator.
    test_support::write_file(base_dir.path() / "elsewhere" / "credentials", "a file");
    try {
        Register(base_dir.path() / "elsewhere" / "credentials" / "selloria.sqlite3")
            .add(sample("A.docx"));
        FAIL() << "recorded without a folder";
    } catch (const RegisterError& error) {
        EXPECT_TRUE(std::string(error.what()).starts_with("No se pudo abrir el registro"))
            << error.what();
    }

#ifndef _WIN32
    // A full disk, as the file size limit makes it: the write fails, the records stay.
    Register register_(database());
    register_.add(sample("Antes.docx"));
    // Empties the log first, so that the main file has its full size when the limit is computed
    // from it.
    sqlite3(database(), "PRAGMA wal_checkpoint(TRUNCATE)");
    // One page of 4096 bytes above the present size. The limit applies to each file separately,
    // the log included, and the 200000-character company below cannot fit in either.
    const auto limit = static_cast<rlim_t>(fs::file_size(database()) + 4096);
    rlimit original{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &original), 0);
    // Writing past the limit raises SIGXFSZ, which by default ends the process; when ignored, the
    // write returns an error that SQLite can report.
    const auto previous_handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limited = original;
    // Just the soft limit is lowered. The hard one stays, so the process may raise the soft limit
    // back afterwards without privileges.
    limited.rlim_cur = limit;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
    IssuedDocument large = sample("Grande.docx");
    large.company = std::string(200000, 'x');
    // The message is kept and checked after the limit is restored, because the limit covers the
    // whole process, including anything the test framework writes to a file.
    std::string text;
    try {
        register_.add(large);
    } catch (const RegisterError& error) {
        text = error.what();
    }
    setrlimit(RLIMIT_FSIZE, &original);
    std::signal(SIGXFSZ, previous_handler);
    EXPECT_TRUE(text.starts_with("No se pudo guardar el documento en el registro de documentos"))
        << text;
    // Read through the same object that failed, which shows it stays usable and that the large
    // record left no partial row.
    ASSERT_EQ(register_.documents().size(), 1u);
    EXPECT_EQ(register_.documents()[0].document_name, "Antes.docx");
    EXPECT_EQ(sqlite3(database(), "PRAGMA quick_check"), "ok\n");
#endif
}

// Two programs recording at once: SQLite's locking and the busy wait keep every record.
TEST_F(HistoryTest, ConcurrentWritersKeepEveryRecord) {
    constexpr int per_writer = 40;
    std::vector<std::thread> writers;
    // One slot per writer, so the threads never touch the same string and need no lock.
    std::vector<std::string> failures(2);
    for (int w = 0; w < 2; ++w) {
        // The index is captured by value because the loop changes it; the rest is by reference,
        // valid since the threads are joined before the test ends.
        writers.emplace_back([&, w] {
            // Each thread has its own Register, as two programs would; sharing one object would
            // test something else.
            Register register_(database());
            try {
                for (int i = 0; i < per_writer; ++i)
                    register_.add(sample("W" + std::to_string(w) + "-" + std::to_string(i)));
            } catch (const std::exception& error) {
                // An exception leaving a thread would end the process, so its text is stored and
                // compared after the join.
                failures[w] = error.what();
            }
        });
    }
    for (std::thread& writer : writers)
        writer.join();
    EXPECT_EQ(failures, std::vector<std::string>(2));
    // Two writers of 40 records each must leave 80 rows.
    EXPECT_EQ(Register(database()).documents().size(), 2u * per_writer);
    EXPECT_EQ(sqlite3(database(), "PRAGMA integrity_check"), "ok\n");
}

// Several programs opening a register that does not exist yet at the same moment: each waits
// for the others instead of failing.
TEST_F(HistoryTest, SimultaneousFirstOpeningsAllSucceed) {
    // The collision depends on timing, so it is tried several times, each from a missing database.
    for (int round = 0; round < 5; ++round) {
        fs::remove(database());
        // The companions go too: a log left from the previous round would not belong to the new
        // file. Removing a file that does not exist is not an error.
        fs::remove(fs::path(database().string() + "-wal"));
        fs::remove(fs::path(database().string() + "-shm"));
        constexpr int openers = 6;
        std::vector<std::thread> threads;
        std::vector<std::string> failures(openers);
        // Works as a starting gate: each thread raises it and spins until it reaches six.
        // Constructing a Register does not create the file, so the real opening happens in add(),
        // right after the gate.
        std::atomic<int> ready{0};
        for (int i = 0; i < openers; ++i) {
            threads.emplace_back([&, i] {
                Register register_(database());
                ++ready;
                while (ready < openers) {
                }
                try {
                    register_.add(sample("Abre-" + std::to_string(i)));
                } catch (const std::exception& error) {
                    failures[i] = error.what();
                }
            });
        }
        for (std::thread& thread : threads)
            thread.join();
        EXPECT_EQ(failures, std::vector<std::string>(openers)) << "round " << round;
        EXPECT_EQ(Register(database()).documents().size(), static_cast<std::size_t>(openers));
    }
}

// A register written before the journal existed keeps its rows; the new states and the owner
// of a pending request are then stored and found.
TEST_F(HistoryTest, FirstSchemaIsMigratedToTheJournal) {
    // SQLite creates a missing file but not a missing folder.
    fs::create_directories(database().parent_path());
    // The first schema written by hand. Its CHECK allows three states and there is no owner
    // column, so storing "issuing" or "resharing" later proves that the migration replaced the
    // constraint as well as adding columns.
    sqlite3(database(), R"sql(
        CREATE TABLE issued_documents (
            id INTEGER PRIMARY KEY, issued_at TEXT NOT NULL, document_name TEXT NOT NULL,
            company TEXT NOT NULL, file_id TEXT NOT NULL, link TEXT NOT NULL,
            final_pdf TEXT NOT NULL, printable_pdf TEXT NOT NULL, sha256 TEXT NOT NULL,
            size_bytes INTEGER NOT NULL, pages INTEGER NOT NULL,
            state TEXT NOT NULL DEFAULT 'shared' CHECK (state IN ('shared', 'revoked', 'deleted')),
            state_changed_at TEXT NOT NULL);
        CREATE INDEX issued_documents_by_date ON issued_documents (issued_at);
        INSERT INTO issued_documents VALUES (7, '2026-01-02T03:04:05Z', 'Viejo.docx', 'Acme',
            '1old', 'https://drive.google.com/file/d/1old/view?usp=sharing', '/s/f.pdf',
            '/s/p.pdf', 'ab', 10, 2, 'revoked', '2026-01-03T00:00:00Z');
        PRAGMA user_version = 1;)sql");

    Register register_(database());
    const std::optional<IssuedDocument> old = register_.find(7);
    ASSERT_TRUE(old);
    EXPECT_EQ(old->document_name, "Viejo.docx");
    EXPECT_EQ(old->state, State::revoked);
    EXPECT_EQ(old->state_changed_at, "2026-01-03T00:00:00Z");
    EXPECT_EQ(old->owner, "");
    EXPECT_EQ(sqlite3(database(), "PRAGMA user_version"), "3\n");
    // The migrated row is revoked, a settled state, so it does not count as pending.
    EXPECT_TRUE(register_.pending().empty());

    IssuedDocument running = sample("Nuevo.docx");
    running.state = State::issuing;
    running.owner = "123-abcdef01";
    const std::int64_t running_id = register_.add(running);
    // The third argument names the owner of the request; the migrated row is used to show that it
    // can take part in pending work like a new one.
    register_.set_state(7, State::resharing, "456-abcdef02");
    const std::vector<IssuedDocument> pending = register_.pending();
    ASSERT_EQ(pending.size(), 2u);
    EXPECT_EQ(pending[0].id, 7);
    EXPECT_EQ(pending[0].owner, "456-abcdef02");
    EXPECT_EQ(pending[1].id, running_id);
    EXPECT_EQ(pending[1].state, State::issuing);

    // Both target states are settled, so each row leaves the pending list.
    register_.set_state(running_id, State::interrupted);
    register_.set_state(7, State::shared);
    EXPECT_TRUE(register_.pending().empty());

    // Setting a state without an owner clears the previous one, so a finished request keeps no
    // claim on the row.
    EXPECT_EQ(register_.find(7)->owner, "");
    EXPECT_EQ(sqlite3(database(), "SELECT state FROM issued_documents ORDER BY id"),
              "shared\ninterrupted\n");
}

TEST_F(HistoryTest, NewestColumnsRoundTrip) {
    Register register_(database());
    // A row keeps what it was given, and an expired link has its own state.
    IssuedDocument sealed = sample("Sellado.docx");
    sealed.source_sha256 = std::string(64, 'a');
    sealed.expires_on = "2027-01-31";
    sealed.signer = "Ana Perez";
    sealed.signer_fingerprint = std::string(64, 'b');
    const std::int64_t sealed_id = register_.add(sealed);
    // The state changes after the other fields were stored, so the checks below also show that
    // set_state leaves them alone.
    register_.set_state(sealed_id, State::expired);
    const std::optional<IssuedDocument> read_back = register_.find(sealed_id);
    ASSERT_TRUE(read_back);
    EXPECT_EQ(read_back->source_sha256, sealed.source_sha256);
    EXPECT_EQ(read_back->expires_on, "2027-01-31");
    EXPECT_EQ(read_back->signer, "Ana Perez");
    EXPECT_EQ(read_back->signer_fingerprint, sealed.signer_fingerprint);
    EXPECT_EQ(read_back->state, State::expired);
    EXPECT_EQ(history::state_label(State::expired), "Vencido");
}

TEST(StateNames, EveryStateRoundTripsAndHasItsOwnLabel) {
    std::set<std::string> names, labels;
    // The list is written by hand: a new state must be added here and both counts below raised.
    for (const State state :
         {State::shared, State::revoked, State::deleted, State::issuing, State::interrupted,
          State::revoking, State::resharing, State::deleting, State::expired}) {
        EXPECT_EQ(history::parse_state(history::state_name(state)), state);
        names.insert(history::state_name(state));
        labels.insert(history::state_label(state));
    }
    // Sets drop duplicates, so a size of 9 means that no two states share a name; the next line
    // does the same for labels.
    EXPECT_EQ(names.size(), 9u);
    EXPECT_EQ(labels.size(), 9u);
    // An unknown name gives an empty result, not an exception or a default state.
    EXPECT_EQ(history::parse_state("pending"), std::nullopt);
}

TEST(CsvExport, QuotesAsRfc4180) {
    IssuedDocument plain = sample("Informe.docx", "2026-12-16T08:00:00Z");
    plain.company = "Acme";
    plain.final_pdf = "/salida/Informe_final.pdf";
    plain.printable_pdf = "/salida/Informe_para_imprimir.pdf";
    plain.expires_on = "2027-01-31";
    plain.signer = "Ana Pérez";
    // Brings together what forces quoting: a comma, double quotes, which are doubled inside the
    // field, and a line break, which stays a bare newline although rows end in CRLF.
    IssuedDocument awkward = sample("Acta \"de\" reunión, 3.docx", "2026-12-15T07:00:00Z");
    awkward.company = "Pérez, Gómez y \"Asociados\"\nSucursal Norte";
    awkward.state = State::deleted;
    awkward.file_id = "1abc";
    awkward.link = "https://drive.google.com/file/d/1abc/view?usp=sharing";
    awkward.final_pdf = "/salida/a,b.pdf";
    awkward.printable_pdf = "/salida/p.pdf";
    // Text beginning with = or + would be run as a formula by a spreadsheet, so an apostrophe goes
    // in front. The name also needs quoting for its inner quotes, while "+54 11" becomes '+54 11
    // without any.
    IssuedDocument formula = sample("=HYPERLINK(\"x\").docx", "2026-12-14T07:00:00Z");
    formula.company = "+54 11";
    formula.file_id = "1def";
    formula.link = "https://drive.google.com/file/d/1def/view?usp=sharing";
    formula.final_pdf = "/f.pdf";
    formula.printable_pdf = "/p.pdf";
    const std::string hash(64, 'a');

    // The whole text is compared, from the UTF-8 byte order mark to the last CRLF. An empty expiry
    // and signer still take their columns, hence the two commas ending the second and third rows.
    EXPECT_EQ(
        history::to_csv({plain, awkward, formula}),
        "\xEF\xBB\xBF"
        "fecha_utc,documento,empresa,estado,enlace,id_drive,sha256,bytes,paginas,"
        "pdf_protegido,pdf_imprimible,vence,firmado_por\r\n"
        "2026-12-16T08:00:00Z,Informe.docx,Acme,Compartido," +
            plain.link + ",1fileid-Informe.docx," + hash +
            ",123456,3,/salida/Informe_final.pdf,/salida/Informe_para_imprimir.pdf,2027-01-31,"
            "Ana Pérez\r\n"
            "2026-12-15T07:00:00Z,\"Acta \"\"de\"\" reunión, 3.docx\","
            "\"Pérez, Gómez y \"\"Asociados\"\"\nSucursal Norte\",Eliminado de Drive," +
            awkward.link + ",1abc," + hash +
            ",123456,3,\"/salida/a,b.pdf\",/salida/p.pdf,,\r\n"
            "2026-12-14T07:00:00Z,\"'=HYPERLINK(\"\"x\"\").docx\",'+54 11,Compartido," +
            formula.link + ",1def," + hash + ",123456,3,/f.pdf,/p.pdf,,\r\n");
    // With no documents the mark and the header row are still written.
    EXPECT_EQ(history::to_csv({}),
              "\xEF\xBB\xBF"
              "fecha_utc,documento,empresa,estado,enlace,id_drive,sha256,bytes,paginas,"
              "pdf_protegido,pdf_imprimible,vence,firmado_por\r\n");
}

}  // namespace
