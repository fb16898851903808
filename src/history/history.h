// The register of issued documents: one SQLite database beside the settings file, with one row
// per document the program issued, and its export as CSV.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace history {

// Where a document's Drive copy stands, as the program last left it. The journal: a run writes
// issuing before its first Drive write and shared after the last; each register action writes
// its intent (revoking, resharing, deleting) before its request and the outcome after. A row
// left in one of those four states by a program that ended is settled against Drive later.
enum class State {
    shared,       // issued, readable by anyone with the link
    revoked,      // only the issuer reads it
    deleted,      // gone from Drive
    issuing,      // a run is uploading it
    interrupted,  // a run that did not finish; its Drive file was deleted
    revoking,     // "Revocar acceso" sent
    resharing,    // "Volver a compartir" sent
    deleting,     // "Eliminar de Drive" sent
    expired,      // its expiry date passed and the program revoked the link
};

// "shared", "revoked", ...: the text the database keeps.
std::string state_name(State state);
std::optional<State> parse_state(const std::string& name);
// What the user reads: "Compartido", "Acceso revocado", "Eliminado de Drive", "En emision",
// "Emision interrumpida", "Revocando acceso", "Volviendo a compartir", "Eliminando de Drive",
// "Vencido".
std::string state_label(State state);
// The four states that wait for their request's outcome.
bool is_pending(State state);

// One issued document. Times are UTC in ISO 8601 ("2026-12-16T08:32:57Z"). The password of a
// document is never part of its record.
struct IssuedDocument {
    std::int64_t id = 0;  // given by the register
    std::string issued_at;
    std::string document_name;  // the Word file's name, "Contrato.docx"
    std::string company;
    std::string file_id;  // the Drive file
    std::string link;     // its public link
    std::filesystem::path final_pdf;
    std::filesystem::path printable_pdf;
    std::string sha256;  // lower-case hex of the protected PDF
    std::int64_t size_bytes = 0;
    int pages = 0;
    State state = State::shared;
    std::string state_changed_at;
    // The program instance (config::instance_id) whose request a pending state waits for;
    // empty when none does.
    std::string owner;
    // Lower-case hex SHA-256 of the Word document's content, so the same document issued again
    // by the same issuer can be recognised; empty for rows written before it was kept.
    std::string source_sha256;
    // The last day (local time, "2026-12-31") the link may be read; empty: no expiry.
    std::string expires_on;
    // The digital seal: the certificate holder's name and the certificate's SHA-256 fingerprint
    // (lower-case hex); both empty when the PDF was not sealed.
    std::string signer;
    std::string signer_fingerprint;

    bool operator==(const IssuedDocument&) const = default;
};

// The register could not be read or written; what() is Spanish text a user may see.
class RegisterError : public std::runtime_error {
  public:
    // What kept the register from its work, where a caller reacts to it (an exit status).
    enum class Reason { other, busy, disk_full, read_only };

    explicit RegisterError(const std::string& text, Reason reason = Reason::other)
        : std::runtime_error(text), reason(reason) {}

    Reason reason;
};

// The current time as the register writes it.
std::string utc_now();

// config::REGISTER_FILE: credentials/selloria.sqlite3 beside the program, or selloria.sqlite3 in
// the user's data folder.
std::filesystem::path default_database_path();

// The register on one database file. Every call opens its own connection, so one object may be
// used from several threads, and several programs may use the same file at once (SQLite's
// locking; a busy file is waited for up to five seconds). Nothing is read or written before the
// first call.
class Register {
  public:
    explicit Register(std::filesystem::path database = default_database_path());

    // Adds a record and returns its id. An empty issued_at becomes the current time, and
    // state_changed_at defaults to issued_at. Throws RegisterError.
    std::int64_t add(IssuedDocument document);

    // Every record, newest first. Throws RegisterError.
    std::vector<IssuedDocument> documents();
    std::optional<IssuedDocument> find(std::int64_t id);

    // Sets a record's state, its owner and its state_changed_at to now. Throws RegisterError,
    // also when there is no such record.
    void set_state(std::int64_t id, State state, const std::string& owner = {});

    // The newest record of a Drive file; nothing when none has that id. Throws RegisterError.
    std::optional<IssuedDocument> find_by_file_id(const std::string& file_id);
    // Sets a record's expiry date ("2026-12-31", or empty: none). Throws RegisterError, also
    // when there is no such record.
    void set_expiry(std::int64_t id, const std::string& expires_on);
    // Writes every field of document over the record with its id (a record completed from
    // another source). Throws RegisterError, also when there is no such record.
    void replace(const IssuedDocument& document);

    // The records in a pending state, oldest first. Throws RegisterError.
    std::vector<IssuedDocument> pending();

    // Where a database file that was damaged or not a database at all was moved (its name with
    // a time stamp), once: the first call after the move returns it, later calls nothing.
    std::optional<std::filesystem::path> take_moved_aside();

    const std::filesystem::path& path() const { return database_; }

  private:
    // Once per object, before the first use: creates the file owner-only, moves a damaged one
    // aside and brings the schema up to date.
    void prepare();

    std::filesystem::path database_;
    std::mutex mutex_;
    bool prepared_ = false;
    std::optional<std::filesystem::path> moved_aside_;
};

// The CSV text of documents, with a header row, for a spreadsheet: UTF-8 with a byte-order
// mark, CRLF line ends, and each field quoted as RFC 4180 says (when it holds a comma, a quote
// or a line break; quotes doubled).
std::string to_csv(const std::vector<IssuedDocument>& documents);

}  // namespace history
