// The program's start-up and event loop, shared by main and the end-to-end harness.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

class QMainWindow;

namespace app {

class SelloriaApp;

// Called once the main window is shown, before the event loop runs.
using WindowReady = std::function<void(QMainWindow& root, SelloriaApp& selloria)>;

// Brings the configuration into force for base_dir, makes sure the standard streams exist,
// opens the centred main window with the Drive API at drive_api_root and runs the event loop
// until the window closes. The toolkit sees the program's name alone. When the window closes
// during a run the process ends at once, without waiting for the run. Returns the loop's status.
int run(char* program_name, const std::filesystem::path& base_dir,
        const std::string& drive_api_root, const WindowReady& on_ready = {});

}  // namespace app
