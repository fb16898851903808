// Runs the fake Google server for scripts: prints its base URL on the first line of standard
// output, then a matching client-secrets file, and serves until standard input closes or the
// process is ended.
//   fake_google_server [--credentials PATH] [--token PATH] [--deny]
//     --credentials PATH  also writes the client-secrets file to PATH
//     --token PATH        also writes a token file with a valid access token and a refresh token
//     --deny              the authorization endpoint refuses (error=access_denied)
#include <unistd.h>
#include <QCoreApplication>
#include <QSocketNotifier>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>

#include "fake_google_server.h"

namespace {

bool write_text(const std::string& path, const std::string& text) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << text;
    return static_cast<bool>(file);
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    fake_google::FakeGoogleServer google;

    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        const bool has_value = i + 1 < argc;
        if (argument == "--credentials" && has_value) {
            if (!write_text(argv[++i], google.credentials_json()))
                return 2;
        } else if (argument == "--token" && has_value) {
            const std::string text =
                google.token_file_json(google.issue_access_token(), google.issue_refresh_token(),
                                       std::chrono::system_clock::now() + std::chrono::hours(1));
            if (!write_text(argv[++i], text))
                return 2;
        } else if (argument == "--deny") {
            google.set_consent(false);
        } else {
            std::cerr << "usage: fake_google_server [--credentials PATH] [--token PATH] [--deny]\n";
            return 2;
        }
    }

    std::cout << google.base_url() << '\n' << google.credentials_json() << std::endl;

    // Standard input at its end (or closed) ends the server.
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, &application, [&] {
        char buffer[256];
        if (::read(STDIN_FILENO, buffer, sizeof buffer) <= 0)
            application.quit();
    });
    return application.exec();
}
