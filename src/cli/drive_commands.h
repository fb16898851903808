// The register's commands without a window:
//
//   selloria registro reconstruir [--json]   rebuilds or completes the register from Drive
//   selloria vencidos [--json]               revokes the links whose expiry date has passed
//
// Both use the authorization the window saved and never open a browser. Exit status: 0 when
// nothing failed, 64 usage, 65 some document could not be handled, 69 Drive unreachable, 78 no
// client file or authorization.
#pragma once

#include <filesystem>
#include <string>

namespace cli {

// True when the program was started as `PROGRAM registro ...` or `PROGRAM vencidos ...`.
bool is_drive_command(int argc, char** argv);

// Runs one of the commands (argv[1] names it) with the program's folders in base_dir and the
// Drive API at drive_api_root; returns the exit status. Results go to standard output,
// problems to standard error.
int run_drive_command(int argc, char** argv, const std::filesystem::path& base_dir,
                      const std::string& drive_api_root);

}  // namespace cli
