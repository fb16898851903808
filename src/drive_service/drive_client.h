// The authorized Google Drive v3 client: sends requests under the API root with the access
// token, and renews the token itself with the refresh token when it has run out.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "drive_service/http_client.h"
#include "drive_service/wire_format.h"

namespace drive_service {

// What to do, for the second sentence of a message.
inline const std::string ADVICE_CHECK_CONNECTION =
    "Revise la conexion a internet y vuelva a intentarlo.";
inline const std::string ADVICE_INVALID_ANSWER =
    "Google Drive dio una respuesta inesperada; vuelva a intentarlo.";

// "No se pudo <action>. <advice> Detalle: <detail>." The action names what failed for the
// user ("subir el documento a Google Drive"); the detail (HTTP status, Google's reason, the
// network's cause) comes last and may be empty.
std::string failure_text(const std::string& action, const std::string& advice,
                         const std::string& detail);

// When Drive's passing refusals are sent again: rate limits (403 rateLimitExceeded or
// userRateLimitExceeded, 429) and server errors (5xx). The waits grow exponentially from
// first_wait (doubling up to longest_wait) with a random part of up to first_wait, or follow
// the answer's Retry-After; a wait that would take the waits of one call past total_wait is not
// made and the last answer's error is thrown. Other answers are never sent again.
struct RetryPolicy {
    int max_attempts = 1;  // requests per call, the first included; 1: no retry
    std::chrono::milliseconds first_wait{1000};
    std::chrono::milliseconds longest_wait{16000};
    std::chrono::milliseconds total_wait{30000};

    // Google's advice for Drive: 5 attempts, waits of 1, 2, 4, 8 s plus up to 1 s, 30 s at most.
    static RetryPolicy drive_default() {
        return {5, std::chrono::milliseconds(1000), std::chrono::milliseconds(16000),
                std::chrono::milliseconds(30000)};
    }
};

// The policy every DriveClient of the process follows from its next request on. A library user
// gets no retries until it asks for them; the program asks at start.
void set_retry_policy(const RetryPolicy& policy);
RetryPolicy retry_policy();

// A refused request about to be sent again: how long the client waits first, and which attempt
// comes next of how many the policy allows (the first request is attempt 1).
struct RetryNotice {
    std::chrono::milliseconds wait{0};
    int next_attempt = 0;
    int max_attempts = 0;
    int status = 0;  // the refused answer's HTTP status
};

// Called by every DriveClient of the process before each wait between attempts, on the thread
// that waits; an empty function (the default) is never called. For a front that tells the user
// what it waits for.
void set_retry_notice(std::function<void(const RetryNotice&)> notice);

// Called by every DriveClient of the process on the thread that waits, each time Drive has
// left a request without a byte of answer for a while and it goes again on a new connection:
// `waited` is the time since the request was first sent. An empty function (the default) is
// never called. For a front that tells the user what it waits for.
void set_silence_notice(std::function<void(std::chrono::milliseconds waited)> notice);

// Whether an answer of that status and Google reason is worth sending again.
bool is_passing_refusal(int status, const std::string& reason);

// The wait before attempt number `attempt` + 1 (attempt counts the requests made, from 1), or
// nothing when the policy says to give up: no attempt left, or the wait would take `waited`
// (the waits so far) past total_wait. retry_after is the answer's header (delay-seconds or an
// HTTP date, compared with now; empty or unreadable: the exponential wait); random is in [0, 1).
std::optional<std::chrono::milliseconds> retry_wait(const RetryPolicy& policy, int attempt,
                                                    const std::string& retry_after,
                                                    std::chrono::milliseconds waited,
                                                    std::chrono::system_clock::time_point now,
                                                    double random);

// No answer came from Google (no connection, a dropped connection, a time-out), as opposed to
// an answer that refused. what() is failure_text's message.
class DriveUnreachableError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Drive answered with an error status. what() is failure_text's message.
class DriveApiError : public std::runtime_error {
  public:
    DriveApiError(const std::string& text, int status) : std::runtime_error(text), status(status) {}

    int status;
};

class DriveClient {
  public:
    DriveClient(std::string api_root, Credentials credentials,
                std::chrono::milliseconds request_timeout);

    // Sends method to api_root + path_and_query with a Bearer token and returns the body of a 2xx
    // answer. An expired token is renewed first, and a 401 answer is retried once with a renewed
    // token. Throws AuthorizationLostError when Google refuses the renewal or a 401 remains (the
    // token file is deleted, and every later call throws it at once), DriveApiError for another
    // error status and DriveUnreachableError when no answer came; each text begins
    // "No se pudo <action>.". Blocking; works from any thread, several at once. A request that
    // is not repeatable (Drive would act on it twice) is never sent again after a silence.
    // The followed cancel flag (http_client.h) ends the waits between attempts too.
    std::string call(const std::string& action, const std::string& method,
                     const std::string& path_and_query,
                     std::vector<std::pair<std::string, std::string>> headers = {},
                     const std::string& body = {}, bool repeatable = true);

    // call for the requests of a resumable upload: 308 (Resume Incomplete) is an answer too,
    // and the whole answer comes back (its Location and Range headers).
    HttpResponse call_for_answer(const std::string& action, const std::string& method,
                                 const std::string& path_and_query,
                                 std::vector<std::pair<std::string, std::string>> headers,
                                 const std::string& body, bool repeatable);

    const Credentials& credentials() const { return credentials_; }
    void set_request_timeout(std::chrono::milliseconds timeout) { request_timeout_ = timeout; }

  private:
    HttpResponse exchange(const std::string& action, const std::string& method,
                          const std::string& path_and_query,
                          std::vector<std::pair<std::string, std::string>> headers,
                          const std::string& body, bool repeatable, bool incomplete_is_answer);
    void renew(const std::string& action);
    [[noreturn]] void lose_authorization(const std::string& action, const std::string& detail);

    std::string api_root_;
    Credentials credentials_;
    std::chrono::milliseconds request_timeout_;
    std::optional<std::string> lost_detail_;  // why Google refused the authorization
    std::mutex token_mutex_;                  // guards credentials_ and lost_detail_
};

}  // namespace drive_service
