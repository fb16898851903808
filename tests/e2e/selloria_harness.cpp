// The Selloria program with its Drive client pointed at a Google-compatible test server.
// Usage: selloria_harness DRIVE_API_ROOT [ARGUMENTS...]: the program started as
// `selloria ARGUMENTS...` (the window without arguments, `emitir ...`, `registro reconstruir`,
// `vencidos`, --version), through the same start-up function as the product.
// The OAuth endpoints come from credentials/credentials.json beside this program, as in the
// product; output/ and credentials/ live beside it too.
// SELLORIA_TEST_CA_FILE names a PEM file of certificate authorities trusted besides the
// system's, for a test server behind TLS with a certificate of its own; the program itself
// reads no such variable.
#include <QSslConfiguration>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "startup/startup.h"

namespace {

// Adds the test authorities to the configuration every connection starts from. False when the
// file holds none.
bool trust_test_authorities() {
    const char* file = std::getenv("SELLORIA_TEST_CA_FILE");
    if (file == nullptr || *file == '\0')
        return true;
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    if (!configuration.addCaCertificates(QString::fromLocal8Bit(file)))
        return false;
    QSslConfiguration::setDefaultConfiguration(configuration);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fputs(
            "uso: selloria_harness URL_DE_LA_API_DE_DRIVE [emitir ... | registro reconstruir | "
            "vencidos]\n",
            stderr);
        return 2;
    }
    if (!trust_test_authorities()) {
        std::fputs("selloria_harness: SELLORIA_TEST_CA_FILE no contiene certificados\n", stderr);
        return 2;
    }
    // The program's own start with the API root taken out: PROGRAM ARGS...
    std::vector<char*> arguments{argv[0]};
    arguments.insert(arguments.end(), argv + 2, argv + argc);
    arguments.push_back(nullptr);
    return startup::run_program(argc - 1, arguments.data(), argv[1]);
}
