#include "app/application.h"

#include <QApplication>
#include <QByteArray>
#include <QIcon>
#include <QLibraryInfo>
#include <QMainWindow>
#include <QTimer>
#include <QTranslator>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "app/desktop_services.h"
#include "app/selloria_app.h"
#include "app/ui_style.h"
#include "config/config.h"
#include "config/work_folder.h"
#include "drive_service/drive_client.h"
#include "drive_service/token_store.h"
#include "pdf_processor/office_converter.h"
#include "pdf_processor/pdf_processor.h"

namespace app {

namespace {

constexpr std::chrono::milliseconds OFFICE_WARM_UP_DELAY(500);
constexpr std::chrono::milliseconds TOKEN_MOVE_DELAY(300);
constexpr int EXIT_UNAVAILABLE = 69;  // sysexits' EX_UNAVAILABLE

bool set(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0';
}

// While the toolkit opens its window platform: its messages wait here, and a fatal one (no
// platform could start: the display is gone or refuses us) ends the program with a message
// the user can act on instead of the toolkit's abort.
struct HeldMessage {
    QtMsgType type;
    QByteArray category;
    QString text;
};
QtMessageHandler toolkit_handler = nullptr;
std::vector<HeldMessage>* held_messages = nullptr;

void platform_start_handler(QtMsgType type, const QMessageLogContext& context,
                            const QString& text) {
    if (type == QtFatalMsg) {
        std::string display = "ninguna";
        if (set("DISPLAY"))
            display = std::string("DISPLAY=") + std::getenv("DISPLAY");
        else if (set("WAYLAND_DISPLAY"))
            display = std::string("WAYLAND_DISPLAY=") + std::getenv("WAYLAND_DISPLAY");
        std::fprintf(stderr,
                     "selloria: no se pudo abrir la pantalla grafica (%s). Inicie Selloria "
                     "dentro de una sesion grafica, o use \"selloria emitir\" para emitir "
                     "documentos sin ventana.\n",
                     display.c_str());
        std::_Exit(EXIT_UNAVAILABLE);
    }
    held_messages->push_back({type, QByteArray(context.category), text});
}

}  // namespace

bool install_toolkit_translations() {
    auto translator = std::make_unique<QTranslator>(QCoreApplication::instance());
    if (!translator->load(QStringLiteral("qtbase_es"),
                          QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
        return false;
    return QCoreApplication::installTranslator(translator.release());
}

int run(char* program_name, const std::filesystem::path& base_dir,
        const std::string& drive_api_root, const WindowReady& on_ready) {
    // The configuration and the standard streams come before the toolkit, so nothing the
    // toolkit opens can take over a closed descriptor 1 or 2.
    config::load(base_dir);
    pdf_processor::ensure_standard_streams();
    drive_service::set_retry_policy(drive_service::RetryPolicy::drive_default());

    int toolkit_argc = 1;
    char* toolkit_argv[] = {program_name, nullptr};
    std::vector<HeldMessage> messages;
    held_messages = &messages;
    toolkit_handler = qInstallMessageHandler(platform_start_handler);
    QApplication application(toolkit_argc, toolkit_argv);
    qInstallMessageHandler(toolkit_handler);
    held_messages = nullptr;
    for (const HeldMessage& message : messages) {
        const QMessageLogContext context(nullptr, 0, nullptr, message.category.constData());
        qt_message_output(message.type, context, message.text);
    }
    install_toolkit_translations();
    QMainWindow root;
    QApplication::setWindowIcon(program_icon());
    QApplication::processEvents();

    const QSize window_size(620, 650);
    root.resize(window_size);
    root.move(centred_position(desktop().screen_size(), window_size));

    auto selloria = std::make_unique<SelloriaApp>(&root, drive_api_root);
    // Where the screen's free area is smaller than the window (small screens, scaling), the
    // window shrinks and its content scrolls; whatever the screen, it lies wholly on it, its
    // frame included once the window manager has framed it.
    keep_on_screen(&root, window_size, [] { return desktop().available_geometry(); });
    root.show();
    QApplication::processEvents();
    // The keyboard starts in the window (its first entry), also where no window manager hands
    // out the focus.
    root.activateWindow();
    // The office suite starts in the background once the window is up, so that neither the
    // window nor the first document waits for it.
    QTimer::singleShot(OFFICE_WARM_UP_DELAY, &root, [] {
        pdf_processor::warm_up_office();
        // What instances that ended without cleaning up left behind.
        config::sweep_work_folders();
        pdf_processor::sweep_partial_output();
    });
    // A token file from before moves into the desktop keyring, off the way to the window.
    QTimer::singleShot(TOKEN_MOVE_DELAY, &root,
                       [] { drive_service::token_store::move_file_to_keyring(); });
    if (on_ready)
        on_ready(root, *selloria);
    const int status = QApplication::exec();

    // Whatever holds Drive (a run, a queue, a register action, connecting, settling) must not
    // hold the program open, nor race the teardown of the window it reports to: end the process
    // here without running destructors. The kernel ends the office suite with it.
    if (selloria->session->busy()) {
        config::remove_work_folder();
        std::_Exit(status);
    }
    // The office suite is closed now, while the program is whole, not during its last teardown.
    pdf_processor::set_office_converter(nullptr);
    config::remove_work_folder();
    return status;
}

}  // namespace app
