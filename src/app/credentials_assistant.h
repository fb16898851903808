// The assistant shown when no Google client file is in place: what the file is, how to get one,
// and a chooser that checks the chosen file and installs it.
#pragma once

#include <filesystem>
#include <functional>

class QWidget;

namespace app {

// Checks that chosen holds an OAuth client registration the program can connect with (an
// installed or web client with its id, secret and endpoints, each https or http on the loopback)
// and puts a copy at config::CREDENTIALS_FILE, readable by the owner only, replacing any file
// there atomically. Throws std::runtime_error with Spanish text that names what is wrong; then
// nothing is written.
void install_client_secrets(const std::filesystem::path& chosen);

// Opens the assistant over parent (window-modal, returns at once). The button "Elegir archivo de
// credenciales..." asks desktop().open_file_name for a JSON file; a refused file leaves the
// assistant open with the reason under the steps; an installed one closes it and calls
// on_installed. Cancelling closes it and changes nothing.
void show_credentials_assistant(QWidget* parent, std::function<void()> on_installed);

}  // namespace app
