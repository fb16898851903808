/*
 * Keeps the register of issued documents in one SQLite table and turns its rows into CSV.
 * Operations on rows first go through prepare, which on first use creates the file, checks it,
 * sets a damaged one aside and brings the schema up to date. Each operation then opens a
 * connection of its own and closes it on return, so no connection is shared between threads;
 * mutex_ guards only the preparation and the note of a file moved aside. COLUMNS, bind_fields and
 * read_row rely on one column order and must change together. SQLite errors leave here as
 * RegisterError, with a Spanish message put together by fail.
 */
#include "history/history.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <sqlite3.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <system_error>
#include <thread>
#include <utility>

#include "config/config.h"
#include "config/system_files.h"
#include "history/csv.h"

namespace history {

namespace {

namespace fs = std::filesystem;

// Used twice: as the wait SQLite itself makes for a lock on every connection, and as the period
// during which prepare tries the opening again.
constexpr int BUSY_TIMEOUT_MS = 5000;

// Each entry brings the schema from version (index) to version (index + 1). Entries are never
// changed once released; a new version appends one.
const std::array<const char*, 3> MIGRATIONS = {
    R"sql(
    CREATE TABLE issued_documents (
        id               INTEGER PRIMARY KEY,
        issued_at        TEXT    NOT NULL,
        document_name    TEXT    NOT NULL,
        company          TEXT    NOT NULL,
        file_id          TEXT    NOT NULL,
        link             TEXT    NOT NULL,
        final_pdf        TEXT    NOT NULL,
        printable_pdf    TEXT    NOT NULL,
        sha256           TEXT    NOT NULL,
        size_bytes       INTEGER NOT NULL,
        pages            INTEGER NOT NULL,
        state            TEXT    NOT NULL DEFAULT 'shared'
                                 CHECK (state IN ('shared', 'revoked', 'deleted')),
        state_changed_at TEXT    NOT NULL
    );
    CREATE INDEX issued_documents_by_date ON issued_documents (issued_at);
    )sql",
    // The journal: the pending states and the owner of a pending request. SQLite cannot change
    // a CHECK constraint in place, so the table is rebuilt.
    R"sql(
    CREATE TABLE issued_documents_v2 (
        id               INTEGER PRIMARY KEY,
        issued_at        TEXT    NOT NULL,
        document_name    TEXT    NOT NULL,
        company          TEXT    NOT NULL,
        file_id          TEXT    NOT NULL,
        link             TEXT    NOT NULL,
        final_pdf        TEXT    NOT NULL,
        printable_pdf    TEXT    NOT NULL,
        sha256           TEXT    NOT NULL,
        size_bytes       INTEGER NOT NULL,
        pages            INTEGER NOT NULL,
        state            TEXT    NOT NULL DEFAULT 'shared'
                                 CHECK (state IN ('shared', 'revoked', 'deleted', 'issuing',
                                                  'interrupted', 'revoking', 'resharing',
                                                  'deleting')),
        state_changed_at TEXT    NOT NULL,
        owner            TEXT    NOT NULL DEFAULT ''
    );
    INSERT INTO issued_documents_v2 (id, issued_at, document_name, company, file_id, link,
                                     final_pdf, printable_pdf, sha256, size_bytes, pages, state,
                                     state_changed_at)
        SELECT id, issued_at, document_name, company, file_id, link, final_pdf, printable_pdf,
               sha256, size_bytes, pages, state, state_changed_at FROM issued_documents;
    DROP TABLE issued_documents;
    ALTER TABLE issued_documents_v2 RENAME TO issued_documents;
    CREATE INDEX issued_documents_by_date ON issued_documents (issued_at);
    CREATE INDEX issued_documents_by_state ON issued_documents (state);
    )sql",
    // The Word document's digest (a document issued again is recognised), the expiry date, the
    // seal's signer, and the state of an expired link.
    R"sql(
    CREATE TABLE issued_documents_v3 (
        id                 INTEGER PRIMARY KEY,
        issued_at          TEXT    NOT NULL,
        document_name      TEXT    NOT NULL,
        company            TEXT    NOT NULL,
        file_id            TEXT    NOT NULL,
        link               TEXT    NOT NULL,
        final_pdf          TEXT    NOT NULL,
        printable_pdf      TEXT    NOT NULL,
        sha256             TEXT    NOT NULL,
        size_bytes         INTEGER NOT NULL,
        pages              INTEGER NOT NULL,
        state              TEXT    NOT NULL DEFAULT 'shared'
                                   CHECK (state IN ('shared', 'revoked', 'deleted', 'issuing',
                                                    'interrupted', 'revoking', 'resharing',
                                                    'deleting', 'expired')),
        state_changed_at   TEXT    NOT NULL,
        owner              TEXT    NOT NULL DEFAULT '',
        source_sha256      TEXT    NOT NULL DEFAULT '',
        expires_on         TEXT    NOT NULL DEFAULT '',
        signer             TEXT    NOT NULL DEFAULT '',
        signer_fingerprint TEXT    NOT NULL DEFAULT ''
    );
    INSERT INTO issued_documents_v3 (id, issued_at, document_name, company, file_id, link,
                                     final_pdf, printable_pdf, sha256, size_bytes, pages, state,
                                     state_changed_at, owner)
        SELECT id, issued_at, document_name, company, file_id, link, final_pdf, printable_pdf,
               sha256, size_bytes, pages, state, state_changed_at, owner FROM issued_documents;
    DROP TABLE issued_documents;
    ALTER TABLE issued_documents_v3 RENAME TO issued_documents;
    CREATE INDEX issued_documents_by_date ON issued_documents (issued_at);
    CREATE INDEX issued_documents_by_state ON issued_documents (state);
    CREATE INDEX issued_documents_by_source ON issued_documents (source_sha256);
    CREATE INDEX issued_documents_by_file ON issued_documents (file_id);
    )sql",
};

// The order is a contract. id is column 0, so every other column has the same number in read_row
// as its parameter in bind_fields: issued_at is 1 in both and signer_fingerprint is 17 in both.
// Insert new columns at the end to keep the existing numbers.
const char* const COLUMNS =
    "id, issued_at, document_name, company, file_id, link, final_pdf, printable_pdf, sha256, "
    "size_bytes, pages, state, state_changed_at, owner, source_sha256, expires_on, signer, "
    "signer_fingerprint";

// parse_state searches this list, so a state left out of it would not be recognised and read_row
// would show its rows as shared. A new state also needs its entries in state_name and state_label,
// and a migration that widens the CHECK constraint.
const std::array<State, 9> ALL_STATES = {State::shared,    State::revoked,     State::deleted,
                                         State::issuing,   State::interrupted, State::revoking,
                                         State::resharing, State::deleting,    State::expired};

// Copies the UTF-8 bytes into an ordinary string, the form in which paths are stored in the table
// and shown in messages. from_utf8 is the inverse and must be used to read them back.
std::string to_utf8(const fs::path& path) {
    const std::u8string text = path.u8string();
    return {text.begin(), text.end()};
}

fs::path from_utf8(const std::string& text) {
    return fs::path(std::u8string(text.begin(), text.end()));
}

// "2026-12-16T08:32:57Z", or "20261216T083257Z" when compact (for file names).
std::string format_utc(std::chrono::system_clock::time_point time, bool compact = false) {
    // Floor gives whole seconds and then whole days; the difference between them is the time of
    // day. Every field has a fixed width, which is what makes these texts sort in time order.
    const auto seconds = std::chrono::floor<std::chrono::seconds>(time);
    const auto days = std::chrono::floor<std::chrono::days>(seconds);
    const std::chrono::year_month_day date(days);
    const std::chrono::hh_mm_ss clock(seconds - days);
    char text[32];
    std::snprintf(text, sizeof text,
                  compact ? "%04d%02u%02uT%02d%02d%02dZ" : "%04d-%02u-%02uT%02d:%02d:%02dZ",
                  static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                  static_cast<unsigned>(date.day()), static_cast<int>(clock.hours().count()),
                  static_cast<int>(clock.minutes().count()),
                  static_cast<int>(clock.seconds().count()));
    return text;
}

std::string cause(const SQLite::Exception& error) {
    // The low byte of an SQLite code is its primary code and the higher bits refine it. A read
    // error, 266, is 0x10A, and its low byte 10 is SQLITE_IOERR. The default branch prints the
    // code unmasked, so no detail is lost.
    switch (error.getErrorCode() & 0xff) {
        case SQLITE_FULL:
            return "el disco esta lleno.";
        case SQLITE_READONLY:
        case SQLITE_PERM:
            return "el disco o el archivo es de solo lectura.";
        case SQLITE_CANTOPEN:
            return "no se pudo abrir el archivo.";
        case SQLITE_BUSY:
        case SQLITE_LOCKED:
            return "otro programa lo esta usando; intente de nuevo.";
        case SQLITE_IOERR:
            return "no se pudo leer o escribir el disco.";
        case SQLITE_CORRUPT:
        case SQLITE_NOTADB:
            return "el archivo esta danado.";
        default:
            return "error " + std::to_string(error.getErrorCode()) + " de la base de datos.";
    }
}

// For refusals that do not come from SQLite. Being noreturn, both overloads let functions with a
// result end in a catch block without a return statement.
[[noreturn]] void fail(const std::string& action, const fs::path& database,
                       const std::string& why) {
    throw RegisterError("No se pudo " + action + " el registro de documentos (" +
                        to_utf8(database) + "): " + why);
}

// The same, with the reason an error of SQLite gives.
[[noreturn]] void fail(const std::string& action, const fs::path& database,
                       const SQLite::Exception& error) {
    // Only conditions with a reason of their own are mapped. Damage, read errors and a file that
    // cannot be opened stay as other, and the message from cause tells them apart.
    RegisterError::Reason reason = RegisterError::Reason::other;
    switch (error.getErrorCode() & 0xff) {
        case SQLITE_BUSY:
        case SQLITE_LOCKED:
            reason = RegisterError::Reason::busy;
            break;
        case SQLITE_FULL:
            reason = RegisterError::Reason::disk_full;
            break;
        case SQLITE_READONLY:
        case SQLITE_PERM:
            reason = RegisterError::Reason::read_only;
            break;
        default:
            break;
    }
    throw RegisterError("No se pudo " + action + " el registro de documentos (" +
                            to_utf8(database) + "): " + cause(error),
                        reason);
}

// Decides whether prepare may move the file away, so it has to stay narrow: a locked file or a
// full disk says nothing about the state of the data.
bool is_damaged(const SQLite::Exception& error) {
    const int code = error.getErrorCode() & 0xff;
    return code == SQLITE_CORRUPT || code == SQLITE_NOTADB;
}

// Both codes mean that someone else holds a lock, so trying again may succeed.
bool is_busy(const SQLite::Exception& error) {
    const int code = error.getErrorCode() & 0xff;
    return code == SQLITE_BUSY || code == SQLITE_LOCKED;
}

// Creates the database if it is missing, but prepare has already made the file with its restricted
// mode. Each caller keeps the connection in a local variable, and leaving its scope closes it,
// also when an exception passes through.
SQLite::Database open(const fs::path& database) {
    return SQLite::Database(database.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE,
                            BUSY_TIMEOUT_MS);
}

// The file exists, owner-only. An empty file is a valid empty database for SQLite, so the mode
// is in place before SQLite writes anything (its journal files take the same mode).
void create_owner_only(const fs::path& database) {
    std::error_code error;
    const fs::path folder = database.parent_path();
    if (!fs::is_directory(folder, error)) {
        if (config::create_private_folder(folder) != 0)
            fail("abrir", database, "no se pudo crear la carpeta " + to_utf8(folder) + ".");
    }
    if (!fs::exists(database, error)) {
        // Append mode creates a missing file without emptying an existing one. If another program
        // creates and fills the database between the check and this line, its content stays.
        std::ofstream created(database, std::ios::binary | std::ios::app);
        if (!created)
            fail("abrir", database, "no se pudo crear el archivo.");
    }
    // Applied on every preparation and not only to a new file, so a database whose mode was
    // widened is narrowed again.
    if (config::set_file_mode(database, fs::perms::owner_read | fs::perms::owner_write) != 0)
        fail("abrir", database, "no se pudo restringir el acceso al archivo.");
}

// Moves a damaged database (and its write-ahead log) to a free name with a time stamp.
fs::path move_aside(const fs::path& database) {
    // The time stamp uses the compact form because the usual one contains colons, which some file
    // systems refuse in names.
    const std::string stem =
        to_utf8(database) + ".danado-" + format_utc(std::chrono::system_clock::now(), true);
    fs::path aside = from_utf8(stem);
    std::error_code error;
    // If the name is taken, "-2", "-3" and so on are tried, so an earlier damaged copy is not
    // overwritten by the rename.
    for (int n = 2; fs::exists(aside, error); ++n)
        aside = from_utf8(stem + "-" + std::to_string(n));
    fs::rename(database, aside, error);
    if (error)
        fail("recuperar", database, "no se pudo apartar el archivo danado.");
    // SQLite finds a log by the database's name plus "-wal". Renaming it to match keeps it with
    // the data it belongs to, and keeps the new database, which takes the old name, from meeting a
    // log that is not its own.
    const fs::path wal = from_utf8(to_utf8(database) + "-wal");
    if (fs::exists(wal, error))
        fs::rename(wal, from_utf8(to_utf8(aside) + "-wal"), error);
    // The "-shm" file is only an index into the log, which SQLite builds again when needed, so it
    // is removed and not kept.
    fs::remove(from_utf8(to_utf8(database) + "-shm"), error);
    return aside;
}

// Reads the whole file's structure; throws SQLite::Exception (SQLITE_CORRUPT) when damaged.
void check_health(SQLite::Database& db) {
    // A sound database answers with the single row "ok"; otherwise the rows describe problems.
    // Throwing with SQLITE_CORRUPT makes a problem found here look like one SQLite reports itself,
    // so prepare handles both in the same place.
    SQLite::Statement check(db, "PRAGMA quick_check");
    if (!check.executeStep() || check.getColumn(0).getString() != "ok")
        throw SQLite::Exception("database disk image is malformed", SQLITE_CORRUPT);
}

void migrate(SQLite::Database& db, const fs::path& database) {
    {
        // Immediate: a second program opening the same file waits here instead of migrating
        // the same version twice.
        SQLite::Transaction transaction(db, SQLite::TransactionBehavior::IMMEDIATE);
        // Read inside the transaction, since a value read before it could be out of date once the
        // lock is granted. A new database reports 0.
        int version = db.execAndGet("PRAGMA user_version").getInt();
        // A higher number means a schema this code does not know. It is refused and left
        // untouched, as the exception leaves the transaction without a commit.
        if (version > static_cast<int>(MIGRATIONS.size())) {
            fail("abrir", database, "fue creado por una version mas nueva de Selloria.");
        }
        // A file at version 1 runs entries 1 and 2 and ends at version 3; a new one runs all
        // three; one already at 3 runs none. The version is written in the same transaction as the
        // tables, so an interruption leaves the old schema with its old number.
        for (; version < static_cast<int>(MIGRATIONS.size()); ++version) {
            db.exec(MIGRATIONS[version]);
            db.exec("PRAGMA user_version = " + std::to_string(version + 1));
        }
        transaction.commit();
    }
    // Outside the block above because SQLite cannot switch to WAL within a transaction. The mode
    // is stored in the file, so asking first spares later openings the change and the exclusive
    // lock it needs.
    if (db.execAndGet("PRAGMA journal_mode").getString() != "wal")
        db.execAndGet("PRAGMA journal_mode = WAL");
}

// Binds every column but the id, in the order of COLUMNS, to parameters 1 to 17.
void bind_fields(SQLite::Statement& statement, const IssuedDocument& document) {
    statement.bind(1, document.issued_at);
    statement.bind(2, document.document_name);
    statement.bind(3, document.company);
    statement.bind(4, document.file_id);
    statement.bind(5, document.link);
    // to_utf8 returns a temporary, which is fine because this bind copies the text; the statement
    // runs only after bind_fields has returned.
    statement.bind(6, to_utf8(document.final_pdf));
    statement.bind(7, to_utf8(document.printable_pdf));
    statement.bind(8, document.sha256);
    statement.bind(9, static_cast<int64_t>(document.size_bytes));
    statement.bind(10, document.pages);
    statement.bind(11, state_name(document.state));
    statement.bind(12, document.state_changed_at);
    // Must be one of the names in the CHECK constraint of the newest table, or SQLite refuses the
    // row.
    statement.bind(13, document.owner);
    statement.bind(14, document.source_sha256);
    statement.bind(15, document.expires_on);
    statement.bind(16, document.signer);
    statement.bind(17, document.signer_fingerprint);
}

// Expects a statement that selects exactly COLUMNS and has just been stepped onto a row, since
// values are taken by position.
IssuedDocument read_row(SQLite::Statement& row) {
    IssuedDocument document;
    document.id = row.getColumn(0).getInt64();
    document.issued_at = row.getColumn(1).getString();
    document.document_name = row.getColumn(2).getString();
    document.company = row.getColumn(3).getString();
    document.file_id = row.getColumn(4).getString();
    document.link = row.getColumn(5).getString();
    document.final_pdf = from_utf8(row.getColumn(6).getString());
    document.printable_pdf = from_utf8(row.getColumn(7).getString());
    document.sha256 = row.getColumn(8).getString();
    document.size_bytes = row.getColumn(9).getInt64();
    document.pages = row.getColumn(10).getInt();
    // A name that parse_state does not know is read as shared, so one odd row does not keep the
    // rest of the register from loading.
    document.state = parse_state(row.getColumn(11).getString()).value_or(State::shared);
    document.state_changed_at = row.getColumn(12).getString();
    document.owner = row.getColumn(13).getString();
    document.source_sha256 = row.getColumn(14).getString();
    document.expires_on = row.getColumn(15).getString();
    document.signer = row.getColumn(16).getString();
    document.signer_fingerprint = row.getColumn(17).getString();
    return document;
}

}  // namespace

// These names are stored in the rows and repeated in the CHECK constraint and in the query of
// pending, so changing one would cut off the rows already written. The switch has no default,
// which lets the compiler warn about a state that is not handled.
std::string state_name(State state) {
    switch (state) {
        case State::revoked:
            return "revoked";
        case State::deleted:
            return "deleted";
        case State::issuing:
            return "issuing";
        case State::interrupted:
            return "interrupted";
        case State::revoking:
            return "revoking";
        case State::resharing:
            return "resharing";
        case State::deleting:
            return "deleting";
        case State::expired:
            return "expired";
        case State::shared:
            break;
    }
    return "shared";
}

// Looks for the state whose state_name equals the text, so the two directions cannot drift apart.
// The comparison is exact, with case.
std::optional<State> parse_state(const std::string& name) {
    for (const State state : ALL_STATES) {
        if (state_name(state) == name)
            return state;
    }
    return std::nullopt;
}

// Text for people, used in the CSV export. It is not stored in the table, so a change of wording
// needs no migration.
std::string state_label(State state) {
    switch (state) {
        case State::revoked:
            return "Acceso revocado";
        case State::deleted:
            return "Eliminado de Drive";
        case State::issuing:
            return "En emision";
        case State::interrupted:
            return "Emision interrumpida";
        case State::revoking:
            return "Revocando acceso";
        case State::resharing:
            return "Volviendo a compartir";
        case State::deleting:
            return "Eliminando de Drive";
        case State::expired:
            return "Vencido";
        case State::shared:
            break;
    }
    return "Compartido";
}

// The four states of a request that has begun and not finished. The query in Register::pending
// spells out the same four, so both must change together; interrupted is not among them.
bool is_pending(State state) {
    return state == State::issuing || state == State::revoking || state == State::resharing ||
           state == State::deleting;
}

std::string utc_now() {
    return format_utc(std::chrono::system_clock::now());
}

fs::path default_database_path() {
    return config::REGISTER_FILE;
}

// Only stores the path. The disk is first touched by the operation that first calls prepare, so
// errors about the file appear there and not on construction.
Register::Register(fs::path database) : database_(std::move(database)) {}

// Every operation on rows calls this first. The lock is held throughout, so a second thread waits
// for the first to finish and then returns at once. If the opening fails, prepared_ stays false
// and the next operation tries everything again.
void Register::prepare() {
    std::lock_guard lock(mutex_);
    if (prepared_)
        return;
    create_owner_only(database_);
    // SQLite answers some lock conflicts at once rather than through the busy timeout (a
    // second connection meeting the switch to WAL or the log's recovery): the whole opening is
    // tried again until the same five seconds have passed.
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(BUSY_TIMEOUT_MS);
    for (;;) {
        try {
            // The inner try deals with damage and the outer one with locks. An error raised during
            // the recovery itself leaves the inner handler and reaches the outer one, so a lock
            // met there is also retried.
            try {
                SQLite::Database db = open(database_);
                check_health(db);
                migrate(db, database_);
            } catch (const SQLite::Exception& error) {
                if (!is_damaged(error))
                    throw;
                // The damaged connection was local to the try block and is already closed here.
                // The path is remembered for take_moved_aside, so the user can be told that the
                // register starts again empty.
                moved_aside_ = move_aside(database_);
                // The old name is free after the move. The file has to exist with its restricted
                // mode before SQLite opens it, just as on the first start.
                create_owner_only(database_);
                SQLite::Database db = open(database_);
                migrate(db, database_);
            }
            break;
        } catch (const SQLite::Exception& error) {
            // The steady clock is used because a change of the system time must not lengthen or
            // cut short the wait. Any error other than a lock ends the loop at once.
            if (is_busy(error) && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                continue;
            }
            fail("abrir", database_, error);
        }
    }
    prepared_ = true;
}

std::int64_t Register::add(IssuedDocument document) {
    prepare();
    // A caller may leave both times empty. The change time then copies the issue time, so the two
    // agree exactly instead of differing by a moment between two clock readings.
    if (document.issued_at.empty())
        document.issued_at = utc_now();
    if (document.state_changed_at.empty())
        document.state_changed_at = document.issued_at;
    try {
        SQLite::Database db = open(database_);
        // Takes the write lock at the start, so waiting for another writer happens here. Any exit
        // before commit rolls the insertion back.
        SQLite::Transaction transaction(db, SQLite::TransactionBehavior::IMMEDIATE);
        // NULL in the place of id makes SQLite choose the number; the id carried by the document
        // is ignored.
        SQLite::Statement insert(
            db, std::string("INSERT INTO issued_documents (") + COLUMNS +
                    ") VALUES (NULL, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
        bind_fields(insert, document);
        insert.exec();
        // This value belongs to the connection, so a row that another program adds at the same
        // moment cannot be mistaken for this one.
        const std::int64_t id = db.getLastInsertRowid();
        transaction.commit();
        return id;
    } catch (const SQLite::Exception& error) {
        fail("guardar el documento en", database_, error);
    }
}

std::vector<IssuedDocument> Register::documents() {
    prepare();
    try {
        SQLite::Database db = open(database_);
        // The times are compared as text, which gives time order because utc_now writes them at a
        // fixed width: "2026-12-16T08:32:57Z" sorts after "2026-12-09T23:00:00Z". Rows of the same
        // second are ordered by id, newest first.
        SQLite::Statement select(db, std::string("SELECT ") + COLUMNS +
                                         " FROM issued_documents ORDER BY issued_at DESC, id DESC");
        std::vector<IssuedDocument> documents;
        while (select.executeStep())
            documents.push_back(read_row(select));
        return documents;
    } catch (const SQLite::Exception& error) {
        fail("leer", database_, error);
    }
}

std::optional<IssuedDocument> Register::find(std::int64_t id) {
    prepare();
    try {
        SQLite::Database db = open(database_);
        SQLite::Statement select(
            db, std::string("SELECT ") + COLUMNS + " FROM issued_documents WHERE id = ?");
        select.bind(1, static_cast<int64_t>(id));
        // No row means the document is not in the register, which is an ordinary answer here.
        // set_state, set_expiry and replace treat the same situation as an error.
        if (!select.executeStep())
            return std::nullopt;
        return read_row(select);
    } catch (const SQLite::Exception& error) {
        fail("leer", database_, error);
    }
}

// Writes the new state whatever the old one was; whether the step makes sense is for the caller to
// decide. The owner is replaced every time, so passing an empty text clears it.
void Register::set_state(std::int64_t id, State state, const std::string& owner) {
    prepare();
    try {
        SQLite::Database db = open(database_);
        SQLite::Transaction transaction(db, SQLite::TransactionBehavior::IMMEDIATE);
        SQLite::Statement update(
            db,
            "UPDATE issued_documents SET state = ?, state_changed_at = ?, owner = ? WHERE id = ?");
        update.bind(1, state_name(state));
        update.bind(2, utc_now());
        update.bind(3, owner);
        update.bind(4, static_cast<int64_t>(id));
        // exec returns the number of rows changed. As id is the primary key this is 1 or 0, and 0
        // means the row is gone; without this test the change would be lost in silence.
        if (update.exec() != 1)
            fail("actualizar", database_, "el documento ya no esta en el registro.");
        transaction.commit();
    } catch (const SQLite::Exception& error) {
        fail("actualizar", database_, error);
    }
}

std::optional<IssuedDocument> Register::find_by_file_id(const std::string& file_id) {
    prepare();
    try {
        SQLite::Database db = open(database_);
        // The schema does not make file_id unique, so several rows may carry the same one, and the
        // most recently issued is returned.
        SQLite::Statement select(db, std::string("SELECT ") + COLUMNS +
                                         " FROM issued_documents WHERE file_id = ? ORDER BY "
                                         "issued_at DESC, id DESC LIMIT 1");
        select.bind(1, file_id);
        if (!select.executeStep())
            return std::nullopt;
        return read_row(select);
    } catch (const SQLite::Exception& error) {
        fail("leer", database_, cause(error));
    }
}

void Register::set_expiry(std::int64_t id, const std::string& expires_on) {
    prepare();
    try {
        SQLite::Database db = open(database_);
        // Changes the date alone; state and state_changed_at stay as they were. A single statement
        // is its own transaction in SQLite, so no explicit one is needed.
        SQLite::Statement update(db, "UPDATE issued_documents SET expires_on = ? WHERE id = ?");
        update.bind(1, expires_on);
        update.bind(2, static_cast<int64_t>(id));
        if (update.exec() != 1)
            fail("actualizar", database_, "el documento ya no esta en el registro.");
    } catch (const SQLite::Exception& error) {
        fail("actualizar", database_, cause(error));
    }
}

void Register::replace(const IssuedDocument& document) {
    prepare();
    try {
        SQLite::Database db = open(database_);
        // Writes every column but the id from the given document, including state, owner and both
        // times. Pass a row read recently, since changes made to it in between are overwritten,
        // and fill in the times, because unlike add this supplies none.
        SQLite::Statement update(
            db,
            "UPDATE issued_documents SET issued_at = ?, document_name = ?, company = ?, "
            "file_id = ?, link = ?, final_pdf = ?, printable_pdf = ?, sha256 = ?, size_bytes = ?, "
            "pages = ?, state = ?, state_changed_at = ?, owner = ?, source_sha256 = ?, "
            "expires_on = ?, signer = ?, signer_fingerprint = ? WHERE id = ?");
        bind_fields(update, document);
        // The id comes right after the 17 values of bind_fields. A column added there moves this
        // number as well.
        update.bind(18, static_cast<int64_t>(document.id));
        if (update.exec() != 1)
            fail("actualizar", database_, "el documento ya no esta en el registro.");
    } catch (const SQLite::Exception& error) {
        fail("actualizar", database_, cause(error));
    }
}

std::vector<IssuedDocument> Register::pending() {
    prepare();
    try {
        SQLite::Database db = open(database_);
        // Returns the pending rows of every owner, oldest first; telling one's own from those of
        // another program is left to the caller through the owner field.
        SQLite::Statement select(db, std::string("SELECT ") + COLUMNS +
                                         " FROM issued_documents WHERE state IN ('issuing', "
                                         "'revoking', 'resharing', 'deleting') ORDER BY id");
        std::vector<IssuedDocument> documents;
        while (select.executeStep())
            documents.push_back(read_row(select));
        return documents;
    } catch (const SQLite::Exception& error) {
        fail("leer", database_, error);
    }
}

// Hands the path over once: the exchange clears it, so a second call gives nullopt unless another
// file was moved aside meanwhile. It takes the lock because prepare may be writing the field in
// another thread.
std::optional<fs::path> Register::take_moved_aside() {
    std::lock_guard lock(mutex_);
    return std::exchange(moved_aside_, std::nullopt);
}

std::string to_csv(const std::vector<IssuedDocument>& documents) {
    // The three bytes at the start are the UTF-8 byte order mark, from which spreadsheets
    // recognise the encoding and show accents correctly. They appear once, before the headings; an
    // empty list still gives the heading line.
    std::string csv =
        "\xEF\xBB\xBF" +
        csv_line({"fecha_utc", "documento", "empresa", "estado", "enlace", "id_drive", "sha256",
                  "bytes", "paginas", "pdf_protegido", "pdf_imprimible", "vence", "firmado_por"});
    for (const IssuedDocument& d : documents) {
        // Must follow the order of the 13 headings above, which differs from COLUMNS: the link
        // comes before the Drive id here. Quoting and formula protection are left to csv_line, so
        // the values go in as they are.
        const std::vector<std::string> fields = {d.issued_at,
                                                 d.document_name,
                                                 d.company,
                                                 state_label(d.state),
                                                 d.link,
                                                 d.file_id,
                                                 d.sha256,
                                                 std::to_string(d.size_bytes),
                                                 std::to_string(d.pages),
                                                 to_utf8(d.final_pdf),
                                                 to_utf8(d.printable_pdf),
                                                 d.expires_on,
                                                 d.signer};
        csv += csv_line(fields);
    }
    return csv;
}

}  // namespace history
