// The texts the Drive client reads and writes: the client-secrets file, the token file, and the
// answers of Google's token endpoint and of the Drive API. Every parser takes arbitrary text and
// never crashes; the ones that return std::optional throw nothing, parse_client_secrets throws
// only std::runtime_error.
#pragma once

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "drive_service/drive_service.h"

namespace drive_service {

using Clock = std::chrono::system_clock;

// OAuth 2.0 credentials of an installed application.
struct Credentials {
    std::optional<std::string> token;  // access token
    std::optional<std::string> refresh_token;
    std::string token_uri;
    std::string client_id;
    std::string client_secret;
    std::vector<std::string> scopes;
    std::optional<Clock::time_point> expiry;  // of the access token

    // The access token's expiry time has passed.
    bool expired(Clock::time_point now = Clock::now()) const;
    // An access token is held and has not expired.
    bool valid(Clock::time_point now = Clock::now()) const;
};

// The registration of an installed (or web) application as Google Cloud Console issues it.
struct ClientSecrets {
    std::string client_id;
    std::string client_secret;
    std::string auth_uri;
    std::string token_uri;
};

// Throws std::runtime_error (Spanish, naming the missing field, never a value) when the text is
// not such a registration or an endpoint is neither https nor on the loopback interface.
ClientSecrets parse_client_secrets(const std::string& text);

// Credentials from a token file's text for the given scopes (which replace the file's); nullopt
// when the text is not JSON, lacks client_id, client_secret or the refresh_token member (which
// may be null), or holds a malformed field.
std::optional<Credentials> parse_token_file(const std::string& text,
                                            const std::vector<std::string>& scopes);
// The token file's text; parse_token_file reads it back equal.
std::string serialize_credentials(const Credentials& credentials);

// "2026-12-16T03:04:05Z", the form the token file keeps; parsing also takes fractions of a second
// and a missing zone designator (UTC either way).
std::string format_utc(Clock::time_point time);
std::optional<Clock::time_point> parse_utc(const std::string& text);

// A successful answer of the token endpoint.
struct TokenAnswer {
    std::string access_token;
    std::optional<std::string> refresh_token;
    std::optional<long long> expires_in;  // seconds
};
std::optional<TokenAnswer> parse_token_answer(const std::string& text);

// The "error" code of an OAuth error answer ("invalid_grant"), or empty text.
std::string parse_oauth_error(const std::string& text);

// The first "reason" of a Google API error answer ("notFound"), or empty text.
std::string parse_api_error_reason(const std::string& text);

struct DriveFileEntry {
    std::string id;
    std::string name;
};
// The "files" of a files.list answer; an absent list is empty; nullopt when the text is not a
// JSON object or an entry lacks a text id.
std::optional<std::vector<DriveFileEntry>> parse_files_list(const std::string& text);

// The text "id" of a files.create answer.
std::optional<std::string> parse_file_id(const std::string& text);

struct PermissionPage {
    std::vector<DrivePermission> permissions;
    std::optional<std::string> next_page_token;
};
// A permissions.list answer; an absent list is empty; nullopt when the text is not a JSON object
// or an entry lacks a text id.
std::optional<PermissionPage> parse_permission_list(const std::string& text);

// The first of the "ids" of a files.generateIds answer.
std::optional<std::string> parse_generated_id(const std::string& text);
// Every id of a files.generateIds answer; nullopt when there is none, or when one is not made of
// letters, digits, '-' and '_' as Drive's ids are (an id goes into the public link).
std::optional<std::vector<std::string>> parse_generated_ids(const std::string& text);

// A stored file's "size" (int64 as decimal text, as Drive sends it) and "md5Checksum" from a
// files.get answer; nullopt when either is missing or malformed.
struct StoredContent {
    unsigned long long size = 0;
    std::string md5_checksum;  // lower-case hex
};
std::optional<StoredContent> parse_stored_content(const std::string& text);

// Whether an OAuth endpoint may receive secrets: https anywhere, http only on the loopback.
bool is_trusted_endpoint(const std::string& url);

}  // namespace drive_service
