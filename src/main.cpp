// Entry point: configuration, standard streams, the centred main window, the event loop.
#include <QApplication>
#include <QIcon>
#include <QMainWindow>
#include <cstdlib>
#include <filesystem>

#include "app/desktop_services.h"
#include "app/selloria_app.h"
#include "config/config.h"
#include "pdf_processor/pdf_processor.h"

int main(int argc, char** argv) {
    // The configuration and the standard streams come before the toolkit, so nothing the
    // toolkit opens can take over a closed descriptor 1 or 2.
    config::load(std::filesystem::read_symlink("/proc/self/exe").parent_path());
    pdf_processor::ensure_standard_streams();

    // The program reads no command line: the toolkit sees the program's name alone.
    int toolkit_argc = argc > 0 ? 1 : 0;
    QApplication application(toolkit_argc, argv);
    QMainWindow root;
    QApplication::setWindowIcon(QIcon());
    QApplication::processEvents();

    const QSize window_size(620, 650);
    root.resize(window_size);
    root.move(app::centred_position(app::desktop().screen_size(), window_size));

    auto selloria = std::make_unique<app::SelloriaApp>(&root);
    root.show();
    const int status = QApplication::exec();

    // A run still under way must not hold the program open, nor race the teardown of the
    // window it reports to: end the process here without running destructors.
    if (selloria->processing)
        std::_Exit(status);
    return status;
}
