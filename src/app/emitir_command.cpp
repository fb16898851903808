/*
 * Runs the command-line form of issuing: it turns arguments into documents with passwords, issues
 * them as one batch and prints a result line for each. run_emitir goes from cheap checks to costly
 * ones: arguments and passwords, then saved configuration, then the office, the seal and Drive,
 * and last the batch. Each stage that fails returns its own exit status through fail_with, with
 * the text on the error stream, so standard output carries only results or the text the parser
 * asks to print. Ctrl+C is shared through two atomics that link the signal handler to the running
 * batch, and cleanup hangs on local destructors, so the order of declarations matters.
 */
#include "app/emitir_command.h"

#include <QGuiApplication>
#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <optional>

#include "app/command_line.h"
#include "config/config.h"
#include "config/work_folder.h"
#include "drive_service/drive_client.h"
#include "drive_service/drive_service.h"
#include "drive_service/token_store.h"
#include "history/history.h"
#include "issuing/batch.h"
#include "issuing/issuer.h"
#include "issuing/journal.h"
#include "issuing/sealing.h"
#include "pdf_processor/office_converter.h"
#include "pdf_processor/pdf_processor.h"

namespace app {

namespace cl = command_line;
namespace fs = std::filesystem;

namespace {

const std::string CONNECT_ONCE =
    "Abra Selloria (la ventana) y conecte una vez con Google Drive; despues este comando usa "
    "esa autorizacion.";

// The batch that SIGINT cancels. A lock-free atomic pointer and Batch::cancel (an atomic
// store) are all the handler touches.
std::atomic<issuing::Batch*> interrupted_batch{nullptr};
// Remembers a Ctrl+C that came before a batch existed, and decides the exit status at the end.
std::atomic<bool> interrupted{false};

// The flag is stored before the pointer is read; run_emitir does the reverse, publishing the
// pointer and then reading the flag. Whichever side comes first, the batch is cancelled.
extern "C" void on_interrupt(int) {
    interrupted.store(true);
    if (issuing::Batch* batch = interrupted_batch.load())
        batch->cancel();
}

// The first Ctrl+C asks for a stop after the document under way; a second one ends the
// program at once (SA_RESETHAND puts the default action back).
void install_interrupt_handler() {
    struct sigaction action {};
    action.sa_handler = on_interrupt;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESETHAND;
    sigaction(SIGINT, &action, nullptr);
}

// Without a display the toolkit would refuse to start: the renderer needs a platform, not a
// screen.
void choose_platform() {
    // A variable that is set but empty counts as missing. This must run before the QGuiApplication
    // is constructed, because that is when the platform is chosen.
    const auto set = [](const char* name) {
        const char* value = std::getenv(name);
        return value != nullptr && *value != '\0';
    };
    if (!set("QT_QPA_PLATFORM") && !set("DISPLAY") && !set("WAYLAND_DISPLAY"))
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
}

// The two vectors run in parallel: items[i] is the document that the user called names[i], and
// results are matched to names by that index. Whoever adds to one must add to the other.
struct Work {
    std::vector<issuing::BatchItem> items;
    std::vector<std::string> names;  // as the user wrote them
};

// The documents and their passwords. Throws cl::UsageError.
Work work_of(const cl::EmitirOptions& options) {
    Work work;
    if (options.source == cl::PasswordSource::list) {
        // A faulty line of the list does not stop the others: its error travels inside its item,
        // which keeps its place in the order.
        for (cl::ListEntry& entry : cl::read_document_list(options.list_file, options.company)) {
            work.names.push_back(entry.document_text.empty() ? "linea " + std::to_string(entry.line)
                                                             : entry.document_text);
            work.items.push_back(
                {{entry.document, std::move(entry.password), entry.company}, entry.error});
        }
        return work;
    }
    // Read once, before the loop, because standard input can be consumed only once; the same
    // password then goes with each document.
    const std::string password = options.source == cl::PasswordSource::file
                                     ? cl::read_password_file(options.password_file)
                                     : cl::read_password_stream(std::cin);
    for (const std::string& document : options.documents) {
        work.names.push_back(document);
        // The path is made absolute against the current folder, while the name keeps the user's
        // spelling for the output.
        work.items.push_back({{fs::absolute(document), password, options.company}, {}});
    }
    return work;
}

// The seal the command signs with: its own certificate, none, or the one the window configured.
// Throws cl::UsageError, pdf_processor::SealError.
std::optional<pdf_processor::Seal> seal_of(const cl::EmitirOptions& options) {
    // The order of the checks sets the priority: no seal at all wins over a certificate given in
    // the options, which wins over the configured one. An empty result means that the documents go
    // out unsealed.
    if (options.no_seal)
        return std::nullopt;
    if (!options.certificate.empty()) {
        return issuing::load_seal(
            {options.certificate,
             cl::read_certificate_password_file(options.certificate_password_file),
             options.timestamp_url});
    }
    try {
        return issuing::load_configured_seal();
    } catch (const pdf_processor::SealError& error) {
        // The hint is added only here, since a user who named a certificate in the options asked
        // for a seal on purpose.
        throw pdf_processor::SealError(error.what() + std::string(" O use --sin-sello."));
    }
}

cl::DocumentResult result_of(const std::string& name, const issuing::ItemOutcome& outcome) {
    cl::DocumentResult result;
    result.documento = name;
    // Both the state and the record are required, because the record is dereferenced next;
    // anything else is reported as a failure with the outcome's error text.
    if (outcome.state == issuing::ItemState::issued && outcome.issued) {
        const history::IssuedDocument& issued = *outcome.issued;
        result.issued = true;
        result.enlace = issued.link;
        result.id_drive = issued.file_id;
        result.pdf_protegido = issued.final_pdf.string();
        result.pdf_imprimible = issued.printable_pdf.string();
        result.sha256 = issued.sha256;
        result.firmado_por = issued.signer;
    } else {
        result.error = outcome.error;
    }
    return result;
}

// Returns the status it was given, so a caller can report and leave in a single return statement.
int fail_with(int status, const std::string& text) {
    std::cerr << "selloria emitir: " << text << std::endl;
    return status;
}

}  // namespace

bool is_emitir_command(int argc, char** argv) {
    return argc >= 2 && std::strcmp(argv[1], "emitir") == 0;
}

// Returns the exit status of the process. Locals are destroyed in reverse order of declaration on
// each way out, so an object must be declared after whatever it needs during its own cleanup.
int run_emitir(int argc, char** argv, const fs::path& base_dir, const std::string& drive_api_root) {
    pdf_processor::ensure_standard_streams();
    // From the start: a Ctrl+C before the documents begin stops before the first one.
    install_interrupt_handler();
    // Declared outside the try block, so it runs after the cleanup of everything inside it, and an
    // early return also gives SIGINT its default action back.
    struct RestoreInterrupt {
        ~RestoreInterrupt() {
            interrupted_batch.store(nullptr);
            std::signal(SIGINT, SIG_DFL);
        }
    } restore_interrupt;
    // The parser gets the program name and what follows the subcommand: "selloria emitir a.docx"
    // becomes "selloria", "a.docx".
    QStringList arguments{QString::fromLocal8Bit(argv[0])};
    for (int i = 2; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);

    Work work;
    try {
        const cl::ParsedCommand parsed = cl::parse_emitir(arguments);
        // Without options there is only a text to print, and that counts as success.
        if (!parsed.options) {
            std::cout << parsed.text_to_print << std::flush;
            return cl::EXIT_ALL_ISSUED;
        }
        // Reads the list and the passwords, so a mistake in them ends the command before the
        // configuration, the office or Drive is touched.
        work = work_of(*parsed.options);
        const bool json = parsed.options->json;

        config::load(base_dir);
        // What instances that ended without cleaning up left behind; this one's folder goes at
        // every return below, after the office (declared later, closed first).
        config::sweep_work_folders();
        pdf_processor::sweep_partial_output();
        struct RemoveWorkFolder {
            ~RemoveWorkFolder() { config::remove_work_folder(); }
        } remove_work_folder;

        // Nothing starts (no toolkit, no office) when the window never connected.
        std::error_code ignored;
        if (!fs::is_regular_file(config::CREDENTIALS_FILE, ignored)) {
            return fail_with(cl::EXIT_CONFIG, "Falta el archivo de cliente de Google (" +
                                                  config::CREDENTIALS_FILE.string() + "). " +
                                                  CONNECT_ONCE);
        }
        // This only asks whether an authorization is stored; whether Google still accepts it is
        // learned in authenticate() below.
        if (!drive_service::token_store::load(config::SCOPES)) {
            return fail_with(cl::EXIT_CONFIG,
                             "No hay una autorizacion de Google Drive guardada. " + CONNECT_ONCE);
        }

        choose_platform();
        // The toolkit sees only the program name, so it cannot take the command's own options for
        // its own. It keeps references to both variables, which therefore must outlive the
        // application object.
        int toolkit_argc = 1;
        char* toolkit_argv[] = {argv[0], nullptr};
        QGuiApplication application(toolkit_argc, toolkit_argv);
        drive_service::set_retry_policy(drive_service::RetryPolicy::drive_default());
        // The office starts while Drive connects.
        pdf_processor::warm_up_office();
        // Declared after the application, so the converter is dropped while the application still
        // exists.
        struct CloseOffice {
            ~CloseOffice() { pdf_processor::set_office_converter(nullptr); }
        } close_office;

        // The certificate is checked before Drive is asked anything.
        std::optional<pdf_processor::Seal> seal;
        // The status tells whose certificate failed: one named in the options is a usage error,
        // the configured one a configuration error. A cl::UsageError, such as one from the
        // certificate's password file, is left to the outer handler.
        try {
            seal = seal_of(*parsed.options);
        } catch (const pdf_processor::SealError& error) {
            return fail_with(parsed.options->certificate.empty() ? cl::EXIT_CONFIG : cl::EXIT_USAGE,
                             error.what());
        }

        drive_service::DriveService drive(drive_api_root);
        // A script must never open a browser: a saved authorization that Google refuses ends
        // here, at once.
        drive.set_browser_opener([](const std::string&) {
            throw std::runtime_error("sin navegador en la linea de comandos");
        });
        // Goes with the opener above: should an authorization be started anyway, the wait for its
        // answer ends after a millisecond.
        drive.set_authorization_timeout(std::chrono::milliseconds(1));
        // The specific types must stay ahead of std::runtime_error. They mean that the user has to
        // connect again in the window, so they give EXIT_CONFIG; other failures give
        // EXIT_UNAVAILABLE, which a script can treat differently.
        try {
            drive.authenticate();
        } catch (const drive_service::MissingCredentialsError&) {
            return fail_with(cl::EXIT_CONFIG,
                             "Falta el archivo de cliente de Google. " + CONNECT_ONCE);
        } catch (const drive_service::AuthorizationError&) {
            return fail_with(cl::EXIT_CONFIG,
                             "Google no acepto la autorizacion guardada. " + CONNECT_ONCE);
        } catch (const drive_service::AuthorizationLostError&) {
            return fail_with(cl::EXIT_CONFIG,
                             "Google no acepto la autorizacion guardada. " + CONNECT_ONCE);
        } catch (const std::runtime_error& error) {
            return fail_with(cl::EXIT_UNAVAILABLE, error.what());
        }

        history::Register issued_register;
        // What a program that ended mid-run left pending is settled before anything new.
        try {
            // The summary goes to the error stream so that it does not mix with the result lines,
            // which may be read as JSON. Failures other than a lost authorization reach the outer
            // handler.
            const issuing::Settlement settlement =
                issuing::settle_interrupted(drive, issued_register);
            if (!settlement.empty())
                std::cerr << settlement.summary() << std::endl;
        } catch (const drive_service::AuthorizationLostError&) {
            return fail_with(cl::EXIT_CONFIG,
                             "Google no acepto la autorizacion guardada. " + CONNECT_ONCE);
        }

        issuing::Issuer issuer(drive, issued_register);
        issuer.set_seal(std::move(seal));
        issuing::Batch batch(issuing::issuer_steps(issuer));
        // Publish first, then look at the flag: in the opposite order, a Ctrl+C between the two
        // steps would find no batch and be missed by the check.
        interrupted_batch.store(&batch);
        if (interrupted.load())
            batch.cancel();

        // One request reserves the ids of every document that will be tried.
        const auto tried =
            std::count_if(work.items.begin(), work.items.end(), [](const issuing::BatchItem& item) {
                // Items that cannot be tried need no id: with five items, one carrying a list
                // error and one whose file is gone, three ids are reserved.
                std::error_code error;
                return item.error.empty() && fs::is_regular_file(item.request.document, error);
            });
        // With nothing to try, or after an early Ctrl+C, the request is skipped but the batch
        // still runs below.
        if (tried > 0 && !batch.cancelled()) {
            try {
                drive.reserve_file_ids(static_cast<int>(tried));
            } catch (const drive_service::AuthorizationLostError&) {
                return fail_with(cl::EXIT_CONFIG,
                                 "Google no acepto la autorizacion guardada. " + CONNECT_ONCE);
            } catch (const std::runtime_error& error) {
                return fail_with(cl::EXIT_UNAVAILABLE, error.what());
            }
        }

        // Sized in advance because the callback writes by index; the exit status is computed from
        // all of these entries, printed or not.
        std::vector<cl::DocumentResult> results(work.items.size());
        bool unreachable = false;
        batch.run(work.items, [&](std::size_t index, const issuing::ItemOutcome& outcome) {
            // These two states are only progress. Letting them through would print extra lines for
            // the same document.
            if (outcome.state == issuing::ItemState::queued ||
                outcome.state == issuing::ItemState::working) {
                return;
            }
            // Once true it stays true, so a later success does not hide that Drive was out of
            // reach for one of the documents.
            unreachable = unreachable || outcome.drive_unreachable;
            results[index] = result_of(work.names[index], outcome);
            // std::endl flushes each line, so a program reading through a pipe gets a result as
            // soon as its document ends.
            std::cout << (json ? cl::json_line(results[index]) : cl::readable_line(results[index]))
                      << std::endl;
        });
        if (const auto aside = issued_register.take_moved_aside()) {
            std::cerr << "selloria emitir: el registro de documentos emitidos estaba danado; se "
                         "aparto como "
                      << aside->filename().string() << " y se empezo uno nuevo." << std::endl;
        }
        // Follows the shell convention for a program stopped by a signal: 128 + 2 = 130. It comes
        // before the normal status, so an interrupted run reports 130 even if each document had
        // been issued.
        if (interrupted.load())
            return 128 + SIGINT;
        return cl::exit_status(results, unreachable);
    } catch (const cl::UsageError& error) {
        // Must precede the std::exception handler, or wrong arguments would be reported as an
        // unavailable service.
        return fail_with(cl::EXIT_USAGE, error.what());
    } catch (const std::exception& error) {
        // The configuration or the register could not be opened.
        return fail_with(cl::EXIT_UNAVAILABLE, error.what());
    }
}

}  // namespace app
