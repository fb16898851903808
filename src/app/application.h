// The program's start-up and event loop, shared by main and the end-to-end harness.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

class QIcon;
class QMainWindow;

namespace app {

class SelloriaApp;

// Called once the main window is shown, before the event loop runs.
using WindowReady = std::function<void(QMainWindow& root, SelloriaApp& selloria)>;

// Brings the configuration into force for base_dir, makes sure the standard streams exist,
// opens the centred main window with the Drive API at drive_api_root and runs the event loop
// until the window closes. A display that is named but cannot be reached ends the program with
// a Spanish message and status 69 (sysexits' EX_UNAVAILABLE) instead of the toolkit's abort. The
// toolkit speaks Spanish and the windows carry the program's icon. The toolkit sees the program's
// name alone. When the window closes during a run the process ends at once, without waiting for the
// run. Returns the loop's status.
int run(char* program_name, const std::filesystem::path& base_dir,
        const std::string& drive_api_root, const WindowReady& on_ready = {});

// Why no window can open here, in Spanish for the user (empty when a display is there): no
// X or Wayland display is named and no other window platform is chosen.
std::string missing_display();

// Loads the toolkit's own Spanish texts (standard buttons, the file dialog) into the running
// application, whatever the system's language. Returns false, changing nothing, when Qt's
// translations are not installed.
bool install_toolkit_translations();

// The program's own icon, drawn from its SVG at the sizes desktops ask for.
QIcon program_icon();

}  // namespace app
