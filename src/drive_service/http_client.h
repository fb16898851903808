// Blocking HTTP requests that work from any thread. One network thread of the process sends
// them all through one network manager, so the connection to a host stays open from one request
// to the next (HTTP keep-alive, or one HTTP/2 connection where the server offers it) whichever
// thread asks; the caller waits in a local event loop and needs no event loop of its own. A
// QCoreApplication must exist; the network thread ends with it.
#pragma once

#include <chrono>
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
};

struct HttpResponse {
    int status = 0;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;  // as received

    // The first header of that name (any case), or empty text.
    std::string header(const std::string& name) const;
};

// Sends the request and waits for the whole answer; any HTTP status is an answer. Redirects are
// not followed. timeout is the longest time without progress. Throws ConnectionError.
HttpResponse send_request(const HttpRequest& request, std::chrono::milliseconds timeout);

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
