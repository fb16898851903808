#include "drive_service/drive_client.h"

#include <stdexcept>

#include "drive_service/http_client.h"
#include "drive_service/oauth_flow.h"
#include "drive_service/token_store.h"

namespace drive_service {

DriveClient::DriveClient(std::string api_root, Credentials credentials,
                         std::chrono::milliseconds request_timeout)
    : api_root_(std::move(api_root)),
      credentials_(std::move(credentials)),
      request_timeout_(request_timeout) {}

void DriveClient::renew(const std::string& action) {
    try {
        refresh_credentials(credentials_, request_timeout_);
    } catch (const RefreshRefusedError& error) {
        // The saved authorization holds the same refused refresh token: without it the next
        // connection asks the browser instead of meeting the same refusal again.
        try {
            token_store::forget();
        } catch (const std::runtime_error&) {
            // The message below already sends the user to connect again.
        }
        throw std::runtime_error("No se pudo " + action + " en Google Drive: " + error.what() +
                                 " Vuelva a conectar con Google Drive.");
    } catch (const RefreshUnreachableError& error) {
        throw std::runtime_error("No se pudo " + action + " en Google Drive: " + error.what());
    }
}

std::string DriveClient::call(const std::string& action, const std::string& method,
                              const std::string& path_and_query,
                              std::vector<std::pair<std::string, std::string>> headers,
                              const std::string& body) {
    const bool can_renew = credentials_.refresh_token.has_value();
    if (!credentials_.valid() && can_renew)
        renew(action);

    headers.emplace_back("Authorization", "");
    for (int attempt = 0;; ++attempt) {
        headers.back().second = "Bearer " + credentials_.token.value_or("");
        HttpResponse response;
        try {
            response =
                send_request({method, api_root_ + path_and_query, headers, body}, request_timeout_);
        } catch (const ConnectionError& error) {
            throw std::runtime_error("No se pudo " + action + " en Google Drive. " + error.what());
        }
        if (response.status == 401 && attempt == 0 && can_renew) {
            renew(action);
            continue;
        }
        if (response.status >= 200 && response.status < 300)
            return response.body;

        std::string reason = parse_api_error_reason(response.body);
        std::erase_if(reason, [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); });
        if (reason.size() > 64)
            reason.resize(64);
        throw DriveApiError(response.status, "No se pudo " + action +
                                                 " en Google Drive: el servidor respondio HTTP " +
                                                 std::to_string(response.status) +
                                                 (reason.empty() ? "" : " (" + reason + ")") + ".");
    }
}

}  // namespace drive_service
