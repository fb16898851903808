// Entry point. Without arguments the program opens its window; its folders are chosen by
// config::load from the executable's folder. --version and --help answer on standard output;
// `selloria emitir ...` issues documents without a window (cli/emitir_command.h).
#include "drive_service/drive_service.h"
#include "startup/startup.h"

int main(int argc, char** argv) {
    return startup::run_program(argc, argv, drive_service::DriveService::GOOGLE_API_ROOT);
}
