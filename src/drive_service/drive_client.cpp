#include "drive_service/drive_client.h"

#include <cctype>
#include <stdexcept>

#include "config/config.h"
#include "drive_service/drive_service.h"
#include "drive_service/http_client.h"
#include "drive_service/oauth_flow.h"
#include "drive_service/token_store.h"

namespace drive_service {

namespace {

// What a person can do about an error answer, by its status and Google's reason.
std::string advice_for(int status, const std::string& reason) {
    if (reason == "storageQuotaExceeded" || reason == "quotaExceeded")
        return "Libere espacio en su Google Drive y vuelva a intentarlo.";
    if (status == 429 || reason == "rateLimitExceeded" || reason == "userRateLimitExceeded")
        return "Google Drive recibio demasiadas solicitudes; espere un minuto y vuelva a "
               "intentarlo.";
    if (status == 403)
        return "Compruebe que la cuenta conectada puede usar Google Drive y vuelva a intentarlo.";
    if (status == 404)
        return "El archivo o la carpeta " + config::DRIVE_FOLDER_NAME +
               " ya no esta en Google Drive; vuelva a intentarlo.";
    if (status >= 500)
        return "Google Drive no responde bien en este momento; vuelva a intentarlo en unos "
               "minutos.";
    return "Vuelva a intentarlo; si se repite, reinicie el programa.";
}

AuthorizationLostError authorization_lost(const std::string& action, const std::string& detail) {
    return AuthorizationLostError(failure_text(
        action,
        "Google ya no acepta la autorizacion de este programa (el acceso fue retirado o "
        "vencio). Vuelva a conectar con Google Drive.",
        detail));
}

}  // namespace

std::string failure_text(const std::string& action, const std::string& advice,
                         const std::string& detail) {
    std::string text = "No se pudo " + action + ". " + advice;
    if (!detail.empty())
        text += " Detalle: " + detail + (detail.back() == '.' ? "" : ".");
    return text;
}

DriveClient::DriveClient(std::string api_root, Credentials credentials,
                         std::chrono::milliseconds request_timeout)
    : api_root_(std::move(api_root)),
      credentials_(std::move(credentials)),
      request_timeout_(request_timeout) {}

void DriveClient::lose_authorization(const std::string& action, const std::string& detail) {
    // The saved authorization holds the same refused grant: without it the next connection asks
    // the browser instead of meeting the same refusal again.
    try {
        token_store::forget();
    } catch (const std::runtime_error&) {
        // The message below already sends the user to connect again.
    }
    lost_detail_ = detail;
    throw authorization_lost(action, detail);
}

void DriveClient::renew(const std::string& action) {
    try {
        refresh_credentials(credentials_, request_timeout_);
    } catch (const RefreshRefusedError& error) {
        lose_authorization(action, error.what());
    } catch (const RefreshUnreachableError& error) {
        throw std::runtime_error(failure_text(action, ADVICE_CHECK_CONNECTION, error.what()));
    }
}

std::string DriveClient::call(const std::string& action, const std::string& method,
                              const std::string& path_and_query,
                              std::vector<std::pair<std::string, std::string>> headers,
                              const std::string& body) {
    if (lost_detail_)
        throw authorization_lost(action, *lost_detail_);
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
            throw std::runtime_error(failure_text(action, ADVICE_CHECK_CONNECTION, error.detail));
        }
        if (response.status >= 200 && response.status < 300)
            return response.body;

        std::string reason = parse_api_error_reason(response.body);
        std::erase_if(reason, [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); });
        if (reason.size() > 64)
            reason.resize(64);
        const std::string detail =
            "HTTP " + std::to_string(response.status) + (reason.empty() ? "" : ", " + reason);
        if (response.status == 401) {
            if (attempt == 0 && can_renew) {
                renew(action);
                continue;
            }
            lose_authorization(action, detail);
        }
        throw DriveApiError(failure_text(action, advice_for(response.status, reason), detail),
                            response.status);
    }
}

}  // namespace drive_service
