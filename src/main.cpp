// Entry point. The program reads no command line; its folders lie beside the executable.
#include "app/application.h"
#include "config/config.h"
#include "drive_service/drive_service.h"

int main(int, char** argv) {
    return app::run(argv[0], config::executable_folder(),
                    drive_service::DriveService::GOOGLE_API_ROOT);
}
