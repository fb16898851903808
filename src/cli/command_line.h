// The command `selloria emitir`: what its arguments, its list file and its password sources
// say, and how its results are written. No widget here; the command runs without a display.
//
//   selloria emitir [--json] [--repetir] (--contrasena-archivo FILE | --contrasena-stdin |
//                   --lista LIST.csv) [--empresa TEXT] [--certificado FILE.p12
//                   --clave-certificado-archivo FILE [--sello-tiempo URL] | --sin-sello]
//                   DOCUMENT...
#pragma once

#include <QStringList>
#include <exception>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "issuing/document_list.h"

namespace cli {

// Exit statuses, as sysexits.h names them.
inline constexpr int EXIT_ALL_ISSUED = 0;
inline constexpr int EXIT_USAGE = 64;        // EX_USAGE: bad arguments, list or password
inline constexpr int EXIT_DATA_ERROR = 65;   // EX_DATAERR: some documents failed
inline constexpr int EXIT_UNAVAILABLE = 69;  // EX_UNAVAILABLE: Google Drive cannot be reached
inline constexpr int EXIT_SOFTWARE = 70;     // EX_SOFTWARE: an error the program did not expect
inline constexpr int EXIT_CANT_CREATE = 73;  // EX_CANTCREAT: a file cannot be created
inline constexpr int EXIT_IO_ERROR = 74;     // EX_IOERR: a file cannot be written (disk full)
inline constexpr int EXIT_TEMPORARY = 75;    // EX_TEMPFAIL: another program holds the register
inline constexpr int EXIT_CONFIG = 78;       // EX_CONFIG: client file or authorization

// The command cannot start: what() is Spanish text for standard error.
class UsageError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

enum class PasswordSource { file, standard_input, list };

struct EmitirOptions {
    bool json = false;
    bool repeat = false;  // --repetir: issue again what is already issued
    PasswordSource source = PasswordSource::file;
    std::filesystem::path password_file;  // source file
    std::filesystem::path list_file;      // source list
    std::string company;                  // trimmed; the list's empresa column wins
    std::string expires_on;               // --vence AAAA-MM-DD; the list's vence column wins
    std::vector<std::string> documents;   // as given, without a list
    // The seal: a certificate of its own (its password from a file), none (--sin-sello), or,
    // when neither is given, the one the window configured.
    std::filesystem::path certificate;
    std::filesystem::path certificate_password_file;
    std::string timestamp_url;
    bool no_seal = false;
};

// What the parser decided: run, or print text (help, version) and end with 0.
struct ParsedCommand {
    std::optional<EmitirOptions> options;
    std::string text_to_print;
};

// arguments: the program's name, then everything after "emitir". Throws UsageError. A
// password is never an argument: no option takes one.
ParsedCommand parse_emitir(const QStringList& arguments);

// The first line of a password file or of standard input, trimmed (Unicode white space).
// Throws UsageError when it cannot be read, is not UTF-8 or breaks the engine's password rule.
std::string read_password_file(const std::filesystem::path& file);
std::string read_password_stream(std::istream& input);
// The certificate's password: the file's first line as it is (only its line end cut; it may be
// empty). Throws UsageError when the file cannot be read.
std::string read_certificate_password_file(const std::filesystem::path& file);

// The documents of a list file (issuing/document_list.h). Throws UsageError when the list
// cannot be used.
std::vector<issuing::ListEntry> read_list(const std::filesystem::path& list_file,
                                          const std::string& default_company,
                                          const std::string& default_expiry = {});

// One document's result as the command prints it.
enum class Estado { error, emitido, omitido };

struct DocumentResult {
    std::string documento;  // as given on the command line or in the list
    Estado estado = Estado::error;
    std::string enlace;
    std::string id_drive;
    std::string pdf_protegido;
    std::string pdf_imprimible;
    std::string sha256;
    std::string firmado_por;  // the seal's holder; empty when not sealed
    std::string vence;        // the link's last day, "AAAA-MM-DD"; empty when it never expires
    std::string error;
    // For an error: the status it would give the command alone (69, 73, 74, 75, 78 or 65).
    int failure_status = EXIT_DATA_ERROR;
};

// {"documento", "estado" ("emitido" | "omitido" | "error"), "enlace", "id_drive",
// "pdf_protegido", "pdf_imprimible", "sha256", "firmado_por", "vence", "error"} on one line;
// absent values are null.
std::string json_line(const DocumentResult& result);
// "emitido: DOC -> LINK (sha256 ...)", "omitido: DOC ya emitido -> LINK" or
// "error: DOC: REASON".
std::string readable_line(const DocumentResult& result);

// The exit status of an error that ends a command before or between its documents: 64 bad
// usage; 78 the client file or the authorization; 69 Google unreachable, or its passing refusals
// (429, 5xx); 75 a register another program holds; 73 a file or folder that cannot be created
// (the register read-only too); 74 a file that cannot be written or read (a full disk, the
// program's own files); 70 what the program did not expect (an exception that is no
// std::runtime_error, or of no standard type at all).
int failure_status(const std::exception_ptr& error);

// The exit status after a run: 0 when no document failed (issued or skipped). When some
// failed and none was issued, the failures' own status if they all share one (69 Drive
// unreachable, 73/74 files, 75 register busy, 78 authorization); else 65.
int exit_status(const std::vector<DocumentResult>& results);

}  // namespace cli
