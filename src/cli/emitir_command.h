// `selloria emitir`: issues Word documents from a script, on the issuing engine, without a
// window.
#pragma once

#include <filesystem>
#include <string>

namespace cli {

// True when the program was started as `PROGRAM emitir ...`.
bool is_emitir_command(int argc, char** argv);

// Runs `PROGRAM emitir ARGS...` (argv[1] is "emitir") with the program's folders in base_dir
// and the Drive API at drive_api_root; returns the exit status (command_line.h). Uses the
// authorization the window saved, read from the same store the window uses (the desktop
// keyring, or the token file), and never opens a browser; without a display it picks the
// offscreen platform itself. Results go to standard output, problems and Drive's waits to
// standard error; a password appears in neither. SIGINT stops it after the documents under
// way; a second SIGINT ends it at once.
int run_emitir(int argc, char** argv, const std::filesystem::path& base_dir,
               const std::string& drive_api_root);

}  // namespace cli
