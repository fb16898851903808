/*
 * Sets up and runs the program in a fixed order: configuration first, then the Qt application,
 * window and SelloriaApp, then the event loop, whose status is the result.
 */
#include "harness_main.h"

#include <QApplication>
#include <QIcon>
#include <QMainWindow>
#include <cstdlib>
#include <memory>

#include "app/desktop_services.h"
#include "app/selloria_app.h"
#include "config/config.h"
#include "pdf_processor/pdf_processor.h"

namespace e2e {

int run_selloria(int& argc, char** argv, const std::filesystem::path& base_dir,
                 const std::string& drive_api_root, const WindowReady& on_ready) {
    config::load(base_dir);
    pdf_processor::ensure_standard_streams();

    QApplication application(argc, argv);
    QMainWindow root;
    QApplication::setWindowIcon(QIcon());
    QApplication::processEvents();

    const QSize window_size(620, 650);
    root.resize(window_size);
    root.move(app::centred_position(app::desktop().screen_size(), window_size));

    // Declared after root, so on a normal return it is destroyed first, while the window it points
    // to still exists.
    auto selloria = std::make_unique<app::SelloriaApp>(&root, drive_api_root);
    root.show();
    // The default on_ready is empty, and calling an empty std::function would throw.
    if (on_ready)
        on_ready(root, *selloria);
    const int status = QApplication::exec();

    // A run still under way must not hold the program open nor race the teardown.
    if (selloria->processing)
        std::_Exit(status);
    return status;
}

}  // namespace e2e
