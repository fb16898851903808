// Entry point. The program reads no command line; its folders lie beside the executable.
#include <filesystem>

#include "app/application.h"
#include "drive_service/drive_service.h"

int main(int, char** argv) {
    const std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe");
    return app::run(argv[0], executable.parent_path(),
                    drive_service::DriveService::GOOGLE_API_ROOT);
}
