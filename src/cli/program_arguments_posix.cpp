/*
 * Copies argv's bytes unchanged; decoding happens separately, when an argument is wanted as text.
 */
#include "cli/program_arguments.h"

namespace cli {

std::vector<std::string> program_arguments(int argc, char** argv) {
    return std::vector<std::string>(argv, argv + argc);
}

QString argument_text(const char* argument) {
    return QString::fromLocal8Bit(argument);
}

}  // namespace cli
