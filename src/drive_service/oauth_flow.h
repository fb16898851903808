// OAuth 2.0 for an installed application against the endpoints of the client-secrets file:
// renewing an access token with the refresh token, and the browser authorization with a
// loopback redirect, state and PKCE.
#pragma once

#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "drive_service/wire_format.h"

namespace drive_service {

// The token endpoint answered and refused the refresh (a revoked or invalid grant, a client
// that is no longer registered): the refresh token is of no more use.
class RefreshRefusedError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The token endpoint could not be reached (no network, a time-out, a server error): the refresh
// token may still be good.
class RefreshUnreachableError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Renews the access token and its expiry with the refresh token; a refresh token in the answer
// replaces the held one. Throws RefreshRefusedError or RefreshUnreachableError.
void refresh_credentials(Credentials& credentials, std::chrono::milliseconds request_timeout);

struct BrowserFlowOptions {
    std::function<void(const std::string& url)> open_url;
    std::chrono::milliseconds wait_timeout;     // for the browser's redirect
    std::chrono::milliseconds request_timeout;  // for the code exchange
};

// Listens on 127.0.0.1 (system-chosen port), opens the authorization URL, waits in a local
// event loop for the redirect, checks state and exchanges the code with the PKCE verifier.
// Works on any thread, a worker too (open_url is called on it). Throws std::runtime_error whose
// text says why (no secret, code or token in it).
Credentials run_browser_flow(const ClientSecrets& secrets, const std::vector<std::string>& scopes,
                             const BrowserFlowOptions& options);

}  // namespace drive_service
