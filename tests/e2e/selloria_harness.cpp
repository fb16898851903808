// The Selloria program with its Drive client pointed at a Google-compatible test server.
// Usage: selloria_harness DRIVE_API_ROOT              the window (for example
// http://127.0.0.1:8080)
//        selloria_harness DRIVE_API_ROOT emitir ...   the command line, as `selloria emitir ...`
//        selloria_harness DRIVE_API_ROOT registro reconstruir [--json], ... vencidos [--json]
// The OAuth endpoints come from credentials/credentials.json beside this program, as in the
// product; output/ and credentials/ live beside it too.
#include <cstdio>
#include <cstring>
#include <vector>

#include "app/application.h"
#include "cli/drive_commands.h"
#include "cli/emitir_command.h"
#include "config/config.h"

int main(int argc, char** argv) {
    if (argc >= 3 && std::strcmp(argv[2], "emitir") == 0) {
        // The program's own command line, without the API root: PROGRAM emitir ARGS...
        std::vector<char*> arguments{argv[0]};
        arguments.insert(arguments.end(), argv + 2, argv + argc);
        arguments.push_back(nullptr);
        return cli::run_emitir(argc - 1, arguments.data(), config::executable_folder(), argv[1]);
    }
    if (argc >= 3 &&
        (std::strcmp(argv[2], "registro") == 0 || std::strcmp(argv[2], "vencidos") == 0)) {
        std::vector<char*> arguments{argv[0]};
        arguments.insert(arguments.end(), argv + 2, argv + argc);
        arguments.push_back(nullptr);
        return cli::run_drive_command(argc - 1, arguments.data(), config::executable_folder(),
                                      argv[1]);
    }
    if (argc != 2) {
        std::fputs(
            "uso: selloria_harness URL_DE_LA_API_DE_DRIVE [emitir ... | registro reconstruir | "
            "vencidos]\n",
            stderr);
        return 2;
    }
    return app::run(argv[0], config::executable_folder(), argv[1]);
}
