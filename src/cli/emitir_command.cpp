#include "cli/emitir_command.h"

#include <QGuiApplication>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <optional>

#include "cli/command_line.h"
#include "cli/interrupt.h"
#include "cli/program_arguments.h"
#include "config/config.h"
#include "config/files.h"
#include "config/work_folder.h"
#include "drive_service/drive_client.h"
#include "drive_service/drive_service.h"
#include "drive_service/http_client.h"
#include "drive_service/token_store.h"
#include "drive_service/wire_format.h"
#include "history/history.h"
#include "issuing/batch.h"
#include "issuing/drive_session.h"
#include "issuing/expiry.h"
#include "issuing/issuer.h"
#include "issuing/journal.h"
#include "issuing/output_files.h"
#include "issuing/sealing.h"
#include "pdf_processor/office_converter.h"
#include "pdf_processor/pdf_processor.h"

namespace cli {

namespace fs = std::filesystem;

namespace {

const std::string CONNECT_ONCE =
    "Abra Selloria (la ventana) y conecte una vez con Google Drive; despues este comando usa "
    "esa autorizacion.";
const std::string REFUSED = "Google no acepto la autorizacion guardada. " + CONNECT_ONCE;

// Set by the first Ctrl+C. Static storage: the handler touches nothing that a return could destroy;
// the batch follows the flag (Batch::follow_stop_flag).
std::atomic<bool> interrupted{false};
static_assert(std::atomic<bool>::is_always_lock_free);

// The first Ctrl+C asks for a stop after the documents under way; a second one ends the
// program at once.
void on_interrupt() noexcept {
    interrupted.store(true);
    // An office still starting (or converting a document the stop drops) ends now.
    pdf_processor::cancel_office();
}

// Without a display the toolkit would refuse to start: the renderer needs a platform, not a
// screen.
void choose_platform() {
    const auto set = [](const char* name) {
        const char* value = std::getenv(name);
        return value != nullptr && *value != '\0';
    };
    if (!set("QT_QPA_PLATFORM") && !set("DISPLAY") && !set("WAYLAND_DISPLAY"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
}

std::mutex error_output_mutex;

// Drive's waits between attempts, one line each on standard error.
void print_retry_notice(const drive_service::RetryNotice& notice) {
    const long long seconds =
        std::max<long long>(1, (notice.wait.count() + 999) / 1000);  // rounded up
    std::lock_guard lock(error_output_mutex);
    std::cerr << "selloria emitir: Google Drive no responde; nuevo intento en " << seconds << " s ("
              << notice.next_attempt << " de " << notice.max_attempts << ")" << std::endl;
}

// A request Drive leaves without an answer, sent again on a new connection.
void print_silence_notice(std::chrono::milliseconds waited) {
    const long long seconds = std::max<long long>(1, (waited.count() + 500) / 1000);
    std::lock_guard lock(error_output_mutex);
    std::cerr << "selloria emitir: Google Drive no responde desde hace " << seconds
              << " s; se sigue intentando" << std::endl;
}

struct Work {
    std::vector<issuing::BatchItem> items;
    std::vector<std::string> names;  // as the user wrote them
};

// The documents named on the command line with their bytes as the system gave them (argv):
// decoding the arguments as text lost the bytes of a name that is not valid in the locale's
// encoding, such as a Latin-1 name from an old archive. Each document is the next argument that
// decodes to it.
std::vector<fs::path> documents_as_given(const std::vector<std::string>& documents, int argc,
                                         char** argv) {
    std::vector<fs::path> given;
    int next = 2;  // after the program and "emitir"
    for (const std::string& document : documents) {
        int found = next;
        while (found < argc && argument_text(argv[found]).toStdString() != document)
            ++found;
        if (found < argc) {
            given.push_back(config::utf8_path(argv[found]));
            next = found + 1;
        } else {
            given.push_back(config::utf8_path(document));
        }
    }
    return given;
}

// The documents and their passwords. Throws UsageError.
Work work_of(const EmitirOptions& options, int argc, char** argv) {
    Work work;
    if (options.source == PasswordSource::list) {
        for (issuing::ListEntry& entry :
             read_list(options.list_file, options.company, options.expires_on)) {
            work.names.push_back(issuing::entry_name(entry));
            work.items.push_back(
                {{entry.document, std::move(entry.password), entry.company, entry.expires_on},
                 entry.error});
        }
        return work;
    }
    const std::string password = options.source == PasswordSource::file
                                     ? read_password_file(options.password_file)
                                     : read_password_stream(std::cin);
    for (const fs::path& document : documents_as_given(options.documents, argc, argv)) {
        const std::string bytes = document.string();
        work.names.push_back(config::lenient_utf8(bytes));
        work.items.push_back(
            {{fs::absolute(document), password, options.company, options.expires_on}, {}});
    }
    return work;
}

// The seal the command signs with: its own certificate, none, or the one the window configured.
// Throws UsageError, pdf_processor::SealError.
std::optional<pdf_processor::Seal> seal_of(const EmitirOptions& options) {
    if (options.no_seal)
        return std::nullopt;
    if (!options.certificate.empty()) {
        return issuing::load_seal(
            {options.certificate, read_certificate_password_file(options.certificate_password_file),
             options.timestamp_url});
    }
    try {
        return issuing::load_configured_seal();
    } catch (const pdf_processor::SealError& error) {
        throw pdf_processor::SealError(error.what() + std::string(" O use --sin-sello."));
    }
}

int status_of(issuing::FailureCause cause) {
    switch (cause) {
        case issuing::FailureCause::drive_unreachable:
            return EXIT_UNAVAILABLE;
        case issuing::FailureCause::authorization:
            return EXIT_CONFIG;
        case issuing::FailureCause::cannot_write:
            return EXIT_CANT_CREATE;
        case issuing::FailureCause::disk_full:
            return EXIT_IO_ERROR;
        case issuing::FailureCause::register_busy:
            return EXIT_TEMPORARY;
        case issuing::FailureCause::document:
            break;
    }
    return EXIT_DATA_ERROR;
}

DocumentResult result_of(const std::string& name, const issuing::ItemOutcome& outcome) {
    DocumentResult result;
    result.documento = name;
    const bool issued = outcome.state == issuing::ItemState::issued;
    if ((issued || outcome.state == issuing::ItemState::skipped) && outcome.issued) {
        const history::IssuedDocument& row = *outcome.issued;
        result.estado = issued ? Estado::emitido : Estado::omitido;
        result.enlace = row.link;
        result.id_drive = row.file_id;
        result.pdf_protegido = row.final_pdf.string();
        result.pdf_imprimible = row.printable_pdf.string();
        result.sha256 = row.sha256;
        result.firmado_por = row.signer;
        result.vence = row.expires_on;
    } else {
        result.error = outcome.error;
        result.failure_status = status_of(outcome.cause);
    }
    return result;
}

int fail_with(int status, const std::string& text) {
    std::lock_guard lock(error_output_mutex);
    std::cerr << "selloria emitir: " << text << std::endl;
    return status;
}

// The status and text of an error that ends the command before or between documents: the
// connection, the register, the configuration. Called inside a catch block.
int fail_with_current_exception() {
    const int status = failure_status(std::current_exception());
    try {
        throw;
    } catch (const drive_service::MissingCredentialsError&) {
        return fail_with(status, "Falta el archivo de cliente de Google (" +
                                     config::CREDENTIALS_FILE.string() + "). " + CONNECT_ONCE);
    } catch (const drive_service::AuthorizationError&) {
        return fail_with(status, REFUSED);
    } catch (const drive_service::AuthorizationLostError&) {
        return fail_with(status, REFUSED);
    } catch (const std::exception& error) {
        if (status == EXIT_SOFTWARE)
            return fail_with(status, std::string("Error inesperado: ") + error.what());
        return fail_with(status, error.what());
    } catch (...) {
        return fail_with(status, "Error inesperado.");
    }
}

// The client file beside the program is one Google issued for a desktop application.
// Throws std::runtime_error when it cannot be used.
void check_client_file() {
    const std::optional<std::string> text = config::read_file(config::CREDENTIALS_FILE);
    if (!text)
        throw std::runtime_error("no se pudo leer");
    (void)drive_service::parse_client_secrets(*text);
}

}  // namespace

bool is_emitir_command(int argc, char** argv) {
    return argc >= 2 && std::strcmp(argv[1], "emitir") == 0;
}

int run_emitir(int argc, char** argv, const fs::path& base_dir, const std::string& drive_api_root) {
    pdf_processor::ensure_standard_streams();
    // From the start: a Ctrl+C before the documents begin stops before the first one.
    install_interrupt_handler(on_interrupt);
    struct RestoreInterrupt {
        ~RestoreInterrupt() { remove_interrupt_handler(); }
    } restore_interrupt;
    QStringList arguments{argument_text(argv[0])};
    for (int i = 2; i < argc; ++i)
        arguments << argument_text(argv[i]);

    try {
        const ParsedCommand parsed = parse_emitir(arguments);
        if (!parsed.options) {
            std::cout << parsed.text_to_print << std::flush;
            return EXIT_ALL_ISSUED;
        }
        const Work work = work_of(*parsed.options, argc, argv);
        const bool json = parsed.options->json;

        try {
            config::load(base_dir);
        } catch (const std::runtime_error& error) {
            // The program's folders (output, configuration) cannot be created.
            return fail_with(EXIT_CANT_CREATE, error.what());
        }
        // What instances that ended without cleaning up left behind; this one's folder goes at
        // every return below, after the office (declared later, closed first).
        config::sweep_work_folders();
        pdf_processor::sweep_partial_output();
        struct RemoveWorkFolder {
            ~RemoveWorkFolder() { config::remove_work_folder(); }
        } remove_work_folder;

        // Nothing starts when the window never connected.
        std::error_code ignored;
        if (!fs::is_regular_file(config::CREDENTIALS_FILE, ignored)) {
            return fail_with(EXIT_CONFIG, "Falta el archivo de cliente de Google (" +
                                              config::CREDENTIALS_FILE.string() + "). " +
                                              CONNECT_ONCE);
        }
        try {
            check_client_file();
        } catch (const std::exception&) {
            return fail_with(EXIT_CONFIG, "El archivo de cliente de Google (" +
                                              config::CREDENTIALS_FILE.string() + ") no sirve. " +
                                              CONNECT_ONCE);
        }

        // The saved authorization is read where the window keeps it: the desktop keyring is
        // reached only once the toolkit's application exists.
        choose_platform();
        int toolkit_argc = 1;
        char* toolkit_argv[] = {argv[0], nullptr};
        QGuiApplication application(toolkit_argc, toolkit_argv);
        drive_service::token_store::move_file_to_keyring();
        if (!drive_service::token_store::load(config::SCOPES)) {
            return fail_with(EXIT_CONFIG,
                             "No hay una autorizacion de Google Drive guardada. " + CONNECT_ONCE);
        }

        drive_service::set_retry_policy(drive_service::RetryPolicy::drive_default());
        drive_service::set_retry_notice(print_retry_notice);
        drive_service::set_silence_notice(print_silence_notice);
        // The first Ctrl+C also ends what waits on the network.
        drive_service::follow_cancel_flag(&interrupted);
        struct ForgetNotice {
            ~ForgetNotice() {
                drive_service::set_retry_notice({});
                drive_service::set_silence_notice({});
                drive_service::follow_cancel_flag(nullptr);
            }
        } forget_notice;
        // The office starts while Drive connects.
        pdf_processor::warm_up_office();
        struct CloseOffice {
            ~CloseOffice() { pdf_processor::set_office_converter(nullptr); }
        } close_office;

        // The certificate is checked before Drive is asked anything.
        std::optional<pdf_processor::Seal> seal;
        try {
            seal = seal_of(*parsed.options);
        } catch (const pdf_processor::SealError& error) {
            return fail_with(parsed.options->certificate.empty() ? EXIT_CONFIG : EXIT_USAGE,
                             error.what());
        }

        // The same engine as the window: the session owns Drive and the register, and holds
        // Drive for the whole command.
        issuing::DriveSession session(drive_api_root);
        drive_service::DriveService& drive = session.drive();
        // A script must never open a browser: a saved authorization that Google refuses ends
        // here, at once.
        drive.set_browser_opener([](const std::string&) {
            throw std::runtime_error("sin navegador en la linea de comandos");
        });
        drive.set_authorization_timeout(std::chrono::milliseconds(1));
        issuing::DriveLease lease = session.acquire(issuing::DriveUse::command);
        // Connecting opens the TLS connection ahead: it overlaps the office's start.
        session.connect(lease);

        history::Register& issued_register = session.issued();
        // What a program that ended mid-run left pending is settled before anything new, and
        // links whose expiry date passed are revoked.
        // After Ctrl+C nothing more is started in Drive, the settling's rows included.
        const auto stopped = [] { return interrupted.load(); };
        const issuing::Settlement settlement =
            stopped() ? issuing::Settlement{} : session.settle(lease, stopped);
        if (!settlement.empty()) {
            std::lock_guard lock(error_output_mutex);
            std::cerr << settlement.summary() << std::endl;
        }
        if (!session.connected()) {
            return fail_with(EXIT_CONFIG,
                             "Google no acepto la autorizacion guardada. " + CONNECT_ONCE);
        }

        issuing::Issuer issuer(drive, issued_register);
        issuer.set_seal(std::move(seal));
        issuing::Batch batch(session.issuing_steps(issuer), parsed.options->repeat);
        batch.follow_stop_flag(interrupted);

        // One request reserves the ids of every document that will be tried.
        const auto tried =
            std::count_if(work.items.begin(), work.items.end(), [](const issuing::BatchItem& item) {
                std::error_code error;
                return item.error.empty() && fs::is_regular_file(item.request.document, error);
            });
        if (tried > 0 && !batch.cancelled())
            drive.reserve_file_ids(static_cast<int>(tried));

        std::vector<DocumentResult> results(work.items.size());
        batch.run(work.items, [&](std::size_t index, const issuing::ItemOutcome& outcome) {
            if (outcome.state == issuing::ItemState::queued ||
                outcome.state == issuing::ItemState::working) {
                return;
            }
            results[index] = result_of(work.names[index], outcome);
            std::cout << (json ? json_line(results[index]) : readable_line(results[index]))
                      << std::endl;
        });
        if (const auto aside = issued_register.take_moved_aside()) {
            std::lock_guard lock(error_output_mutex);
            std::cerr << "selloria emitir: el registro de documentos emitidos estaba danado; se "
                         "aparto como "
                      << aside->filename().string() << " y se empezo uno nuevo." << std::endl;
        }
        if (interrupted.load())
            return INTERRUPTED_STATUS;
        return exit_status(results);
    } catch (...) {
        // Ctrl+C broke a wait (the password read from standard input): the stop is the outcome,
        // not the read it cut short.
        if (interrupted.load())
            return INTERRUPTED_STATUS;
        return fail_with_current_exception();
    }
}

}  // namespace cli
