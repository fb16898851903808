/*
 * Routes one start of the program to a command, a short answer on the console or the window, and
 * returns the exit status of the path taken. The checks run from the most specific to the least:
 * the commands, then the options, then the display, and the window only when nothing before it has
 * returned.
 */
#include "startup/startup.h"

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QStringList>
#include <cstdio>
#include <vector>

#include "app/application.h"
#include "cli/drive_commands.h"
#include "cli/emitir_command.h"
#include "cli/program_arguments.h"
#include "config/config.h"
#include "config/process_hardening.h"

namespace startup {

namespace {

constexpr int EXIT_USAGE = 64;        // sysexits' EX_USAGE
constexpr int EXIT_UNAVAILABLE = 69;  // sysexits' EX_UNAVAILABLE: no display to open a window on

const char* const HELP_TEXT =
    "Uso: selloria [--version | --help]\n"
    "       selloria emitir --help\n"
    "       selloria registro reconstruir [--json]\n"
    "       selloria vencidos [--json]\n"
    "Sin argumentos abre la ventana de Selloria; emitir emite documentos sin ventana;\n"
    "registro reconstruir rehace el registro desde Google Drive; vencidos revoca los enlaces\n"
    "cuya fecha de vencimiento ya paso.\n"
    "\n"
    "  -v, --version  muestra la version y termina\n"
    "  -h, --help     muestra esta ayuda y termina\n";

}  // namespace

int run_program(int argc, char** argv, const std::string& drive_api_root) {
    config::harden_process();
    // From here on argv holds the arguments as cli::program_arguments gives them.
    std::vector<std::string> given = cli::program_arguments(argc, argv);
    // These point into the strings of given, so given must neither change nor go away while argv
    // is in use. The closing null keeps the form main receives.
    std::vector<char*> pointers;
    for (std::string& argument : given)
        pointers.push_back(argument.data());
    pointers.push_back(nullptr);
    argv = pointers.data();
    // The commands come before the option parser, which knows neither their names nor their
    // options: it would end "selloria vencidos --json" with EXIT_USAGE.
    if (cli::is_emitir_command(argc, argv))
        return cli::run_emitir(argc, argv, config::executable_folder(), drive_api_root);
    if (cli::is_drive_command(argc, argv))
        return cli::run_drive_command(argc, argv, config::executable_folder(), drive_api_root);
    QStringList arguments;
    for (int index = 0; index < argc; ++index)
        arguments << cli::argument_text(argv[index]);
    QCommandLineParser parser;
    const QCommandLineOption version({"v", "version"}, "muestra la version y termina");
    const QCommandLineOption help({"h", "help"}, "muestra esta ayuda y termina");
    parser.addOption(version);
    parser.addOption(help);
    // parse() only reports a failure, where process() would print its own message and exit; this
    // keeps the text and the status ours.
    if (!parser.parse(arguments) || !parser.positionalArguments().isEmpty()) {
        // The argument by name, as typed: an unknown option, or a word that is no command.
        QString unknown;
        if (!parser.unknownOptionNames().isEmpty()) {
            const QString name = parser.unknownOptionNames().constFirst();
            // Qt gives the name without its dashes: "x" is shown as "-x", "json" as "--json".
            unknown = (name.size() == 1 ? "-" : "--") + name;
        } else if (!parser.positionalArguments().isEmpty()) {
            unknown = parser.positionalArguments().constFirst();
        }
        // Parsing can fail with nothing unknown, as with a value given to an option that takes
        // none ("--version=1").
        if (unknown.isEmpty())
            std::fprintf(stderr, "selloria: argumentos no validos\n%s", HELP_TEXT);
        else
            std::fprintf(stderr, "selloria: argumento no reconocido: %s\n%s",
                         unknown.toLocal8Bit().constData(), HELP_TEXT);
        return EXIT_USAGE;
    }
    if (parser.isSet(version)) {
        std::printf("selloria %s\n", SELLORIA_VERSION);
        return 0;
    }
    if (parser.isSet(help)) {
        std::fputs(HELP_TEXT, stdout);
        return 0;
    }
    // Checked after --version and --help, so that both also answer where there is no display.
    if (const std::string problem = app::missing_display(); !problem.empty()) {
        std::fprintf(stderr, "selloria: %s\n", problem.c_str());
        return EXIT_UNAVAILABLE;
    }
    return app::run(argv[0], config::executable_folder(), drive_api_root);
}

}  // namespace startup
