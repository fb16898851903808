// The Selloria window with its Drive client pointed at a Google-compatible test server.
// Usage: selloria_harness DRIVE_API_ROOT   (for example http://127.0.0.1:8080)
// The OAuth endpoints come from credentials/credentials.json beside this program, as in the
// product; output/ and credentials/ live beside it too.
#include <cstdio>

#include "app/application.h"
#include "config/config.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fputs("uso: selloria_harness URL_DE_LA_API_DE_DRIVE\n", stderr);
        return 2;
    }
    return app::run(argv[0], config::executable_folder(), argv[1]);
}
