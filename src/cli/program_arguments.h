// The program's arguments as the system gives them. On Linux they are bytes (a file name need not
// be in the locale's encoding); on Windows the command line is UTF-16, and argv only the ANSI code
// page's approximation of it, so the arguments are taken from the wide command line as UTF-8.
// One implementation per platform.
#pragma once

#include <QString>
#include <string>
#include <vector>

namespace cli {

// Every argument, argv[0] included: argv's bytes on Linux, UTF-8 on Windows.
std::vector<std::string> program_arguments(int argc, char** argv);

// An argument of program_arguments as text: decoded as the locale says on Linux, as UTF-8 on
// Windows. A path is made from the argument itself with config::utf8_path.
QString argument_text(const char* argument);

}  // namespace cli
