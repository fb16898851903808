// Blocking HTTP requests that work from any thread. One network thread of the process sends
// them all through one network manager, so the connection to a host stays open from one request
// to the next (HTTP keep-alive, or one HTTP/2 connection where the server offers it) whichever
// thread asks; the caller waits in a local event loop and needs no event loop of its own. A
// QCoreApplication must exist; the network thread ends with it.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace drive_service {

// The request got no HTTP answer: no connection, a dropped connection, a time-out, a TLS
// failure. what() is Spanish text naming the host and the cause, never the request's content.
class ConnectionError : public std::runtime_error {
  public:
    ConnectionError(const std::string& host, const std::string& cause)
        : std::runtime_error("No se pudo comunicar con " + host + ": " + cause),
          detail(host + ": " + cause) {}

    std::string detail;  // "host: cause", for the end of a longer message
};

struct HttpRequest {
    std::string method = "GET";
    std::string url;  // fully percent-encoded
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // Whether the server may receive the request twice. A request whose connection went silent
    // is sent again on a new connection only when it may: the first may have taken effect.
    bool repeatable = true;
    // Called on the waiting thread before such a resend, with the time waited so far.
    std::function<void(std::chrono::milliseconds waited)> on_silence = {};
};

struct HttpResponse {
    int status = 0;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;  // as received

    // The first header of that name (any case), or empty text.
    std::string header(const std::string& name) const;
};

// Sends the request and waits for the whole answer; any HTTP status is an answer, but only with
// its whole body (a body cut short is a network error). Redirects are not followed. A request
// the server provably did not receive (a refused or closed connection before it was sent) goes
// again at once on a new connection. A connection that carries no byte for the silence limit
// is abandoned: the requests after it go on a new one, and a repeatable request is sent again
// there. timeout is the longest wait for an answer, resends included. Throws ConnectionError.
HttpResponse send_request(const HttpRequest& request, std::chrono::milliseconds timeout);

// How long a connection may carry no byte while a request waits on it (10 s by default).
inline constexpr std::chrono::milliseconds DEFAULT_SILENCE_LIMIT{10000};
void set_silence_limit(std::chrono::milliseconds limit);

// Once *flag turns true, every wait on the network ends within about a second and a half,
// with ConnectionError ("se interrumpio la espera"); requests that answer sooner go through.
// The flag may be set from a signal handler. nullptr: no flag (the default).
void follow_cancel_flag(const std::atomic<bool>* flag);
// Whether the followed flag is set.
bool network_waits_cancelled();

// Opens the connection to the URL's host (TCP, and TLS for https) in the background, so that
// the next request to it waits for no handshake; returns at once. Does nothing without a
// QCoreApplication.
void open_connection_ahead(const std::string& url);

// "N segundos" (rounded up; "1 segundo") for messages about a time limit.
std::string seconds_text(std::chrono::milliseconds duration);

// Percent-encodes every byte but the unreserved characters of RFC 3986.
std::string percent_encode(const std::string& text);

// "k1=v1&k2=v2" with every key and value percent-encoded: a URL query or a form body.
std::string encode_form(const std::vector<std::pair<std::string, std::string>>& fields);

}  // namespace drive_service
