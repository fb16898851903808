/*
 * Reads the command line of emitir, fetches the passwords or the list it points to, and turns the
 * outcomes into output lines and exit statuses. parse_emitir runs first and settles which password
 * source applies; the matching reader, read_password_file, read_password_stream or read_list, then
 * works from the options it filled in. Problems with what the user gave are thrown as UsageError,
 * which failure_status maps to EXIT_USAGE along with a status for other errors. Each
 * DocumentResult becomes one line through json_line or readable_line, and exit_status folds all of
 * them into the status of the whole run. The functions share no mutable state.
 */
#include "cli/command_line.h"

#include <QCommandLineParser>
#include <QString>
#include <QStringDecoder>
#include <algorithm>
#include <fstream>
#include <istream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <sstream>

#include "config/files.h"
#include "drive_service/drive_client.h"
#include "drive_service/drive_service.h"
#include "history/history.h"
#include "issuing/expiry.h"
#include "issuing/output_files.h"
#include "issuing/password_rule.h"

#ifndef SELLORIA_VERSION
// Used only when the build does not define the macro; --version then prints "selloria 0".
#define SELLORIA_VERSION "0"
#endif

namespace cli {

namespace fs = std::filesystem;

namespace {

// parse_emitir returns this text as it stands for --help, so a new option has to be added here by
// hand. The exit statuses it lists must stay in step with failure_status and exit_status.
const char* const HELP_TEXT =
    "Uso: selloria emitir [--json] [--repetir] (--contrasena-archivo ARCHIVO |\n"
    "                     --contrasena-stdin | --lista LISTA.csv) [--empresa TEXTO]\n"
    "                     [--vence AAAA-MM-DD]\n"
    "                     [--certificado ARCHIVO.p12 --clave-certificado-archivo ARCHIVO\n"
    "                     [--sello-tiempo URL] | --sin-sello] DOCUMENTO...\n"
    "\n"
    "Emite cada documento Word como PDF protegido, lo sube a la carpeta Selloria de Google\n"
    "Drive con un enlace publico y lo anota en el registro. Usa la autorizacion que guardo la\n"
    "ventana: conecte una vez con Google Drive desde la ventana antes de usar este comando.\n"
    "Un documento que el mismo emisor ya emitio con el mismo contenido y sigue compartido no\n"
    "se emite otra vez: se informa como omitido, con su enlace.\n"
    "\n"
    "Opciones:\n"
    "  --contrasena-archivo ARCHIVO  la contrasena de todos los documentos, en la primera\n"
    "                                linea de ARCHIVO\n"
    "  --contrasena-stdin            la contrasena de todos, en la primera linea de la entrada\n"
    "  --lista LISTA.csv             documentos y contrasenas de un CSV con la cabecera\n"
    "                                documento,contrasena[,empresa][,vence], separado por\n"
    "                                comas o por punto y coma, en UTF-8 o Windows-1252; rutas\n"
    "                                relativas a la lista\n"
    "  --empresa TEXTO               el emisor que nombran los mensajes para compartir\n"
    "  --vence AAAA-MM-DD            el ultimo dia en que el enlace abre el documento (hasta 5\n"
    "                                anos); la lista puede traer una columna vence\n"
    "  --certificado ARCHIVO.p12     sella cada PDF protegido con este certificado (PKCS#12)\n"
    "  --clave-certificado-archivo ARCHIVO\n"
    "                                la contrasena del certificado, en la primera linea\n"
    "  --sello-tiempo URL            anade a cada sello un sello de tiempo (RFC 3161) de URL\n"
    "  --sin-sello                   no sella aunque la ventana tenga un sello configurado\n"
    "  --repetir                     emite de nuevo los documentos ya emitidos\n"
    "  --json                        una linea JSON por documento\n"
    "  -h, --help                    muestra esta ayuda\n"
    "  --version                     muestra la version\n"
    "\n"
    "La contrasena nunca va en la linea de comandos. Sin --certificado ni --sin-sello se usa el\n"
    "sello digital configurado en la ventana, si lo hay. Ctrl+C detiene el comando despues de los\n"
    "documentos en curso (una espera a Google Drive termina en 2 s); un segundo Ctrl+C lo\n"
    "termina en el acto. Mientras Google Drive no responde, cada reintento se avisa en la\n"
    "salida de errores.\n"
    "\n"
    "Estado de salida:\n"
    "  0   ningun documento fallo (emitidos u omitidos)\n"
    "  64  uso incorrecto: argumentos, lista, contrasena o un --certificado que no sella\n"
    "  65  algunos documentos fallaron (los demas se emitieron)\n"
    "  69  Google Drive no responde\n"
    "  70  error inesperado del programa\n"
    "  73  no se pudo crear un archivo (carpeta de salida o de configuracion)\n"
    "  74  no se pudo escribir un archivo (por ejemplo, el disco esta lleno)\n"
    "  75  otro programa esta usando el registro; intente de nuevo\n"
    "  78  falta el archivo de cliente de Google, no sirve, o falta la autorizacion; o el\n"
    "      sello digital de la ventana no se puede usar\n"
    "Con 69, 73, 74, 75 y 78 no se emitio ningun documento.\n";

// The options that take a value. parse_emitir walks this list to name an option whose value is
// missing and to refuse one given twice, so it has to match the options declared there with a
// value name.
const QStringList VALUE_OPTIONS = {
    "contrasena-archivo",        "lista",       "empresa", "vence", "certificado",
    "clave-certificado-archivo", "sello-tiempo"};

// Valid UTF-8 text as a QString; nothing when the bytes are not UTF-8.
std::optional<QString> decode_utf8(const std::string& bytes) {
    // Stateless makes a sequence cut off at the end of the bytes an error; otherwise the decoder
    // would hold it back for a next call that never comes.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    // The call returns a proxy that decodes only when converted to QString. The declared type
    // therefore matters: with auto, hasError() would be asked before anything had been decoded.
    QString text = decoder(QByteArrayView(bytes.data(), qsizetype(bytes.size())));
    if (decoder.hasError())
        return std::nullopt;
    return text;
}

// what is a Spanish noun phrase with its article, such as "el archivo de la contrasena", because
// it is set into the middle of the messages.
std::string read_whole(const fs::path& file, const std::string& what) {
    std::error_code error;
    // The overload with an error code does not throw: a missing file, a directory or a pipe all
    // give false and end as a UsageError.
    if (!fs::is_regular_file(file, error))
        throw UsageError("No se encontro " + what + ": " + file.string());
    std::ifstream input(file, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(input)), std::istreambuf_iterator<char>());
    // A failed open sets the fail bit without the end-of-file bit, which is the case caught here.
    // An empty file opens normally and gives an empty string.
    if (!input && !input.eof())
        throw UsageError("No se pudo leer " + what + ": " + file.string());
    return text;
}

// "Problem (where)." from "Problem."
std::string placed(std::string problem, const std::string& where) {
    if (!problem.empty() && problem.back() == '.')
        problem.pop_back();
    return problem + " (" + where + ").";
}

// The common gate for document passwords from a file and from standard input. Trimming comes
// before the rule, so the password judged is exactly the one returned: "  abc " is checked and
// handed back as "abc". where only serves the messages.
std::string checked_password(const std::string& first_line, const std::string& where) {
    const auto text = decode_utf8(first_line);
    if (!text)
        throw UsageError("La contrasena de " + where + " no es texto UTF-8.");
    const std::string password = text->trimmed().toStdString();
    if (const std::string problem = issuing::password_problem(password); !problem.empty())
        throw UsageError(placed(problem, where));
    return password;
}

// Without a newline, find gives npos and substr takes the whole text. A Windows line ending is
// removed too: "abc\r\nxyz" gives "abc".
std::string first_line(const std::string& text) {
    std::string line = text.substr(0, text.find('\n'));
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    return line;
}

}  // namespace

// Gives either the options with an empty text, or no options and a text to print, for --help and
// --version. Anything invalid throws UsageError. The first element of arguments is taken as the
// program's name and skipped, as QCommandLineParser does, so the list must start with one.
ParsedCommand parse_emitir(const QStringList& arguments) {
    QCommandLineParser parser;
    // Reads "-json" as --json. In the default mode it would be split into the short options j, s,
    // o and n.
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    parser.addOptions({
        {"json", ""},
        {"repetir", ""},
        {"contrasena-archivo", "", "ARCHIVO"},
        {"contrasena-stdin", ""},
        {"lista", "", "LISTA"},
        {"empresa", "", "TEXTO"},
        {"vence", "", "AAAA-MM-DD"},
        {"certificado", "", "ARCHIVO"},
        {"clave-certificado-archivo", "", "ARCHIVO"},
        {"sello-tiempo", "", "URL"},
        {"sin-sello", ""},
        {{"h", "help"}, ""},
        {"version", ""},
    });
    parser.addPositionalArgument("documentos", "");
    // parse() only reports failure, whereas process() would print the parser's own message and end
    // the program.
    if (!parser.parse(arguments)) {
        // The parser's own texts are English; an unknown option is named without any value
        // that came with it ("--contrasena=..." must not reach a log).
        if (!parser.unknownOptionNames().isEmpty()) {
            throw UsageError(
                "Opcion desconocida: " + parser.unknownOptionNames().first().toStdString() +
                ". Vea selloria emitir --help.");
        }
        // With "--lista" as the last argument, the name is among the arguments but has no values,
        // so it is the one named. Other failures, such as a value attached to a flag ("--json=1"),
        // reach the general message below.
        for (const QString& name : VALUE_OPTIONS) {
            if (arguments.contains("--" + name) && parser.values(name).isEmpty())
                throw UsageError("Falta el valor de --" + name.toStdString() + ".");
        }
        throw UsageError("Argumentos no validos. Vea selloria emitir --help.");
    }
    // Answered before the rules on combinations, so that --help needs no password source or
    // document beside it.
    if (parser.isSet("help"))
        return {std::nullopt, HELP_TEXT};
    if (parser.isSet("version"))
        return {std::nullopt, std::string("selloria ") + SELLORIA_VERSION + "\n"};

    // value() returns the last of several values, so without this check an earlier password file
    // or list would be dropped silently. Repeated flags such as --json make no difference and are
    // let through.
    for (const QString& name : VALUE_OPTIONS) {
        if (parser.values(name).size() > 1)
            throw UsageError("La opcion --" + name.toStdString() + " se dio mas de una vez.");
    }
    // Each isSet counts as 0 or 1: a sum of 0 means no source was named, 2 or 3 that several
    // compete.
    const int sources = int(parser.isSet("contrasena-archivo")) +
                        int(parser.isSet("contrasena-stdin")) + int(parser.isSet("lista"));
    if (sources != 1) {
        throw UsageError(
            "Indique de donde viene la contrasena con una de --contrasena-archivo, "
            "--contrasena-stdin o --lista (la contrasena nunca va en la linea de comandos).");
    }

    // The two differ exactly when one is given without the other.
    if (parser.isSet("certificado") != parser.isSet("clave-certificado-archivo")) {
        throw UsageError(
            "--certificado y --clave-certificado-archivo van juntas (la contrasena del "
            "certificado nunca va en la linea de comandos).");
    }
    // Together with the check above, this means a timestamp URL in the options always comes with a
    // certificate and its password file.
    if (parser.isSet("sello-tiempo") && !parser.isSet("certificado"))
        throw UsageError("--sello-tiempo acompana a --certificado.");
    if (parser.isSet("sin-sello") && parser.isSet("certificado"))
        throw UsageError("--sin-sello y --certificado se excluyen.");

    EmitirOptions options;
    options.json = parser.isSet("json");
    options.repeat = parser.isSet("repetir");
    // Paths are kept as typed, since a file name may begin or end with a space; the URL, the
    // company and the date are trimmed. An option that was not given reads as an empty string.
    options.certificate = config::utf8_path(parser.value("certificado").toStdString());
    options.certificate_password_file =
        config::utf8_path(parser.value("clave-certificado-archivo").toStdString());
    options.timestamp_url = parser.value("sello-tiempo").trimmed().toStdString();
    options.no_seal = parser.isSet("sin-sello");
    options.company = parser.value("empresa").trimmed().toStdString();
    options.expires_on = parser.value("vence").trimmed().toStdString();
    // Also runs without --vence, on an empty string. A date refused here stops the command before
    // any file is read.
    if (const std::string problem = issuing::expiry_problem(options.expires_on); !problem.empty())
        throw UsageError(problem);
    for (const QString& document : parser.positionalArguments())
        options.documents.push_back(document.toStdString());
    if (parser.isSet("lista")) {
        options.source = PasswordSource::list;
        options.list_file = config::utf8_path(parser.value("lista").toStdString());
        if (!options.documents.empty()) {
            throw UsageError(
                "Con --lista los documentos vienen de la lista; no los nombre tambien aparte.");
        }
    } else {
        if (options.documents.empty())
            throw UsageError("Nombre al menos un documento Word. Vea selloria emitir --help.");
        if (parser.isSet("contrasena-archivo")) {
            options.source = PasswordSource::file;
            options.password_file =
                config::utf8_path(parser.value("contrasena-archivo").toStdString());
        } else {
            // Exactly one source is set and the other two are ruled out, so this one is
            // --contrasena-stdin.
            options.source = PasswordSource::standard_input;
        }
    }
    return {options, {}};
}

// Only the first line counts; later lines are ignored. A refused password is reported with the
// file's name alone, without its folder.
std::string read_password_file(const fs::path& file) {
    return checked_password(first_line(read_whole(file, "el archivo de la contrasena")),
                            "el archivo " + file.filename().string());
}

// Unlike a document's password, this one is not trimmed, decoded or held to the password rule: it
// must match what the certificate was protected with, and spaces may belong to it. An empty first
// line gives an empty string.
std::string read_certificate_password_file(const fs::path& file) {
    return first_line(read_whole(file, "el archivo de la contrasena del certificado"));
}

// Takes one line and leaves the rest of the stream unread. At end of input the line stays empty
// and goes through the same check as any other password.
std::string read_password_stream(std::istream& input) {
    std::string line;
    std::getline(input, line);
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    return checked_password(line, "la entrada estandar");
}

// The defaults are handed on to the list reader. ListError is rethrown as UsageError because
// failure_status has no case for it; other exceptions pass through unchanged.
std::vector<issuing::ListEntry> read_list(const fs::path& list_file,
                                          const std::string& default_company,
                                          const std::string& default_expiry) {
    try {
        return issuing::read_document_list(list_file, default_company, default_expiry);
    } catch (const issuing::ListError& error) {
        throw UsageError(error.what());
    }
}

namespace {

// The words json_line writes under "estado". There is no default case, so a compiler that checks
// switches can point out a new Estado value.
const char* estado_text(Estado estado) {
    switch (estado) {
        case Estado::emitido:
            return "emitido";
        case Estado::omitido:
            return "omitido";
        case Estado::error:
            break;
    }
    return "error";
}

}  // namespace

// One object on one line, without a line end. ordered_json keeps the keys in the order written
// here, and every key is present in each line, so a reader need not test for missing ones.
std::string json_line(const DocumentResult& result) {
    using Json = nlohmann::ordered_json;
    // An empty text means there is no value, and it is written as null rather than "".
    const auto optional_text = [](const std::string& text) {
        return text.empty() ? Json(nullptr) : Json(text);
    };
    // The nested braces become an object because each element is a pair that starts with a string.
    // One element of another shape would turn the whole into an array.
    const Json line = {{"documento", result.documento},
                       {"estado", estado_text(result.estado)},
                       {"enlace", optional_text(result.enlace)},
                       {"id_drive", optional_text(result.id_drive)},
                       {"pdf_protegido", optional_text(result.pdf_protegido)},
                       {"pdf_imprimible", optional_text(result.pdf_imprimible)},
                       {"sha256", optional_text(result.sha256)},
                       {"firmado_por", optional_text(result.firmado_por)},
                       {"vence", optional_text(result.vence)},
                       {"error", optional_text(result.error)}};
    // Invalid UTF-8 in a name (a path from a byte-oriented file system) is replaced, not thrown.
    return line.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// The same result for a person to read, also without a line end. Only an issued document shows its
// hash, and only a failed one its error text.
std::string readable_line(const DocumentResult& result) {
    switch (result.estado) {
        case Estado::emitido:
            return "emitido: " + result.documento + " -> " + result.enlace + " (sha256 " +
                   result.sha256 + ")";
        case Estado::omitido:
            return "omitido: " + result.documento + " ya emitido -> " + result.enlace +
                   " (use --repetir para emitirlo de nuevo)";
        case Estado::error:
            break;
    }
    return "error: " + result.documento + ": " + result.error;
}

// Rethrows the stored exception so that the catch clauses can sort it by type; error must not be
// null. The first matching clause wins, so specific types stand before general ones. For a refusal
// by the Drive API the status decides: 429 or 503 gives EXIT_UNAVAILABLE, 403 gives EXIT_CONFIG.
int failure_status(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const UsageError&) {
        return EXIT_USAGE;
    } catch (const drive_service::MissingCredentialsError&) {
        return EXIT_CONFIG;
    } catch (const drive_service::AuthorizationError&) {
        return EXIT_CONFIG;
    } catch (const drive_service::AuthorizationLostError&) {
        return EXIT_CONFIG;
    } catch (const drive_service::DriveUnreachableError&) {
        return EXIT_UNAVAILABLE;
    } catch (const drive_service::DriveApiError& refused) {
        // Google answered and refused: only its passing troubles count as unreachable.
        return refused.status == 429 || refused.status >= 500 ? EXIT_UNAVAILABLE : EXIT_CONFIG;
    } catch (const history::RegisterError& register_error) {
        // A full disk shares EXIT_IO_ERROR with the unnamed reasons, as it does for an OutputError
        // below.
        switch (register_error.reason) {
            case history::RegisterError::Reason::busy:
                return EXIT_TEMPORARY;
            case history::RegisterError::Reason::read_only:
                return EXIT_CANT_CREATE;
            case history::RegisterError::Reason::disk_full:
            case history::RegisterError::Reason::other:
                break;
        }
        return EXIT_IO_ERROR;
    } catch (const issuing::OutputError& output) {
        return output.disk_full ? EXIT_IO_ERROR : EXIT_CANT_CREATE;
    } catch (const std::filesystem::filesystem_error&) {
        // This clause has to stay above the one for std::runtime_error, from which
        // filesystem_error derives; below it, it would never be reached.
        return EXIT_CANT_CREATE;
    } catch (const std::runtime_error&) {
        // What the connection throws besides the above is about the program's own files: the
        // saved authorization or the client file that cannot be read or written.
        return EXIT_IO_ERROR;
    } catch (...) {
        // Reached by what does not derive from std::runtime_error and has no clause above, such as
        // std::bad_alloc or std::logic_error.
        return EXIT_SOFTWARE;
    }
}

// Omitted documents count neither as issued nor as failed. One omitted and one failed with
// EXIT_UNAVAILABLE give EXIT_UNAVAILABLE; if the first was issued instead, the result is
// EXIT_DATA_ERROR. An empty list gives EXIT_ALL_ISSUED.
int exit_status(const std::vector<DocumentResult>& results) {
    bool any_issued = false;
    std::optional<int> shared_status;
    bool mixed = false;
    for (const DocumentResult& result : results) {
        if (result.estado == Estado::emitido)
            any_issued = true;
        if (result.estado != Estado::error)
            continue;
        // Comparing with the previous failure is enough: statuses that are not all equal must
        // differ between some two neighbouring failures, and mixed is never reset.
        if (shared_status && *shared_status != result.failure_status)
            mixed = true;
        shared_status = result.failure_status;
    }
    if (!shared_status)
        return EXIT_ALL_ISSUED;
    if (any_issued || mixed)
        return EXIT_DATA_ERROR;
    // Nothing was issued and all failures agree, so their common cause becomes the status of the
    // run.
    return *shared_status;
}

}  // namespace cli
