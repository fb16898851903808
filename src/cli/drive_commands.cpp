/*
 * Rebuilds the register of issued documents from Drive, or revokes the public links that have
 * expired, and turns the outcome into an exit status. run_drive_command() reads the arguments,
 * builds the application, the Drive service and the register in that order, and hands the last two
 * to rebuild() or revoke_expired(). Both call connect() before they touch Drive, though
 * revoke_expired() first looks for a reason to connect at all. Failures travel as exceptions to
 * the one chain of handlers at the end, which picks the status. With --json, standard output
 * carries only JSON lines, and summaries of interrupted work go to standard error.
 */
#include "cli/drive_commands.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <cstring>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>

#include "cli/command_line.h"
#include "cli/program_arguments.h"
#include "config/config.h"
#include "config/work_folder.h"
#include "drive_service/drive_client.h"
#include "drive_service/drive_service.h"
#include "drive_service/token_store.h"
#include "history/history.h"
#include "issuing/expiry.h"
#include "issuing/journal.h"
#include "issuing/register_in_drive.h"

namespace cli {

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

const std::string CONNECT_ONCE =
    "Abra Selloria (la ventana) y conecte una vez con Google Drive; despues este comando usa "
    "esa autorizacion.";

// Printed as it stands; the option parser holds no descriptions of its own, so a new option or
// exit status has to be written here by hand.
const char* const REBUILD_HELP =
    "Uso: selloria registro reconstruir [--json]\n"
    "\n"
    "Reconstruye (o completa) el registro de documentos emitidos desde Google Drive: cada\n"
    "documento que Selloria subio a la carpeta Selloria vuelve al registro con su enlace, su\n"
    "fecha, su emisor, sus paginas, su SHA-256 y su estado. Las filas que ya estan no se\n"
    "duplican. Las rutas de los PDF locales no se conocen para las filas nuevas.\n"
    "\n"
    "  --json      una linea JSON por fila agregada o cambiada\n"
    "  -h, --help  muestra esta ayuda\n"
    "\n"
    "Estado de salida: 0 sin fallos; 64 uso incorrecto; 65 algo no se pudo completar; 69\n"
    "Google Drive no responde; 75 otro programa usa el registro; 78 falta el archivo de cliente\n"
    "o la autorizacion guardada.\n";

const char* const EXPIRED_HELP =
    "Uso: selloria vencidos [--json]\n"
    "\n"
    "Revoca el enlace publico de cada documento cuya fecha de vencimiento ya paso. Sin\n"
    "documentos vencidos no se conecta con Google Drive.\n"
    "\n"
    "  --json      una linea JSON por documento tratado\n"
    "  -h, --help  muestra esta ayuda\n"
    "\n"
    "Estado de salida: 0 sin fallos; 64 uso incorrecto; 65 algun enlace no se pudo revocar\n"
    "(se intentara de nuevo); 69 Google Drive no responde; 75 otro programa usa el registro;\n"
    "78 falta el archivo de cliente o la autorizacion guardada.\n";

// A failure that already knows its exit status. It derives from std::runtime_error, so its handler
// has to stand before the general one, which would report 69 whatever the status here.
class CommandFailure : public std::runtime_error {
  public:
    CommandFailure(int status, const std::string& text)
        : std::runtime_error(text), status(status) {}
    int status;
};

// An indent of -1 keeps the object on one line, so a reader can take the output line by line. The
// replace handler puts U+FFFD in place of bytes that are not valid UTF-8; the default handler
// would throw and lose the row.
std::string dump(const Json& line) {
    return line.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Empty text becomes null, so a script can tell an absent value from a real one without comparing
// strings.
Json optional_text(const std::string& text) {
    return text.empty() ? Json(nullptr) : Json(text);
}

// Connects with the saved authorization, never through a browser. Throws CommandFailure.
void connect(drive_service::DriveService& drive) {
    // With an error code the check does not throw: a path that cannot be examined counts as a
    // missing client file and ends with 78.
    std::error_code ignored;
    if (!fs::is_regular_file(config::CREDENTIALS_FILE, ignored)) {
        throw CommandFailure(EXIT_CONFIG, "Falta el archivo de cliente de Google (" +
                                              config::CREDENTIALS_FILE.string() + "). " +
                                              CONNECT_ONCE);
    }
    // Checked before authenticate(), so a machine that was never connected gets its own message
    // and status 78 without a connection attempt.
    if (!drive_service::token_store::load(config::SCOPES)) {
        throw CommandFailure(EXIT_CONFIG,
                             "No hay una autorizacion de Google Drive guardada. " + CONNECT_ONCE);
    }
    // There may be nobody at the screen, as when a timer runs the command, so a request for a
    // browser raises an error and the one-millisecond limit below leaves no time to wait for a
    // person.
    drive.set_browser_opener([](const std::string&) {
        throw std::runtime_error("sin navegador en la linea de comandos");
    });
    drive.set_authorization_timeout(std::chrono::milliseconds(1));
    // The missing client file and the two authorization errors end with 78, which the user mends
    // in the window. Any other runtime error is reported as 69, with its own text.
    try {
        drive.authenticate();
    } catch (const drive_service::MissingCredentialsError&) {
        throw CommandFailure(EXIT_CONFIG, "Falta el archivo de cliente de Google. " + CONNECT_ONCE);
    } catch (const drive_service::AuthorizationError&) {
        throw CommandFailure(EXIT_CONFIG,
                             "Google no acepto la autorizacion guardada. " + CONNECT_ONCE);
    } catch (const drive_service::AuthorizationLostError&) {
        throw CommandFailure(EXIT_CONFIG,
                             "Google no acepto la autorizacion guardada. " + CONNECT_ONCE);
    } catch (const std::runtime_error& error) {
        throw CommandFailure(EXIT_UNAVAILABLE, error.what());
    }
}

int rebuild(drive_service::DriveService& drive, history::Register& issued, bool json) {
    connect(drive);
    // The rows are printed only once the whole rebuild has returned, so an exception from it
    // leaves standard output empty.
    const issuing::RebuildReport report = issuing::rebuild_register(drive, issued);
    if (json) {
        for (const issuing::RebuildChange& change : report.changes) {
            const history::IssuedDocument& d = change.document;
            std::cout << dump({{"documento", d.document_name},
                               {"cambio", change.added ? "agregado" : "actualizado"},
                               {"detalle", optional_text(change.what)},
                               {"estado", history::state_label(d.state)},
                               {"enlace", d.link},
                               {"id_drive", d.file_id},
                               {"emitido", d.issued_at},
                               {"empresa", d.company},
                               {"paginas", d.pages},
                               {"sha256", optional_text(d.sha256)},
                               {"vence", optional_text(d.expires_on)}})
                      << "\n";
        }
        std::cout << std::flush;
        if (!report.settlement.empty())
            std::cerr << report.settlement.summary() << std::endl;
    } else {
        std::cout << report.summary() << std::endl;
    }
    // Only failures in settling interrupted work give 65; the number of changed rows, even zero,
    // has no effect on the status.
    return report.settlement.failures.empty() ? EXIT_ALL_ISSUED : EXIT_DATA_ERROR;
}

int revoke_expired(drive_service::DriveService& drive, history::Register& issued, bool json) {
    // The day is read once and used for both the check and the revocation, so a run that crosses
    // midnight does not work with two dates.
    const auto today = issuing::local_today();
    std::error_code missing;
    // When the register file does not exist, the condition below stops before it calls pending().
    const bool has_register = fs::exists(issued.path(), missing);
    // Nothing due and nothing pending: no connection at all (the timer runs this daily).
    if (issuing::due_for_expiry(issued, today).empty() &&
        (!has_register || issued.pending().empty())) {
        // In JSON mode nothing is printed here: no lines means no documents were handled.
        if (!json)
            std::cout << "No hay enlaces vencidos." << std::endl;
        return EXIT_ALL_ISSUED;
    }
    connect(drive);
    // Interrupted work is settled before links are revoked. If Drive proves unreachable at this
    // point, revocation is not tried and an empty run marked unreachable takes its place.
    const issuing::Settlement settlement = issuing::settle_interrupted(drive, issued);
    if (!settlement.empty())
        std::cerr << settlement.summary() << std::endl;
    const issuing::ExpiryRun run = settlement.drive_unreachable
                                       ? issuing::ExpiryRun{{}, {}, true}
                                       : issuing::revoke_expired(drive, issued, today);
    if (json) {
        for (const history::IssuedDocument& d : run.expired) {
            std::cout << dump({{"documento", d.document_name},
                               {"id_drive", d.file_id},
                               {"vence", d.expires_on},
                               {"estado", "vencido"},
                               {"error", nullptr}})
                      << "\n";
        }
        // Failures follow the revoked links with the same keys, so one reader handles both:
        // "estado" tells them apart and "error" holds the reason instead of null.
        for (const auto& [d, reason] : run.failures) {
            std::cout << dump({{"documento", d.document_name},
                               {"id_drive", d.file_id},
                               {"vence", d.expires_on},
                               {"estado", "error"},
                               {"error", reason}})
                      << "\n";
        }
        std::cout << std::flush;
    } else {
        std::cout << (run.empty() ? std::string("No hay enlaces vencidos.") : run.summary())
                  << std::endl;
    }
    // Google did not answer (the network not up yet): a status that says to try again soon.
    if (run.drive_unreachable || settlement.drive_unreachable)
        return EXIT_UNAVAILABLE;
    // Reached only when Drive answered. One failure in either step is enough: three links revoked
    // and one refused still give 65.
    return run.failures.empty() && settlement.failures.empty() ? EXIT_ALL_ISSUED : EXIT_DATA_ERROR;
}

}  // namespace

// The count is checked before argv[1] is read. The comparison is exact, so "Vencidos" or
// "--vencidos" does not match.
bool is_drive_command(int argc, char** argv) {
    return argc >= 2 &&
           (std::strcmp(argv[1], "registro") == 0 || std::strcmp(argv[1], "vencidos") == 0);
}

int run_drive_command(int argc, char** argv, const fs::path& base_dir,
                      const std::string& drive_api_root) {
    // Relies on is_drive_command() having accepted the arguments: argv[1] is read unchecked, and
    // anything other than "registro" runs as "vencidos".
    const bool rebuilding = std::strcmp(argv[1], "registro") == 0;
    const std::string name = rebuilding ? "selloria registro reconstruir" : "selloria vencidos";
    const auto fail_with = [&](int status, const std::string& text) {
        std::cerr << name << ": " << text << std::endl;
        return status;
    };
    // Index of the first argument the parser sees: 2 after "vencidos", 3 after "registro
    // reconstruir".
    int first_option = 2;
    if (rebuilding) {
        // Help is accepted in place of the action too, so "registro --help" is answered before the
        // missing action is reported.
        const bool help =
            argc >= 3 && (std::strcmp(argv[2], "--help") == 0 || std::strcmp(argv[2], "-h") == 0);
        if (help) {
            std::cout << REBUILD_HELP << std::flush;
            return EXIT_ALL_ISSUED;
        }
        if (argc < 3 || std::strcmp(argv[2], "reconstruir") != 0) {
            return fail_with(EXIT_USAGE,
                             "Falta la accion: selloria registro reconstruir [--json].");
        }
        first_option = 3;
    }
    // The parser takes the first entry as the program's name and skips it, so argv[0] has to lead
    // the list.
    QStringList arguments{argument_text(argv[0])};
    for (int i = first_option; i < argc; ++i)
        arguments << argument_text(argv[i]);
    QCommandLineParser parser;
    parser.addOptions({{"json", ""}, {{"h", "help"}, ""}});
    // parse() reports an error by returning false, whereas process() would end the program itself.
    // Neither command takes a document, so "vencidos x" ends with 64.
    if (!parser.parse(arguments) || !parser.positionalArguments().isEmpty()) {
        return fail_with(EXIT_USAGE, "Argumentos no validos. Vea " + name + " --help.");
    }
    if (parser.isSet("help")) {
        std::cout << (rebuilding ? REBUILD_HELP : EXPIRED_HELP) << std::flush;
        return EXIT_ALL_ISSUED;
    }
    const bool json = parser.isSet("json");

    try {
        config::load(base_dir);
        // The application keeps references to this count and array, so they are declared before it
        // and outlive it. Passing only the program's name keeps Qt from interpreting the command's
        // own options.
        int toolkit_argc = 1;
        char* toolkit_argv[] = {argv[0], nullptr};
        QCoreApplication application(toolkit_argc, toolkit_argv);
        drive_service::set_retry_policy(drive_service::RetryPolicy::drive_default());
        // Declared after the application, so the service and the register are destroyed while it
        // still exists.
        drive_service::DriveService drive(drive_api_root);
        history::Register issued;
        const int status =
            rebuilding ? rebuild(drive, issued, json) : revoke_expired(drive, issued, json);
        // Asked after the command has run, so a damaged register set aside along the way is
        // reported too. The notice does not change the status.
        if (const auto aside = issued.take_moved_aside()) {
            std::cerr << name
                      << ": el registro de documentos emitidos estaba danado; se aparto como "
                      << aside->filename().string() << " y se empezo uno nuevo." << std::endl;
        }
        return status;
    } catch (const CommandFailure& failure) {
        return fail_with(failure.status, failure.what());
    } catch (const drive_service::AuthorizationLostError&) {
        return fail_with(EXIT_CONFIG, "Google no acepto la autorizacion guardada. " + CONNECT_ONCE);
    } catch (const history::RegisterError& error) {
        // Held by the window or another command (75, as for emitir), read-only, or damaged.
        return fail_with(failure_status(std::current_exception()), error.what());
    } catch (const std::runtime_error& error) {
        // Drive did not answer or refused.
        return fail_with(EXIT_UNAVAILABLE, error.what());
    } catch (const std::exception& error) {
        return fail_with(EXIT_SOFTWARE, std::string("Error inesperado: ") + error.what());
    } catch (...) {
        // Catches what does not derive from std::exception, so the caller still gets a status, 70,
        // rather than an escaping exception.
        return fail_with(EXIT_SOFTWARE, "Error inesperado.");
    }
}

}  // namespace cli
