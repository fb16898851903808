// The command `selloria emitir`: what its arguments, its list file and its password sources
// say, and how its results are written. No widget here; the command runs without a display.
//
//   selloria emitir [--json] (--contrasena-archivo FILE | --contrasena-stdin | --lista LIST.csv)
//                   [--empresa TEXT] [--certificado FILE.p12 --clave-certificado-archivo FILE
//                   [--sello-tiempo URL] | --sin-sello] DOCUMENT...
#pragma once

#include <QStringList>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace app::command_line {

// Exit statuses, as sysexits.h names them.
inline constexpr int EXIT_ALL_ISSUED = 0;
inline constexpr int EXIT_USAGE = 64;        // EX_USAGE: bad arguments, list or password
inline constexpr int EXIT_DATA_ERROR = 65;   // EX_DATAERR: some documents failed
inline constexpr int EXIT_UNAVAILABLE = 69;  // EX_UNAVAILABLE: Drive unreachable, nothing issued
inline constexpr int EXIT_CONFIG = 78;       // EX_CONFIG: no client file or no authorization

// The command cannot start: what() is Spanish text for standard error.
class UsageError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

enum class PasswordSource { file, standard_input, list };

struct EmitirOptions {
    bool json = false;
    PasswordSource source = PasswordSource::file;
    std::filesystem::path password_file;  // source file
    std::filesystem::path list_file;      // source list
    std::string company;                  // trimmed; the list's empresa column wins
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

// The rule of the window: at least 4 Unicode characters once trimmed. The problem in Spanish,
// or empty text when the password is good. Never quotes the password.
std::string password_problem(const std::string& trimmed_password);

// The first line of a password file or of standard input, trimmed (Unicode white space).
// Throws UsageError when it cannot be read, is not UTF-8 or breaks the rule above.
std::string read_password_file(const std::filesystem::path& file);
// The certificate's password: the file's first line as it is (only its line end cut; it may be
// empty). Throws UsageError when the file cannot be read.
std::string read_certificate_password_file(const std::filesystem::path& file);
std::string read_password_stream(std::istream& input);

// One document of a list file. line: where its record starts (the header is line 1).
struct ListEntry {
    int line = 0;
    std::string document_text;       // as the list writes it
    std::filesystem::path document;  // relative paths resolved against the list's folder
    std::string password;            // trimmed
    std::string company;             // trimmed; default_company when the list gives none
    std::string error;               // Spanish, with the line number; the entry is not issued
};

// Reads a UTF-8 list (a leading byte-order mark is allowed) with RFC 4180 quoting and the
// header documento,contrasena[,empresa] (any order, any case; "contraseña" too). Blank lines
// are skipped. A record that does not parse, lacks a document or has a bad password becomes an
// entry with an error; the others are still issued. Throws UsageError when the file cannot be
// read, is not UTF-8, its header is wrong or it names no document.
std::vector<ListEntry> read_document_list(const std::filesystem::path& list_file,
                                          const std::string& default_company);

// The records of RFC 4180 text, each with the line it starts on. A record that does not parse
// (an unclosed quote, text after a closing quote, a stray quote in an unquoted field) comes back
// with empty fields and `error` set; reading goes on at the next line.
struct CsvRecord {
    int line = 0;
    std::vector<std::string> fields;
    std::string error;
};
std::vector<CsvRecord> parse_csv(const std::string& text);

// One document's result as the command prints it.
struct DocumentResult {
    std::string documento;  // as given on the command line or in the list
    bool issued = false;
    std::string enlace;
    std::string id_drive;
    std::string pdf_protegido;
    std::string pdf_imprimible;
    std::string sha256;
    std::string firmado_por;  // the seal's holder; empty when not sealed
    std::string error;
};

// {"documento", "estado" ("emitido" | "error"), "enlace", "id_drive", "pdf_protegido",
// "pdf_imprimible", "sha256", "firmado_por", "error"} on one line; absent values are null.
std::string json_line(const DocumentResult& result);
// "emitido: DOC -> LINK (sha256 ...)" or "error: DOC: REASON".
std::string readable_line(const DocumentResult& result);

// The exit status after a run: 0 when every document was issued, 69 when none was and Drive
// could not be reached, else 65.
int exit_status(const std::vector<DocumentResult>& results, bool drive_unreachable);

}  // namespace app::command_line
