// Runs the fake Google server for scripts: prints its base URL on the first line of standard
// output, then a matching client-secrets file, and serves until standard input closes or the
// process is ended.
//   fake_google_server [--credentials PATH] [--token PATH] [--deny] [--latency MS]
//                      [--upload-rate BYTES_PER_SECOND]
//     --credentials PATH  also writes the client-secrets file to PATH
//     --token PATH        also writes a token file with a valid access token and a refresh token
//     --deny              the authorization endpoint refuses (error=access_denied)
//     --latency MS        every answer waits MS milliseconds (a distant server)
//     --upload-rate B     request bodies cross the link at B bytes per second
#include <QCoreApplication>
#include <QMetaObject>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

#include "fake_google_server.h"

namespace {

bool write_text(const std::string& path, const std::string& text) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << text;
    return static_cast<bool>(file);
}

// A whole non-negative decimal number, or -1.
long long non_negative(const std::string& text) {
    if (text.empty() || text.size() > 15 ||
        text.find_first_not_of("0123456789") != std::string::npos) {
        return -1;
    }
    return std::stoll(text);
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
        } else if (argument == "--latency" && has_value && non_negative(argv[i + 1]) >= 0) {
            google.set_latency(std::chrono::milliseconds(non_negative(argv[++i])));
        } else if (argument == "--upload-rate" && has_value && non_negative(argv[i + 1]) >= 0) {
            google.set_upload_rate(non_negative(argv[++i]));
        } else {
            std::cerr << "usage: fake_google_server [--credentials PATH] [--token PATH] [--deny] "
                         "[--latency MS] [--upload-rate BYTES_PER_SECOND]\n";
            return 2;
        }
    }

    std::cout << google.base_url() << '\n' << google.credentials_json() << std::endl;

    // Standard input at its end (or closed) ends the server. A reader thread rather than a socket
    // notifier: Windows cannot watch a console or pipe handle for reading.
    std::thread([&application] {
        char buffer[256];
        while (std::fread(buffer, 1, sizeof buffer, stdin) == sizeof buffer) {
        }
        QMetaObject::invokeMethod(&application, &QCoreApplication::quit, Qt::QueuedConnection);
    }).detach();
    return application.exec();
}
