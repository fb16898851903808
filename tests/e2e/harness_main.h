// The program's start-up as main runs it, with the Drive client pointed at another
// Google-compatible server and the program's folder given by the caller.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

class QMainWindow;

namespace app {
class SelloriaApp;
}

namespace e2e {

// Called once the main window is shown, before the event loop runs.
using WindowReady = std::function<void(QMainWindow& root, app::SelloriaApp& selloria)>;

// Brings the configuration into force for base_dir, opens the centred main window with the
// Drive API at drive_api_root, and runs the event loop. Like the product, it ends the process
// at once when the window closes during a run. Returns the event loop's status.
int run_selloria(int& argc, char** argv, const std::filesystem::path& base_dir,
                 const std::string& drive_api_root, const WindowReady& on_ready = {});

}  // namespace e2e
