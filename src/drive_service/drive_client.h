// The authorized Google Drive v3 client: sends requests under the API root with the access
// token, and renews the token itself with the refresh token when it has run out.
#pragma once

#include <chrono>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "drive_service/wire_format.h"

namespace drive_service {

// Google Drive answered with an error status; what() is the text DriveClient::call gives.
class DriveApiError : public std::runtime_error {
  public:
    DriveApiError(int status, const std::string& text) : std::runtime_error(text), status(status) {}
    int status;
};

class DriveClient {
  public:
    DriveClient(std::string api_root, Credentials credentials,
                std::chrono::milliseconds request_timeout);

    // Sends method to api_root + path_and_query with a Bearer token and returns the body of a 2xx
    // answer. An expired token is renewed first, and a 401 answer is retried once with a renewed
    // token. An error status throws DriveApiError, any other failure std::runtime_error, both
    // "No se pudo <action> en Google Drive: <cause>". Blocking; works from any thread (one thread
    // at a time).
    std::string call(const std::string& action, const std::string& method,
                     const std::string& path_and_query,
                     std::vector<std::pair<std::string, std::string>> headers = {},
                     const std::string& body = {});

    const Credentials& credentials() const { return credentials_; }
    void set_request_timeout(std::chrono::milliseconds timeout) { request_timeout_ = timeout; }

  private:
    void renew(const std::string& action);

    std::string api_root_;
    Credentials credentials_;
    std::chrono::milliseconds request_timeout_;
};

}  // namespace drive_service
