// `selloria emitir`: issues documents from a script, on the batch engine, without a window.
#pragma once

#include <filesystem>
#include <string>

namespace app {

// True when the program was started as `PROGRAM emitir ...`.
bool is_emitir_command(int argc, char** argv);

// Runs `PROGRAM emitir ARGS...` (argv[1] is "emitir") with the program's folders in base_dir
// and the Drive API at drive_api_root; returns the exit status (command_line.h). Uses the
// authorization the window saved and never opens a browser; without a display it picks the
// offscreen platform itself. Results go to standard output, problems to standard error; a
// password appears in neither. SIGINT stops it after the document under way.
int run_emitir(int argc, char** argv, const std::filesystem::path& base_dir,
               const std::string& drive_api_root);

}  // namespace app
