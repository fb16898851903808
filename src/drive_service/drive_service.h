// The Google Drive client: OAuth 2.0 for an installed application, the application folder,
// and the file operations.
#pragma once

#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "drive_service/app_properties.h"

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

// One permission of a Drive file.
struct DrivePermission {
    std::string id;
    std::string type;  // "user", "group", "domain" or "anyone"
    std::string role;  // "reader", "writer", ...
};

// Google no longer accepts the connection's authorization (access revoked, the refresh token
// refused): the saved token file is gone, and only a new connection through the browser helps.
class AuthorizationLostError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

class DriveClient;   // the authorized Drive v3 client (drive_client.h)
struct Credentials;  // OAuth 2.0 credentials (wire_format.h)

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
    // creates the application folder. A saved authorization that Google refuses when it is
    // first used leads to the browser at once. Blocks its caller (a QCoreApplication must
    // exist; the browser wait runs a local event loop on the calling thread). Returns true.
    // Then deletes the files that delete_file could not while the authorization was lost.
    // Throws MissingCredentialsError, AuthorizationError, or std::runtime_error with Spanish
    // text (an unusable client-secrets file, a token file that cannot be written or deleted,
    // Google unreachable while renewing a saved authorization, a failed folder request).
    bool authenticate();

    // Forgets the client and the folder: the state before authenticate. The token file stays.
    void disconnect();

    // The file operations need a successful authenticate. They block, work from any thread
    // (several threads may send requests at once) and throw std::runtime_error with
    // Spanish text (AuthorizationLostError when Google refuses the authorization); delete_file
    // throws nothing. Each text begins with what failed and what to do; the technical detail
    // follows at the end.

    // Gets ready for the next run: opens the connection to Drive ahead (TCP and TLS, in the
    // background) and, once connected, reserves ids ahead when none is left (one request,
    // waited for). Throws nothing: what fails here the run meets again and reports.
    void warm_up();

    // A new file id for a later create_file, from those reserved ahead with files.generateIds
    // (ten in one request when none is left). The link can be formed from it at
    // once; no file exists under it until create_file.
    std::string reserve_file_id();
    // Reserves at least count ids ahead in one request (a queue of documents needs one each).
    void reserve_file_ids(int count);
    // Creates the file under a reserved id with the file's content, named file_name, in the
    // application folder. A create sent twice (a resend after a lost answer) stores one file:
    // a 409 answer is accepted once the stored file's size and MD5 match the local file
    // (otherwise it is deleted and the create fails). A create without an answer is followed
    // by deleting that id. The properties go in the same request, each value cut to Drive's
    // limits (app_properties.h).
    void create_file(const std::string& file_id, const std::filesystem::path& file_path,
                     const std::string& file_name, const AppProperties& properties = {});

    // create_file under an id asked of files.generateIds for this file alone.
    std::string upload_file(const std::filesystem::path& file_path,
                            const std::optional<std::string>& file_name = std::nullopt);
    void update_file(const std::string& file_id, const std::filesystem::path& file_path);
    void make_public(const std::string& file_id);
    std::string get_public_link(const std::string& file_id) const;
    void delete_file(const std::string& file_id) noexcept;
    std::pair<std::string, std::string> upload_and_share(
        const std::filesystem::path& file_path,
        const std::optional<std::string>& file_name = std::nullopt);

    // The register's operations on an issued file, with the same terms.

    // Every permission of the file (permissions.list, page after page).
    std::vector<DrivePermission> list_permissions(const std::string& file_id);
    // permissions.delete.
    void delete_permission(const std::string& file_id, const std::string& permission_id);
    // Deletes each permission of type "anyone", so the public link stops working for others.
    void revoke_public_access(const std::string& file_id);
    // The file's content (files.get with alt=media); nullopt when Drive has no such file.
    std::optional<std::string> download_file(const std::string& file_id);
    // Deletes the file for good (files.delete). Unlike delete_file, a refusal is thrown; a file
    // that is already gone counts as deleted.
    void remove_file(const std::string& file_id);

    // Every file of the application folder, not in the trash, whose appProperties hold key
    // with value (files.list, page after page).
    std::vector<AppFile> list_app_files(const std::string& key, const std::string& value);
    // files.update of the file's appProperties: sets those of set (values cut to the limits)
    // and removes the keys of remove; the others stay.
    void update_app_properties(const std::string& file_id, const AppProperties& set,
                               const std::vector<std::string>& remove = {});

    // Where a file stands in Drive, read with files.get and permissions.list.
    enum class FileState { public_link, private_file, missing };
    FileState file_state(const std::string& file_id);

    // Opens the authorization URL. Until one is set the browser flow fails at once ("no se pudo
    // abrir el navegador"); the program sets the default browser of its desktop services.
    void set_browser_opener(std::function<void(const std::string& url)> opener);
    // How long the browser flow waits for the redirect; 120 seconds by default.
    void set_authorization_timeout(std::chrono::milliseconds timeout);
    // The longest time any one request may go without progress; 60 seconds by default.
    void set_request_timeout(std::chrono::milliseconds timeout);

    // Replaced only under the lock below; a request holds its own reference to the client, so
    // a connection that replaces it meanwhile does not pull it from under the request.
    std::shared_ptr<DriveClient> service;
    std::optional<std::string> folder_id;

  private:
    void _ensure_folder();
    // Writes the token file unless told to keep it, builds the client and finds the folder.
    void _connect(Credentials credentials, bool keep_token_file);
    // The multipart files.create of content under file_id, as create_file describes.
    void _create(DriveClient& drive, const std::string& folder, const std::string& file_id,
                 const std::string& content, const std::string& file_name,
                 const AppProperties& properties = {});
    // Drive's resumable upload of content with the metadata (JSON text); a broken connection
    // goes on from the bytes Drive confirms. Returns the final answer's body.
    std::string _upload_resumable(DriveClient& drive, const std::string& metadata,
                                  const std::string& content);
    // Asks files.generateIds for count ids.
    std::vector<std::string> _generate_ids(DriveClient& drive, int count,
                                           const std::string& action);
    // After a 409 on the create: the stored file must be the local content.
    void _confirm_stored(DriveClient& drive, const std::string& file_id, const std::string& content,
                         const std::string& action);
    // The client after a successful authenticate, read under the lock (and the folder's id,
    // when asked); throws when there is none.
    std::shared_ptr<DriveClient> client(std::string* folder = nullptr);

    std::string api_root_;
    std::function<void(const std::string&)> browser_opener_;
    std::chrono::milliseconds authorization_timeout_{std::chrono::seconds(120)};
    std::chrono::milliseconds request_timeout_{std::chrono::seconds(60)};
    // Ids that delete_file met without an authorization; deleted after the next connection.
    std::vector<std::string> pending_deletions_;
    // Ids from files.generateIds not used yet; they belong to the connection's account.
    std::deque<std::string> reserved_ids_;
    // Guards the reserved ids, the pending deletions, and the client and folder (each request
    // takes its own reference under it; a connection replaces them under it); the client guards
    // its own token. Several threads may send requests at once.
    std::recursive_mutex requests_;
};

}  // namespace drive_service
