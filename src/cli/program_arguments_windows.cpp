#include "cli/program_arguments.h"

#include <windows.h>

#include <shellapi.h>

namespace cli {

std::vector<std::string> program_arguments(int argc, char** argv) {
    int count = 0;
    LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
    // Started with an argv of its own (a test calling the entry point): that one holds.
    if (wide == nullptr || count != argc) {
        if (wide != nullptr)
            LocalFree(wide);
        return std::vector<std::string>(argv, argv + argc);
    }
    std::vector<std::string> arguments;
    for (int i = 0; i < count; ++i)
        arguments.push_back(QString::fromWCharArray(wide[i]).toStdString());
    LocalFree(wide);
    return arguments;
}

QString argument_text(const char* argument) {
    return QString::fromUtf8(argument);
}

}  // namespace cli
