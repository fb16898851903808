/*
 * Turns the arguments of `selloria emitir`, its password sources and its CSV list into plain
 * values, and turns results back into output lines and an exit status. parse_emitir runs first and
 * opens no file: it picks one password source and records paths, which the caller then hands to
 * the matching read function. Problems that stop the whole command are thrown as UsageError, while
 * a bad record of a list travels inside its ListEntry so that the other documents can go on.
 * Passwords for documents pass through password_problem whichever source they come from. The
 * functions share no mutable state, so the order of calls matters only through the values passed
 * along.
 */
#include "app/command_line.h"

#include <QCommandLineParser>
#include <QString>
#include <QStringDecoder>
#include <algorithm>
#include <fstream>
#include <istream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <sstream>

#ifndef SELLORIA_VERSION
// Fallback for a build that does not define the version; --version then prints "selloria 0".
#define SELLORIA_VERSION "0"
#endif

namespace app::command_line {

namespace fs = std::filesystem;

namespace {

// Printed as it stands by --help. The parser's own descriptions are empty strings, so an option
// added or changed in parse_emitir has to be described here by hand.
const char* const HELP_TEXT =
    "Uso: selloria emitir [--json] (--contrasena-archivo ARCHIVO | --contrasena-stdin |\n"
    "                     --lista LISTA.csv) [--empresa TEXTO]\n"
    "                     [--certificado ARCHIVO.p12 --clave-certificado-archivo ARCHIVO\n"
    "                     [--sello-tiempo URL] | --sin-sello] DOCUMENTO...\n"
    "\n"
    "Emite cada documento Word como PDF protegido, lo sube a la carpeta Selloria de Google\n"
    "Drive con un enlace publico y lo anota en el registro. Usa la autorizacion que guardo la\n"
    "ventana: conecte una vez con Google Drive desde la ventana antes de usar este comando.\n"
    "\n"
    "Opciones:\n"
    "  --contrasena-archivo ARCHIVO  la contrasena de todos los documentos, en la primera\n"
    "                                linea de ARCHIVO\n"
    "  --contrasena-stdin            la contrasena de todos, en la primera linea de la entrada\n"
    "  --lista LISTA.csv             documentos y contrasenas de un CSV UTF-8 con la cabecera\n"
    "                                documento,contrasena[,empresa]; rutas relativas a la lista\n"
    "  --empresa TEXTO               el emisor que nombran los mensajes para compartir\n"
    "  --certificado ARCHIVO.p12     sella cada PDF protegido con este certificado (PKCS#12)\n"
    "  --clave-certificado-archivo ARCHIVO\n"
    "                                la contrasena del certificado, en la primera linea\n"
    "  --sello-tiempo URL            anade a cada sello un sello de tiempo (RFC 3161) de URL\n"
    "  --sin-sello                   no sella aunque la ventana tenga un sello configurado\n"
    "  --json                        una linea JSON por documento\n"
    "  -h, --help                    muestra esta ayuda\n"
    "  --version                     muestra la version\n"
    "\n"
    "La contrasena nunca va en la linea de comandos. Sin --certificado ni --sin-sello se usa el\n"
    "sello digital configurado en la ventana, si lo hay. Ctrl+C detiene el comando despues del\n"
    "documento en curso.\n"
    "\n"
    "Estado de salida: 0 todos emitidos; 64 uso incorrecto; 65 algunos documentos fallaron\n"
    "(los demas se emitieron); 69 Google Drive no responde y no se emitio ninguno; 78 falta el\n"
    "archivo de cliente o la autorizacion guardada.\n";

// The options that take a value, spelled as in parse_emitir's table. Both the missing-value
// message and the refusal of repeats walk this list; an option left out would get the general
// message for a missing value, and its last repeat would win in silence.
const QStringList VALUE_OPTIONS = {
    "contrasena-archivo",        "lista",       "empresa", "certificado",
    "clave-certificado-archivo", "sello-tiempo"};

// Valid UTF-8 text as a QString; nothing when the bytes are not UTF-8.
std::optional<QString> decode_utf8(const std::string& bytes) {
    // Stateless makes a sequence cut short at the end of the bytes an error, instead of being kept
    // for a next call that never comes.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    // The decoder returns a lazy proxy, and the conversion runs when it is assigned to a QString.
    // With auto here, hasError() would be asked before anything was decoded.
    QString text = decoder(QByteArrayView(bytes.data(), qsizetype(bytes.size())));
    if (decoder.hasError())
        return std::nullopt;
    return text;
}

// Goes through QString so that Unicode white space such as a no-break space is cut too. Invalid
// bytes would be replaced on the way, so the text must already be known to be UTF-8, as it is once
// read_document_list has checked the file.
std::string trimmed(const std::string& text) {
    return QString::fromStdString(text).trimmed().toStdString();
}

// Follows symbolic links but refuses directories and pipes, since only a regular file passes the
// first test. `what` is a Spanish noun phrase with its article that completes both messages.
std::string read_whole(const fs::path& file, const std::string& what) {
    std::error_code error;
    if (!fs::is_regular_file(file, error))
        throw UsageError("No se encontro " + what + ": " + file.string());
    std::ifstream input(file, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(input)), std::istreambuf_iterator<char>());
    if (!input && !input.eof())
        throw UsageError("No se pudo leer " + what + ": " + file.string());
    return text;
}

// "Problem (where)." from "Problem."
std::string placed(std::string problem, const std::string& where) {
    // The full stop moves behind the place: "Falta la contrasena." with "linea 3 de lista.csv"
    // gives "Falta la contrasena (linea 3 de lista.csv)."
    if (!problem.empty() && problem.back() == '.')
        problem.pop_back();
    return problem + " (" + where + ").";
}

std::string checked_password(const std::string& first_line, const std::string& where) {
    // Decoded strictly before anything else: fromStdString would replace bad bytes silently, and
    // the document would be protected with a password nobody typed.
    const auto text = decode_utf8(first_line);
    if (!text)
        throw UsageError("La contrasena de " + where + " no es texto UTF-8.");
    // Trimming comes before the length rule, so four spaces count as a missing password. The
    // trimmed text is also what is returned, so the tested and the used password are the same.
    const std::string password = text->trimmed().toStdString();
    if (const std::string problem = password_problem(password); !problem.empty())
        throw UsageError(placed(problem, where));
    return password;
}

// Without a line feed, find gives npos and substr takes the whole text; empty text gives an empty
// line. One carriage return is cut, for files with CRLF line ends.
std::string first_line(const std::string& text) {
    std::string line = text.substr(0, text.find('\n'));
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    return line;
}

// QString lowers letters beyond ASCII, so a header written "CONTRASEÑA" matches "contraseña";
// lowering byte by byte would leave the Ñ as it was.
std::string lower_trimmed(const std::string& text) {
    return QString::fromStdString(text).trimmed().toLower().toStdString();
}

// Moves past the end of the physical line that holds position.
std::size_t after_line(const std::string& text, std::size_t position) {
    // The result is never past text.size(), so it can be used as the next read position even on a
    // last line without a line feed.
    const std::size_t end = text.find('\n', position);
    return end == std::string::npos ? text.size() : end + 1;
}

}  // namespace

ParsedCommand parse_emitir(const QStringList& arguments) {
    QCommandLineParser parser;
    // Makes "-lista" mean the same as "--lista"; by default Qt would read it as the single letters
    // l, i, s, t and a.
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    parser.addOptions({
        {"json", ""},
        {"contrasena-archivo", "", "ARCHIVO"},
        {"contrasena-stdin", ""},
        {"lista", "", "LISTA"},
        {"empresa", "", "TEXTO"},
        {"certificado", "", "ARCHIVO"},
        {"clave-certificado-archivo", "", "ARCHIVO"},
        {"sello-tiempo", "", "URL"},
        {"sin-sello", ""},
        {{"h", "help"}, ""},
        {"version", ""},
    });
    parser.addPositionalArgument("documentos", "");
    // parse(), unlike process(), neither prints nor exits on an error, so each failure can leave
    // here as a UsageError in Spanish. It skips the first argument as the program's name.
    if (!parser.parse(arguments)) {
        // The parser's own texts are English; an unknown option is named without any value
        // that came with it ("--contrasena=..." must not reach a log).
        if (!parser.unknownOptionNames().isEmpty()) {
            throw UsageError(
                "Opcion desconocida: " + parser.unknownOptionNames().first().toStdString() +
                ". Vea selloria emitir --help.");
        }
        for (const QString& name : VALUE_OPTIONS) {
            // Reached when an option came last with nothing after it, as in "--lista" alone. The
            // test looks for the two-dash spelling; other spellings get the general message below.
            if (arguments.contains("--" + name) && parser.values(name).isEmpty())
                throw UsageError("Falta el valor de --" + name.toStdString() + ".");
        }
        throw UsageError("Argumentos no validos. Vea selloria emitir --help.");
    }
    // Help and version are answered before the rules on combinations, so "emitir --help" works
    // without a password source or a document.
    if (parser.isSet("help"))
        return {std::nullopt, HELP_TEXT};
    if (parser.isSet("version"))
        return {std::nullopt, std::string("selloria ") + SELLORIA_VERSION + "\n"};

    // value() returns the last of several values, so "--lista a.csv --lista b.csv" would otherwise
    // drop a.csv without a word.
    for (const QString& name : VALUE_OPTIONS) {
        if (parser.values(name).size() > 1)
            throw UsageError("La opcion --" + name.toStdString() + " se dio mas de una vez.");
    }
    // Each flag adds 1: a sum of 0 means no source was named and 2 or 3 that they compete. The
    // branches below rely on the sum being exactly 1.
    const int sources = int(parser.isSet("contrasena-archivo")) +
                        int(parser.isSet("contrasena-stdin")) + int(parser.isSet("lista"));
    if (sources != 1) {
        throw UsageError(
            "Indique de donde viene la contrasena con una de --contrasena-archivo, "
            "--contrasena-stdin o --lista (la contrasena nunca va en la linea de comandos).");
    }

    // Unequal means that one was given without the other. From here on, --certificado implies its
    // password file.
    if (parser.isSet("certificado") != parser.isSet("clave-certificado-archivo")) {
        throw UsageError(
            "--certificado y --clave-certificado-archivo van juntas (la contrasena del "
            "certificado nunca va en la linea de comandos).");
    }
    // This also refuses --sello-tiempo together with --sin-sello, because a certificate is
    // required either way.
    if (parser.isSet("sello-tiempo") && !parser.isSet("certificado"))
        throw UsageError("--sello-tiempo acompana a --certificado.");
    if (parser.isSet("sin-sello") && parser.isSet("certificado"))
        throw UsageError("--sin-sello y --certificado se excluyen.");

    EmitirOptions options;
    options.json = parser.isSet("json");
    // An option that was not given yields an empty string, so an empty path or URL in the options
    // means "not given".
    options.certificate = parser.value("certificado").toStdString();
    options.certificate_password_file = parser.value("clave-certificado-archivo").toStdString();
    options.timestamp_url = parser.value("sello-tiempo").trimmed().toStdString();
    options.no_seal = parser.isSet("sin-sello");
    options.company = parser.value("empresa").trimmed().toStdString();
    for (const QString& document : parser.positionalArguments())
        options.documents.push_back(document.toStdString());
    if (parser.isSet("lista")) {
        options.source = PasswordSource::list;
        options.list_file = parser.value("lista").toStdString();
        if (!options.documents.empty()) {
            throw UsageError(
                "Con --lista los documentos vienen de la lista; no los nombre tambien aparte.");
        }
    } else {
        // A list brings its own documents, so only the two single-password sources need names on
        // the command line.
        if (options.documents.empty())
            throw UsageError("Nombre al menos un documento Word. Vea selloria emitir --help.");
        if (parser.isSet("contrasena-archivo")) {
            options.source = PasswordSource::file;
            options.password_file = parser.value("contrasena-archivo").toStdString();
        } else {
            // The remaining case is certain to be --contrasena-stdin, as exactly one source is
            // set.
            options.source = PasswordSource::standard_input;
        }
    }
    return {options, {}};
}

// Expects text already trimmed and does not trim it itself, so outer spaces would count as
// characters. Two emoji fail although they take 4 UTF-16 units, while four pass.
std::string password_problem(const std::string& trimmed_password) {
    const QString password = QString::fromStdString(trimmed_password);
    if (password.isEmpty())
        return "Falta la contrasena.";
    // Counted in Unicode characters, not UTF-16 units nor bytes.
    if (password.toUcs4().size() < 4)
        return "La contrasena debe tener al menos 4 caracteres.";
    return {};
}

std::string read_password_file(const fs::path& file) {
    return checked_password(first_line(read_whole(file, "el archivo de la contrasena")),
                            "el archivo " + file.filename().string());
}

// Neither trimmed nor checked for length or encoding: the certificate already has its password,
// and a space at either end may belong to it.
std::string read_certificate_password_file(const fs::path& file) {
    return first_line(read_whole(file, "el archivo de la contrasena del certificado"));
}

// Takes input up to the first line feed, which getline removes; a carriage return before it is cut
// here. Empty input leaves an empty line, which checked_password refuses as a missing password.
std::string read_password_stream(std::istream& input) {
    std::string line;
    std::getline(input, line);
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    return checked_password(line, "la entrada estandar");
}

// Works on bytes, which is sound for UTF-8 because commas, quotes and line ends never occur inside
// a multi-byte character. It does not throw for malformed text: the caller must look at each
// record's error before using its fields.
std::vector<CsvRecord> parse_csv(const std::string& text) {
    std::vector<CsvRecord> records;
    const std::size_t size = text.size();
    std::size_t i = 0;
    int line = 1;
    // Each turn reads one record. Empty text gives none, and a line end at the very end of the
    // text does not add an empty one.
    while (i < size) {
        CsvRecord record;
        record.line = line;
        const std::size_t record_start = i;
        std::string field;
        // Each turn reads one field; a comma leads to another turn, while a line end, the end of
        // the text or an error leaves the loop.
        for (;;) {
            if (i < size && text[i] == '"') {
                ++i;
                bool closed = false;
                while (i < size) {
                    if (text[i] == '"') {
                        // A doubled quote stands for one quote and keeps the field open: "a ""b"""
                        // between its outer quotes becomes a "b".
                        if (i + 1 < size && text[i + 1] == '"') {
                            field += '"';
                            i += 2;
                            continue;
                        }
                        ++i;
                        closed = true;
                        break;
                    }
                    // A quoted field may span lines; counting them here keeps the numbers of later
                    // records true to the file.
                    if (text[i] == '\n')
                        ++line;
                    field += text[i++];
                }
                // A quote that is never closed has swallowed the rest of the text by now, which is
                // why reading must go back to near the record's start.
                if (!closed) {
                    record.error = "faltan las comillas que cierran un campo";
                } else if (i < size && text[i] != ',' && text[i] != '\r' && text[i] != '\n') {
                    record.error = "hay texto despues de las comillas que cierran un campo";
                }
            } else {
                while (i < size && text[i] != ',' && text[i] != '\r' && text[i] != '\n') {
                    // The scan goes on to the field's end after the error is set; what it collects
                    // is thrown away below.
                    if (text[i] == '"')
                        record.error = "hay comillas dentro de un campo sin comillas";
                    field += text[i++];
                }
            }
            if (!record.error.empty()) {
                // Reading goes on at the line after the one the record started on.
                record.fields.clear();
                i = after_line(text, record_start);
                line = record.line + 1;
                break;
            }
            record.fields.push_back(std::move(field));
            field.clear();
            if (i < size && text[i] == ',') {
                // Going round again even at the end of the text is what gives "a," two fields, the
                // second one empty.
                ++i;
                continue;
            }
            // CRLF, a lone CR and a lone LF each end a record, and so does the end of the text.
            if (i < size && text[i] == '\r')
                ++i;
            if (i < size && text[i] == '\n')
                ++i;
            ++line;
            break;
        }
        records.push_back(std::move(record));
    }
    return records;
}

std::vector<ListEntry> read_document_list(const fs::path& list_file,
                                          const std::string& default_company) {
    std::string text = read_whole(list_file, "la lista");
    // The mark must go before parsing: in front of a quoted first column name it would make that
    // quote a stray one, and the header would be refused.
    if (text.rfind("\xEF\xBB\xBF", 0) == 0)
        text.erase(0, 3);
    // The encoding is the file's: a line that is not UTF-8 rejects the list, named by its number.
    {
        // Splitting before decoding is sound because a line feed byte is never part of a longer
        // UTF-8 character. After this check the conversions to QString below lose nothing.
        std::istringstream lines(text);
        std::string physical;
        for (int number = 1; std::getline(lines, physical); ++number) {
            if (!decode_utf8(physical)) {
                throw UsageError("La lista " + list_file.filename().string() + ", linea " +
                                 std::to_string(number) + ": el texto no es UTF-8.");
            }
        }
    }
    const std::string list_name = list_file.filename().string();
    std::vector<CsvRecord> records = parse_csv(text);
    if (records.empty() || !records.front().error.empty()) {
        throw UsageError("La lista " + list_name +
                         " debe empezar con la cabecera documento,contrasena (y empresa si se "
                         "quiere).");
    }
    // -1 means "not seen yet". The header "empresa,documento,contraseña" gives company 0, document
    // 1 and password 2.
    int document_column = -1, password_column = -1, company_column = -1;
    const std::vector<std::string>& header = records.front().fields;
    for (std::size_t column = 0; column < header.size(); ++column) {
        const std::string name = lower_trimmed(header[column]);
        int* target = name == "documento"                            ? &document_column
                      : name == "contrasena" || name == "contraseña" ? &password_column
                      : name == "empresa"                            ? &company_column
                                                                     : nullptr;
        // A name met twice is refused like an unknown one, and so is "contrasena" beside
        // "contraseña", as both spellings fill the same column.
        if (target == nullptr || *target != -1) {
            throw UsageError("La lista " + list_name + ", linea 1: la columna \"" +
                             trimmed(header[column]) +
                             "\" no se esperaba; la cabecera es documento,contrasena[,empresa].");
        }
        *target = int(column);
    }
    if (document_column < 0 || password_column < 0) {
        throw UsageError("La lista " + list_name +
                         ", linea 1: la cabecera debe tener las columnas documento y contrasena.");
    }

    // Made absolute first, so the documents' paths do not depend on the working directory at the
    // time they are opened.
    const fs::path folder = fs::absolute(list_file).parent_path();
    std::vector<ListEntry> entries;
    for (std::size_t r = 1; r < records.size(); ++r) {
        const CsvRecord& record = records[r];
        // A valid record has at least two fields, since the header must name two columns, so
        // skipping a single empty field loses no document. A line holding just a comma is not
        // blank and is judged as a record.
        if (record.error.empty() && record.fields.size() == 1 && trimmed(record.fields[0]).empty())
            continue;  // a blank line
        ListEntry entry;
        entry.line = record.line;
        const std::string where = "linea " + std::to_string(record.line) + " de " + list_name;
        if (!record.error.empty()) {
            // The entry is kept rather than dropped, so the caller can report the failure by its
            // line.
            entry.error = "La " + where + " no se puede leer: " + record.error + ".";
        } else if (record.fields.size() != header.size()) {
            entry.error = "La " + where + " tiene " + std::to_string(record.fields.size()) +
                          " campos; la cabecera tiene " + std::to_string(header.size()) + ".";
            entry.document_text = trimmed(record.fields[0]);
        } else {
            entry.document_text = trimmed(record.fields[std::size_t(document_column)]);
            entry.password = trimmed(record.fields[std::size_t(password_column)]);
            entry.company = company_column < 0
                                ? default_company
                                : trimmed(record.fields[std::size_t(company_column)]);
            // Covers an empty cell in a list that does have the column, so one row may rely on the
            // default while the next names its own company.
            if (entry.company.empty())
                entry.company = default_company;
            if (entry.document_text.empty()) {
                entry.error = "La " + where + " no nombra un documento.";
            } else if (const std::string problem = password_problem(entry.password);
                       !problem.empty()) {
                entry.error = placed(problem, where);
            }
            if (!entry.document_text.empty()) {
                // Resolved even when the password was refused. With the list in /datos, "a.docx"
                // becomes /datos/a.docx, while an absolute path stays as it is.
                const fs::path named(entry.document_text);
                entry.document = named.is_absolute() ? named : folder / named;
            }
        }
        // An entry that will not be issued carries no password onwards.
        if (!entry.error.empty())
            entry.password.clear();
        entries.push_back(std::move(entry));
    }
    // Entries with an error count here: a list whose records are all broken is returned for
    // reporting, and only a header with nothing but blank lines after it is refused.
    if (entries.empty())
        throw UsageError("La lista " + list_name + " no nombra ningun documento.");
    return entries;
}

// The ordered type keeps the keys in the order written below, where plain json would sort them. An
// indent of -1 puts everything on one line, and line feeds inside a value are escaped, so one
// document is one line of output.
std::string json_line(const DocumentResult& result) {
    using Json = nlohmann::ordered_json;
    // Both branches build a Json so that the conditional has a single type; an empty string is how
    // DocumentResult says that a value is absent.
    const auto optional_text = [](const std::string& text) {
        return text.empty() ? Json(nullptr) : Json(text);
    };
    const Json line = {{"documento", result.documento},
                       {"estado", result.issued ? "emitido" : "error"},
                       {"enlace", optional_text(result.enlace)},
                       {"id_drive", optional_text(result.id_drive)},
                       {"pdf_protegido", optional_text(result.pdf_protegido)},
                       {"pdf_imprimible", optional_text(result.pdf_imprimible)},
                       {"sha256", optional_text(result.sha256)},
                       {"firmado_por", optional_text(result.firmado_por)},
                       {"error", optional_text(result.error)}};
    // Invalid UTF-8 in a name (a path from a byte-oriented file system) is replaced, not thrown.
    return line.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// The optional file paths, the Drive id and the seal's holder appear only in the JSON form.
std::string readable_line(const DocumentResult& result) {
    if (result.issued) {
        return "emitido: " + result.documento + " -> " + result.enlace + " (sha256 " +
               result.sha256 + ")";
    }
    return "error: " + result.documento + ": " + result.error;
}

// Of 3 documents, 3 issued give 0; 2 issued give 65 even if Drive was then lost; none issued with
// Drive unreachable gives 69.
int exit_status(const std::vector<DocumentResult>& results, bool drive_unreachable) {
    const auto issued = std::count_if(results.begin(), results.end(),
                                      [](const DocumentResult& r) { return r.issued; });
    // Without the test for empty results, 0 issued of 0 would count as full success. std::ssize is
    // signed, like the count it is compared with.
    if (!results.empty() && issued == std::ssize(results))
        return EXIT_ALL_ISSUED;
    if (issued == 0 && drive_unreachable)
        return EXIT_UNAVAILABLE;
    return EXIT_DATA_ERROR;
}

}  // namespace app::command_line
