// Entry point. The program reads no command line; its folders lie beside the executable.
#include "app/application.h"
#include "app/emitir_command.h"
#include "config/config.h"
#include "drive_service/drive_service.h"

int main(int argc, char** argv) {
    if (app::is_emitir_command(argc, argv))
        return app::run_emitir(argc, argv, config::executable_folder(),
                               drive_service::DriveService::GOOGLE_API_ROOT);
    return app::run(argv[0], config::executable_folder(),
                    drive_service::DriveService::GOOGLE_API_ROOT);
}
