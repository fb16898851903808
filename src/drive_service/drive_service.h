// The Google Drive client: OAuth 2.0 for an installed application, the application folder,
// and the file operations.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

namespace drive_service {

// The client-secrets file is missing when new credentials are needed.
class MissingCredentialsError : public std::runtime_error {
public:
    MissingCredentialsError();
};

// The browser authorization failed; cause is the flow's own text (may be empty).
class AuthorizationError : public std::runtime_error {
public:
    explicit AuthorizationError(const std::string& cause);
};

class DriveClient;  // the authorized Drive v3 client

class DriveService {
public:
    inline static const std::string GOOGLE_API_ROOT = "https://www.googleapis.com";

    // Reads nothing and sends nothing. api_root is where the Drive v3 API and its upload
    // endpoint live; tests point it at a local server.
    explicit DriveService(std::string api_root = GOOGLE_API_ROOT);
    ~DriveService();
    DriveService(const DriveService&) = delete;
    DriveService& operator=(const DriveService&) = delete;

    // Obtains credentials (token file, refresh, or browser), builds the client and finds or
    // creates the application folder. Blocks its caller. Returns true.
    bool authenticate();

    std::string upload_file(const std::filesystem::path& file_path,
                            const std::optional<std::string>& file_name = std::nullopt);
    void update_file(const std::string& file_id, const std::filesystem::path& file_path);
    void make_public(const std::string& file_id);
    std::string get_public_link(const std::string& file_id) const;
    void delete_file(const std::string& file_id) noexcept;
    std::pair<std::string, std::string> upload_and_share(
        const std::filesystem::path& file_path,
        const std::optional<std::string>& file_name = std::nullopt);

    // Opens the authorization URL; the default browser by default.
    void set_browser_opener(std::function<void(const std::string& url)> opener);
    // How long the browser flow waits for the redirect; 120 seconds by default.
    void set_authorization_timeout(std::chrono::milliseconds timeout);

    std::unique_ptr<DriveClient> service;
    std::optional<std::string> folder_id;

private:
    void _ensure_folder();

    std::string api_root_;
    std::function<void(const std::string&)> browser_opener_;
    std::chrono::milliseconds authorization_timeout_{std::chrono::seconds(120)};
};

}  // namespace drive_service
