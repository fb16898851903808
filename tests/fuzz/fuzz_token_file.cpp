// Restoring a token file and reading a client-secrets file from arbitrary text: never a crash,
// and restored credentials must survive a write and a second restore unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "drive_service/wire_format.h"

namespace {

bool same(const drive_service::Credentials& a, const drive_service::Credentials& b) {
    const auto seconds = [](const std::optional<drive_service::Clock::time_point>& time) {
        return time ? std::optional(std::chrono::floor<std::chrono::seconds>(*time)) : std::nullopt;
    };
    return a.token == b.token && a.refresh_token == b.refresh_token && a.token_uri == b.token_uri &&
           a.client_id == b.client_id && a.client_secret == b.client_secret &&
           a.scopes == b.scopes && seconds(a.expiry) == seconds(b.expiry);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::vector<std::string> scopes = {"https://www.googleapis.com/auth/drive.file"};
    if (auto credentials = drive_service::parse_token_file(text, scopes)) {
        auto restored = drive_service::parse_token_file(
            drive_service::serialize_credentials(*credentials), scopes);
        if (!restored || !same(*credentials, *restored))
            std::abort();
    }
    try {
        drive_service::parse_client_secrets(text);
    } catch (const std::runtime_error&) {
    }
    return 0;
}
