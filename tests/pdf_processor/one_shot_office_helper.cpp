// A program that converts one document with the one-shot office, for tests that kill it
// midway:
//   one_shot_office_helper DOCUMENT OUTPUT_PDF PROFILE_FOLDER
//   one_shot_office_helper --sweep   (removes the work folders of instances no longer running)
#include <QCoreApplication>
#include <cstdio>
#include <cstring>
#include <exception>

#include "config/work_folder.h"
#include "pdf_processor/office_converter.h"

int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    if (argc == 2 && std::strcmp(argv[1], "--sweep") == 0) {
        std::printf("%d\n", config::sweep_work_folders());
        return 0;
    }
    if (argc != 4) {
        std::fputs("usage: one_shot_office_helper DOCUMENT OUTPUT_PDF PROFILE_FOLDER\n", stderr);
        return 64;
    }
    try {
        pdf_processor::LibreOfficeConverter(argv[3]).convert(argv[1], argv[2]);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
    config::remove_work_folder();
    return 0;
}
