// A program that connects with the saved authorization beside base_dir and does one journaled
// thing, printing each progress line as it comes: the program the crash tests kill.
//   issuing_child BASE_DIR API_ROOT issue DOCUMENT PASSWORD
//   issuing_child BASE_DIR API_ROOT revoke|delete ROW_ID
//   issuing_child BASE_DIR API_ROOT expire -            (the links whose expiry date passed)
// The conversion is the built-in one, so the office suite plays no part.
#include <QGuiApplication>
#include <cstdio>
#include <string>

#include "config/config.h"
#include "config/work_folder.h"
#include "drive_service/drive_service.h"
#include "history/history.h"
#include "issuing/expiry.h"
#include "issuing/issuer.h"
#include "issuing/journal.h"
#include "pdf_processor/office_converter.h"

int main(int argc, char** argv) {
    if (argc < 5)
        return 64;
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication application(argc, argv);
    config::load(argv[1]);
    pdf_processor::set_office_converter(nullptr);
    std::printf("carpeta %s\n", config::work_folder().c_str());
    std::fflush(stdout);

    drive_service::DriveService drive(argv[2]);
    drive.authenticate();
    history::Register issued;
    const std::string action = argv[3];
    const auto print = [](const std::string& line) {
        std::printf("%s\n", line.c_str());
        std::fflush(stdout);
    };
    try {
        if (action == "issue" && argc == 6) {
            issuing::Issuer issuer(drive, issued);
            issuer.publish(issuer.prepare({argv[4], argv[5], "Acme"}, print), print);
        } else if (action == "expire") {
            print(issuing::revoke_expired(drive, issued).summary());
        } else if (action == "revoke" || action == "delete") {
            const auto row = issued.find(std::stoll(argv[4]));
            if (!row)
                return 65;
            if (action == "revoke")
                issuing::revoke_access(drive, issued, *row);
            else
                issuing::delete_from_drive(drive, issued, *row);
        } else {
            return 64;
        }
    } catch (const std::exception& error) {
        print(std::string("Error: ") + error.what());
        return 1;
    }
    print("listo");
    config::remove_work_folder();
    return 0;
}
