// A fake of Google's OAuth 2.0 and Drive v3 endpoints on 127.0.0.1, for tests.
//
// The server runs on a thread of its own with its own event loop and listens on a port the
// system chooses; every public member may be called from any thread. A QCoreApplication (or
// QGuiApplication) must exist before it is constructed.
//
// Endpoints, by Google's documented wire format:
//   GET  /o/oauth2/auth                 authorization endpoint: checks client_id, a loopback
//                                       redirect_uri, response_type=code, scope and a S256
//                                       code_challenge, then redirects (302) to redirect_uri with
//                                       code and state, or with error=access_denied (see
//                                       set_consent). An invalid request gets a 400 page.
//   POST /token                         token endpoint (form body): grant_type=authorization_code
//                                       (client_id, client_secret, code, redirect_uri,
//                                       code_verifier checked against the challenge) and
//                                       grant_type=refresh_token. Errors are JSON:
//                                       {"error": "invalid_grant" | "invalid_client" | ...}.
//   GET  /drive/v3/files                files.list; q may join with " and ": name='..',
//                                       mimeType='..', trashed=true|false, '<id>' in parents,
//                                       appProperties has { key='..' and value='..' } (quotes
//                                       and backslashes escaped with a backslash). pageSize
//                                       (1-1000, default 100) and pageToken page the answer
//                                       (nextPageToken while more remain); fields selects
//                                       "nextPageToken", "kind", "incompleteSearch" and
//                                       "files(...)" with the fields files.get knows.
//   POST /drive/v3/files                files.create, metadata only (JSON body).
//   POST /upload/drive/v3/files?uploadType=multipart   files.create with content
//                                       (multipart/related: JSON metadata part, media part).
//                                       Metadata may carry the new file's "id", which must
//                                       come from files.generateIds (else 400
//                                       "fileIdNotUsable"); an id a file already has gets 409
//                                       "fileIdInUse" and stores nothing.
//   GET  /drive/v3/files/generateIds    files.generateIds: count (1-1000, default 10), space
//                                       "drive", type "files"; answers
//                                       {"kind": "drive#generatedIds", "space", "ids"}.
//   GET  /drive/v3/files/<id>           files.get of the metadata; fields is a comma-separated
//                                       list of kind, id, name, mimeType, parents, trashed,
//                                       createdTime, appProperties (absent when none), size
//                                       (decimal text), md5Checksum and sha256Checksum
//                                       (lower-case hex), the last three only for files with
//                                       content.
//   POST /upload/drive/v3/files?uploadType=resumable   a resumable files.create: JSON metadata
//                                       (its "id" checked as above), X-Upload-Content-Type and
//                                       X-Upload-Content-Length; answers 200 with the session URI
//                                       in Location. PUT to that URI sends content ("Content-Range:
//                                       bytes first-last/total", from the offset received so
//                                       far) or asks where it stands ("bytes */total", empty
//                                       body): 308 with "Range: bytes=0-N" (none before the first
//                                       byte) while bytes are missing, the file's answer once
//                                       complete; an unknown session is 404. Bytes the session
//                                       holds already are skipped; a gap is 400.
//   PATCH /upload/drive/v3/files/<id>?uploadType=media files.update of the content only.
//   PATCH /drive/v3/files/<id>          files.update of the metadata (JSON body): name, and
//                                       appProperties merged in (a null value removes a key).
// appProperties, in a create or an update, keep Drive's limits: at most 30 per file (else 400
// "badRequest") and key plus value at most 124 bytes of UTF-8 each (else 403
// "propertyLengthLimitExceeded", as Drive answers); nothing is stored then.
//   DELETE /drive/v3/files/<id>         files.delete (204).
//   POST /drive/v3/files/<id>/permissions permissions.create (JSON body with type and role).
//   GET  /drive/v3/files/<id>/permissions permissions.list: {"kind": "drive#permissionList",
//                                       "permissions": [{"kind", "id", "type", "role"}...]}.
//   DELETE /drive/v3/files/<id>/permissions/<permissionId> permissions.delete (204).
//   GET  /drive/v3/files/<id>?alt=media files.get of the content, served with the file's media
//                                       type. Without a Bearer token it needs key=api_key()
//                                       and a file that anyone with the link may read
//                                       (otherwise 404 "notFound", as Drive hides it).
// Drive endpoints need "Authorization: Bearer <access token>" with a token this server issued and
// that has neither expired nor been expired on demand; otherwise 401 with Google's JSON error
// body. A missing file is 404 "notFound"; a parent that does not exist, too. A create answers
// {"id"} when fields=id is asked, else {"kind", "id", "name", "mimeType"}.
//
// A slow network on demand (set_latency, set_upload_rate): every answer waits for the request's
// body to cross a link of the given speed, shared by all requests in arrival order, and then for
// the latency. The request takes effect when its answer goes out.
//
// Typical use:
//   FakeGoogleServer google;
//   write credentials.json with google.credentials_json();
//   DriveService drive(google.base_url());
//   drive.set_browser_opener(google.browser_opener());   // a consenting user
//   drive.authenticate();
//   google.files(), google.requests(...) to check what arrived.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

class QThread;

namespace fake_google {

// One request as the server received it.
struct RecordedRequest {
    std::string method;
    std::string path;                                        // decoded, without the query
    std::vector<std::pair<std::string, std::string>> query;  // decoded, in order
    std::map<std::string, std::string> headers;              // names in lower case
    std::string body;

    // The first value of a query item, or empty text.
    std::string query_value(const std::string& key) const;
    std::string header(const std::string& lower_case_name) const;
};

struct Permission {
    std::string type;
    std::string role;
    std::string id;  // "anyoneWithLink" for type "anyone", as Drive names it
};

struct DriveFile {
    std::string id;
    std::string name;
    std::string mime_type;
    std::vector<std::string> parents;
    std::string content;
    bool trashed = false;
    std::vector<Permission> permissions;
    // The application's private properties (appProperties).
    std::map<std::string, std::string> app_properties = {};
    std::string created_time = {};  // RFC 3339 in UTC; set by a create
};

// A fault served instead of (or before) the normal answer to matching requests.
struct Fault {
    enum class Kind {
        status,     // answer with `status` and a Google-style JSON error body (or `body`): by
                    // default Google's for the status, or the one of `reason` when given
        drop,       // close the connection without an answer
        delay,      // wait `delay`, then answer normally
        cut,        // handle the request (its effect stays), then close without an answer
        held,       // close without an answer at once; the request takes effect only when
                    // release_held() is called (a request that arrived whole and lands late,
                    // after its sender gave up or died)
        truncated,  // handle the request, send the answer's headers (the whole Content-Length)
                    // and the first half of its body, then close
        partial,    // the connection breaks halfway through the request's body: the server
                    // acts on the first half (a resumable upload keeps those bytes), no answer;
                    // a request without a body is served as usual
    };
    Kind kind = Kind::status;
    std::string method;  // empty: any method
    std::string path;    // exact path, or a prefix when it ends in '*'
    int status = 500;
    std::string body;  // overrides the default error body of Kind::status
    // Google's reason in the error body of Kind::status: "rateLimitExceeded" and
    // "userRateLimitExceeded" (domain "usageLimits", as Drive's rate limits answer with 403 or
    // 429), "backendError", ...; empty: the usual one for the status.
    std::string reason;
    // A Retry-After header on the answer of Kind::status: delay-seconds or an HTTP date.
    std::string retry_after;
    std::chrono::milliseconds delay{0};
    int count = 1;  // how many matching requests it serves; then it is gone
};

// What the fake browser saw when it visited a URL (browser_opener / visit).
struct BrowserVisit {
    int status = 0;         // of the last answer, 0 when none came
    std::string final_url;  // after redirects
    std::string body;
    std::string error;  // the network error's text, if any
};

class FakeGoogleServer {
  public:
    FakeGoogleServer();
    ~FakeGoogleServer();
    FakeGoogleServer(const FakeGoogleServer&) = delete;
    FakeGoogleServer& operator=(const FakeGoogleServer&) = delete;

    // "http://127.0.0.1:PORT": the API root for DriveService.
    std::string base_url() const;
    std::string auth_uri() const;   // base_url() + "/o/oauth2/auth"
    std::string token_uri() const;  // base_url() + "/token"
    std::string client_id() const;
    std::string client_secret() const;
    // A client-secrets file ({"installed": {...}}) for this server's client and endpoints.
    std::string credentials_json() const;

    // Tokens. Issued tokens are random; access tokens live access_token_lifetime (answered as
    // expires_in; default 3599 s) unless expired on demand.
    std::string issue_access_token();
    std::string issue_refresh_token();
    void set_access_token_lifetime(std::chrono::seconds lifetime);
    // Every access token issued so far now gets 401 (as if its hour had passed).
    void expire_access_tokens();
    // Every refresh token issued so far is refused with invalid_grant.
    void revoke_refresh_tokens();
    // A token file as DriveService writes it, for this server's client; expiry in UTC.
    std::string token_file_json(const std::optional<std::string>& access_token,
                                const std::optional<std::string>& refresh_token,
                                std::optional<std::chrono::system_clock::time_point> expiry) const;

    // The authorization endpoint's user: consents (default) or refuses (error=access_denied).
    // A state override makes the redirect carry that state instead of the one asked for.
    void set_consent(bool consent);
    void set_state_override(std::optional<std::string> state);

    // Faults on demand, served in the order added.
    void add_fault(Fault fault);
    void fail_next(const std::string& path, int status, int count = 1);
    void drop_next(const std::string& path, int count = 1);
    // The request takes effect but its answer is lost: the connection closes without one.
    void cut_next(const std::string& path, int count = 1);
    // The request takes effect and its answer breaks off halfway through the body.
    void truncate_next(const std::string& path, int count = 1);
    // The connection breaks halfway through the request's body (Fault::Kind::partial).
    void break_upload_next(const std::string& path, int count = 1);
    void delay_next(const std::string& path, std::chrono::milliseconds delay, int count = 1);
    // Drive's rate limit: `status` (403 or 429) with Google's usageLimits body for `reason`,
    // and Retry-After when retry_after is not empty.
    void rate_limit_next(const std::string& path, int status = 403,
                         const std::string& reason = "rateLimitExceeded", int count = 1,
                         const std::string& retry_after = {});
    // Requests a Kind::held fault kept back (the first of each path and method: a resend of a
    // held request is the same request) take effect now, in arrival order; returns how many.
    int release_held();
    // Forgets the faults not yet served.
    void clear_faults();

    // A slow network: every answer goes out `latency` after its request's body has crossed the
    // link (default 0: at once).
    void set_latency(std::chrono::milliseconds latency);
    // Connections are kept alive (HTTP/1.1, Content-Length on every answer) unless the client
    // asks to close; a kept-alive connection idle for `timeout` (after its last answer, or from
    // now for one that waits already) is then closed by the server (default 0: never).
    void set_idle_timeout(std::chrono::milliseconds timeout);
    // How many TCP connections the server has accepted.
    int connections() const;

    // The link's speed for request bodies in bytes per second, shared by every request in the
    // order they arrive; 0 (default): no limit. 10 Mbit/s is 1'250'000.
    void set_upload_rate(long long bytes_per_second);

    // Drive content. add_file returns the file's id (a new one when file.id is empty).
    std::string add_file(DriveFile file);
    std::vector<DriveFile> files() const;
    std::optional<DriveFile> file(const std::string& id) const;
    // Changes behind the client's back, as another Drive user or app could: replaces a
    // file's content, or deletes the file. False when there is no such file.
    bool set_file_content(const std::string& id, const std::string& content);
    bool remove_file(const std::string& id);
    // The API key a program without authorization sends as key= (any other key is refused).
    std::string api_key() const;

    // Every request received, in order; those whose path starts with path_prefix.
    std::vector<RecordedRequest> requests(const std::string& path_prefix = "") const;
    void clear_requests();

    // The fake browser: GETs url from the server's thread, following redirects (to the
    // loopback listener of the flow under test), and keeps what it saw. Returns at once.
    void visit(const std::string& url);
    // An opener for DriveService::set_browser_opener that visits the URL it is given.
    std::function<void(const std::string&)> browser_opener();
    // Waits up to `wait` for the visits started so far to finish; the last one's result.
    std::optional<BrowserVisit> last_visit(
        std::chrono::milliseconds wait = std::chrono::seconds(10)) const;
    // How many visits have finished.
    int finished_visits() const;

    struct State;  // shared with the server thread

  private:
    std::shared_ptr<State> state_;
    std::unique_ptr<QThread> thread_;
    class Worker;
    Worker* worker_ = nullptr;  // lives on thread_
};

}  // namespace fake_google
