// The program's start, shared by the product's entry point and the test harness, so that what
// runs under test is what runs for the user: the process hardened first, then the command or
// the window the arguments ask for.
#pragma once

#include <string>

namespace startup {

// Runs the program for its arguments (argv[0] the program, as main receives them) and returns
// its exit status: `emitir ...`, `registro ...` and `vencidos ...` run without a window,
// --version and --help answer on standard output, no argument opens the window. Drive is
// reached at drive_api_root. Hardens the process (config/process_hardening.h) before anything
// else.
int run_program(int argc, char** argv, const std::string& drive_api_root);

}  // namespace startup
