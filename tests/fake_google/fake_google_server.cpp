/*
 * Runs an HTTP/1.1 server on the loopback interface, in a thread of its own, that answers OAuth
 * and Drive v3 requests from memory. Bytes from a socket are gathered per connection, cut into
 * whole requests, recorded, compared with a queue of faults and then disturbed or passed to
 * handle, which routes them to the method for the endpoint. The public methods run on the caller's
 * thread and share one State with the worker under a mutex that is not recursive, so code reached
 * from handle must not lock it again. Work on sockets or timers is posted to the worker's thread
 * instead. The constructor returns once the port is known, and the destructor deletes the worker
 * on its own thread before stopping that thread.
 */
#include "fake_google_server.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QHostAddress>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPointer>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>
#include <QUrl>
#include <QUrlQuery>
#include <algorithm>
#include <deque>
#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>

namespace fake_google {

namespace {

using Json = nlohmann::ordered_json;

// The result is longer than the argument, which counts random bytes before encoding: 24 bytes give
// 32 characters, 18 give 24 and 10 give 14. The URL-safe alphabet without padding lets the text
// stand in paths and queries as it is.
std::string random_text(int bytes) {
    QByteArray data(bytes, Qt::Uninitialized);
    for (char& byte : data)
        byte = static_cast<char>(QRandomGenerator::global()->bounded(256));
    return data.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals)
        .toStdString();
}

// The parameter is unsigned char because std::tolower is undefined for negative values, which a
// plain char above 127 may have.
std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// Drive names the permission of anyone with the link "anyoneWithLink"; others get random ids.
std::string new_permission_id(const std::string& type) {
    return type == "anyone" ? "anyoneWithLink" : random_text(10);
}

// What an endpoint method returns and respond turns into bytes. An empty body also suppresses the
// Content-Type header, so answers such as 204 and 308 leave both strings empty.
struct Response {
    int status = 200;
    std::string content_type = "application/json; charset=UTF-8";
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
};

Response json_response(int status, const Json& body) {
    return {status, "application/json; charset=UTF-8", body.dump(2), {}};
}

// Google's error body for the Drive API.
Response api_error(int status, const std::string& reason, const std::string& message,
                   const std::string& location = {}, const std::string& domain = "global") {
    Json error_item = {{"message", message}, {"domain", domain}, {"reason", reason}};
    // Both location members are left out when no location is given. The value "Authorization"
    // names a header; other values, such as "fileId" or "q", are reported as parameters.
    if (!location.empty()) {
        error_item["location"] = location;
        error_item["locationType"] = location == "Authorization" ? "header" : "parameter";
    }
    Json body = {{"error", {{"code", status}, {"message", message}, {"errors", {error_item}}}}};
    return json_response(status, body);
}

// Declared ahead because fault_answer calls it and stands before its definition.
Response default_fault_body(int status);

// Drive's rate limits, as it answers them (403 or 429).
Response usage_limit_error(int status, const std::string& reason) {
    const std::string message =
        reason == "userRateLimitExceeded" ? "User Rate Limit Exceeded" : "Rate Limit Exceeded";
    return api_error(status, reason, message, {}, "usageLimits");
}

// Builds the answer of a status fault from its reason, then lets the optional fields override it.
// With status 503 and nothing else set, the result is the "backendError" body; with reason
// "userRateLimitExceeded" and status 403, it is the usage limit error.
Response fault_answer(const Fault& fault) {
    Response response;
    if (fault.reason == "rateLimitExceeded" || fault.reason == "userRateLimitExceeded") {
        response = usage_limit_error(fault.status, fault.reason);
    } else if (!fault.reason.empty()) {
        // Other reasons have no message text of their own here, so the reason serves as the
        // message too.
        response = api_error(fault.status, fault.reason, fault.reason);
    } else {
        response = default_fault_body(fault.status);
    }
    // Only the body is replaced: the status and the JSON content type chosen above stay, even when
    // the given text is not JSON.
    if (!fault.body.empty())
        response.body = fault.body;
    if (!fault.retry_after.empty())
        response.headers.emplace_back("Retry-After", fault.retry_after);
    return response;
}

// The standard answer for a fault that names a status but no reason. Statuses without a case of
// their own, such as 500 or 503, share the backend error but keep their number.
Response default_fault_body(int status) {
    switch (status) {
        case 400:
            return api_error(status, "badRequest", "Bad Request");
        case 401:
            return api_error(status, "authError", "Invalid Credentials", "Authorization");
        case 403:
            return api_error(status, "insufficientPermissions", "Insufficient Permission");
        case 404:
            return api_error(status, "notFound", "File not found.");
        case 409:
            return api_error(status, "fileIdInUse", "A file already exists with the provided ID.");
        case 429:
            return usage_limit_error(status, "rateLimitExceeded");
        default:
            return api_error(status, "backendError", "Backend Error");
    }
}

// The token endpoint reports errors in this flat form, unlike the nested "error" object that
// api_error builds for Drive.
Response oauth_error(int status, const std::string& error, const std::string& description) {
    return json_response(status, {{"error", error}, {"error_description", description}});
}

// The text goes into the page unescaped, which suits the fixed strings the callers pass; a value
// from a request would have to be escaped first.
Response html(int status, const std::string& text) {
    return {status,
            "text/html; charset=utf-8",
            "<!DOCTYPE html><html><body><p>" + text + "</p></body></html>",
            {}};
}

const char* reason_phrase(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 204:
            return "No Content";
        case 302:
            return "Found";
        // In Google's resumable upload protocol 308 means that bytes are still missing, not a
        // permanent redirect, hence the different phrase.
        case 308:
            return "Resume Incomplete";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 409:
            return "Conflict";
        case 411:
            return "Length Required";
        case 429:
            return "Too Many Requests";
        case 500:
            return "Internal Server Error";
        case 502:
            return "Bad Gateway";
        case 503:
            return "Service Unavailable";
        case 504:
            return "Gateway Timeout";
        default:
            return "Status";
    }
}

bool is_loopback_redirect(const std::string& uri) {
    const QUrl url(QString::fromStdString(uri), QUrl::StrictMode);
    const QString host = url.host();
    return url.isValid() && url.scheme() == "http" && url.port() > 0 &&
           (host == "127.0.0.1" || host == "localhost" || host == "::1");
}

// Pairs keep their order and repeated keys stay in the list. Pass true for form bodies, where a
// plus sign stands for a space, and false for the query of a request target.
std::vector<std::pair<std::string, std::string>> decode_query(const QString& encoded,
                                                              bool plus_is_space) {
    QString text = encoded;
    // Done before percent-decoding, so that an encoded plus survives: "a+b%2Bc" becomes "a b%2Bc"
    // and then "a b+c". The other order would turn both into spaces.
    if (plus_is_space)
        text.replace('+', ' ');
    std::vector<std::pair<std::string, std::string>> items;
    for (const auto& [key, value] : QUrlQuery(text).queryItems(QUrl::FullyDecoded)) {
        items.emplace_back(key.toStdString(), value.toStdString());
    }
    return items;
}

// The first pair with the key wins. An absent key and an empty value both give an empty string;
// callers that must tell them apart ask has_key.
std::string value_of(const std::vector<std::pair<std::string, std::string>>& items,
                     const std::string& key) {
    for (const auto& [name, value] : items) {
        if (name == key)
            return value;
    }
    return {};
}

bool has_key(const std::vector<std::pair<std::string, std::string>>& items,
             const std::string& key) {
    return std::any_of(items.begin(), items.end(),
                       [&](const auto& item) { return item.first == key; });
}

// Sets the fields that the convenience methods have in common; the rest keep the defaults of
// Fault, and the caller fills in what its kind needs.
Fault fault_on(Fault::Kind kind, const std::string& path, int count) {
    Fault fault;
    fault.kind = kind;
    fault.path = path;
    fault.count = count;
    return fault;
}

}  // namespace

std::string RecordedRequest::query_value(const std::string& key) const {
    return value_of(query, key);
}

// The parser stores header names in lower case, so a name passed with capitals is never found. An
// absent header gives an empty string, just as an empty one does.
std::string RecordedRequest::header(const std::string& lower_case_name) const {
    const auto found = headers.find(lower_case_name);
    return found == headers.end() ? std::string() : found->second;
}

// Everything the caller's thread and the server thread have in common. Its own methods take no
// lock: they expect the caller to hold the mutex.
struct FakeGoogleServer::State {
    mutable std::mutex mutex;
    // Signalled after visits_finished has grown; last_visit waits on it together with the mutex.
    mutable std::condition_variable visit_done;
    int port = 0;
    // The three credentials are drawn once per server and stay the same for its lifetime, so two
    // servers in one program do not accept each other's.
    std::string client_id = "fake-client-" + random_text(6) + ".apps.googleusercontent.com";
    std::string client_secret = "fake-secret-" + random_text(12);
    std::string api_key = "AIzaSy-fake-" + random_text(20);
    std::map<std::string, bool> access_tokens;   // token -> still accepted
    std::map<std::string, bool> refresh_tokens;  // token -> still accepted
    // What authorize was told when it issued a code, kept for token to compare with the exchange.
    // An exchanged code stays in the map with used set, so a second attempt is refused.
    struct Code {
        std::string redirect_uri;
        std::string challenge;
        std::string scope;
        bool used = false;
    };
    std::map<std::string, Code> codes;
    // Only reported to clients as expires_in. The passing of time does not make a token invalid
    // here; expire_access_tokens does.
    long long lifetime = 3599;
    bool consent = true;
    // Without a value authorize echoes the state it was sent; with one, even an empty one, it
    // sends that instead.
    std::optional<std::string> state_override;
    // Searched from the front for each recorded request; the first match is used and loses one
    // from its count.
    std::deque<Fault> faults;
    std::chrono::milliseconds latency{0};
    std::chrono::milliseconds idle_timeout{0};           // 0: kept-alive connections stay open
    int connections = 0;                                 // TCP connections accepted
    long long upload_rate = 0;                           // bytes per second, 0: no limit
    // Starts at the clock's epoch, which network_delay_locked treats as a free link because it
    // takes the later of this and the present.
    std::chrono::steady_clock::time_point link_free_at;  // when the link's last body is through
    // In order of creation, which is also the order of listings. Pointers from find_file point
    // into this vector and become invalid when a file is added or erased, so they must not outlive
    // the lock.
    std::vector<DriveFile> files;
    std::set<std::string> generated_ids;  // handed out by files.generateIds, not yet used
    // The offset counts the files that match the later request's own filters, not positions in the
    // files vector. Tokens are not used up by a request, so the same page can be fetched again.
    std::map<std::string, std::size_t> page_tokens;  // files.list's nextPageToken -> offset
    // Filled on arrival, before a delay or a fault takes effect, so requests that were dropped or
    // answered with an error are listed too.
    std::vector<RecordedRequest> requests;
    std::vector<RecordedRequest> held;  // Kind::held requests not yet in effect
    // Resumable uploads by upload_id: the initiating request, the bytes received so far, the
    // announced length (-1: not announced), and the file once complete.
    struct UploadSession {
        RecordedRequest initiation;
        std::string received;
        long long total = -1;
        std::string file_id;
    };
    std::map<std::string, UploadSession> upload_sessions;
    // Grows on the caller's thread when a visit is asked for, while visits_finished grows on the
    // server thread when it ends. The two being equal means no visit is outstanding.
    int visits_started = 0;
    int visits_finished = 0;
    BrowserVisit last_visit;

    std::string new_access_token() {
        std::string token = "ya29.fake-" + random_text(24);
        access_tokens[token] = true;
        return token;
    }
    std::string new_refresh_token() {
        std::string token = "1//fake-" + random_text(24);
        refresh_tokens[token] = true;
        return token;
    }
    // Gives the first file with the id, or null. The pointer leads to the stored file, so changes
    // made through it take effect at once.
    DriveFile* find_file(const std::string& id) {
        for (DriveFile& file : files) {
            if (file.id == id)
                return &file;
        }
        return nullptr;
    }
};

// The server's side: lives on the server thread; the state is shared under its mutex.
class FakeGoogleServer::Worker : public QObject {
  public:
    // Runs on the thread that creates the server; only start and later calls run on the worker's
    // own thread.
    explicit Worker(std::shared_ptr<State> state) : state_(std::move(state)) {}

    // Must run on the server thread, after moveToThread: the listening socket's notifier and the
    // sockets and timers made for connections belong to the thread that creates them.
    void start() {
        // Port 0 lets the system choose a free port, so several servers can run side by side. The
        // number chosen is published in the state below.
        if (!server_.listen(QHostAddress::LocalHost, 0)) {
            throw std::runtime_error("fake Google server: cannot listen on 127.0.0.1");
        }
        {
            std::lock_guard lock(state_->mutex);
            state_->port = server_.serverPort();
        }
        connect(&server_, &QTcpServer::newConnection, this, [this] {
            // One signal may stand for several waiting connections, so the queue is emptied each
            // time.
            while (QTcpSocket* socket = server_.nextPendingConnection()) {
                std::chrono::milliseconds idle_timeout{0};
                {
                    std::lock_guard lock(state_->mutex);
                    ++state_->connections;
                    idle_timeout = state_->idle_timeout;
                }
                // The readyRead handler below holds the only lasting reference, and connections_
                // holds a weak one. The object therefore goes when the socket and its signal
                // connections go, and not earlier.
                auto connection = std::make_shared<Connection>();
                // Kept-alive connections that wait too long for their next request are closed,
                // as Google's front ends do; the client must open a new one.
                connection->idle = new QTimer(socket);
                connection->idle->setSingleShot(true);
                connect(connection->idle, &QTimer::timeout, socket,
                        [socket] { socket->disconnectFromHost(); });
                // A client that connects and sends nothing is subject to the time-out as well, not
                // only one that waits between two requests.
                if (idle_timeout.count() > 0)
                    connection->idle->start(idle_timeout);
                connections_.emplace_back(socket, connection);
                connect(socket, &QTcpSocket::readyRead, this,
                        [this, socket, connection] { on_ready_read(socket, *connection); });
                // Deletion is put off to the event loop because the signal is emitted from inside
                // the socket's own code.
                connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            }
        });
    }

    // Arms the idle time-out of the connections that wait for their next request.
    void apply_idle_timeout(std::chrono::milliseconds timeout) {
        // Entries of sockets that have gone are cleared away here, not when they disconnect, so
        // the other code has to expect null pointers in the list.
        std::erase_if(connections_, [](const auto& entry) { return entry.first.isNull(); });
        for (const auto& [socket, weak] : connections_) {
            const std::shared_ptr<Connection> connection = weak.lock();
            // A connection with an answer under way is left alone: its answer handler reads the
            // new value from the state and arms the timer when it is done.
            if (!connection || connection->answering)
                continue;
            if (timeout.count() > 0)
                connection->idle->start(timeout);
            else
                connection->idle->stop();
        }
    }

    // Plays the browser: the redirect that authorize sends is followed to the client's own
    // loopback listener. The request has to be asynchronous, since the server that must answer it
    // lives on this same thread and a blocking wait would stall it.
    void visit(const QString& url) {
        QNetworkRequest request{QUrl::fromEncoded(url.toUtf8())};
        request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                             QNetworkRequest::NoLessSafeRedirectPolicy);
        // A listener that accepts the connection but never answers ends the visit after 30 seconds
        // without a transfer. The finished signal still comes, so the visit is counted and waiters
        // are released.
        request.setTransferTimeout(30000);
        QNetworkReply* reply = browser_.get(request);
        connect(reply, &QNetworkReply::finished, this, [this, reply] {
            BrowserVisit visit;
            const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
            // 0 marks a visit that got no HTTP answer at all, for example because the connection
            // was refused.
            visit.status = status.isValid() ? status.toInt() : 0;
            // After redirects this is the last address reached, not the one the visit began with.
            visit.final_url = reply->url().toString(QUrl::FullyEncoded).toStdString();
            visit.body = reply->readAll().toStdString();
            // Qt also reports HTTP statuses of 400 and above as errors, so the error text can be
            // set along with a status and a body.
            if (reply->error() != QNetworkReply::NoError) {
                visit.error = reply->errorString().toStdString();
            }
            reply->deleteLater();
            {
                std::lock_guard lock(state_->mutex);
                // The result and the counter change under one lock, so whoever sees the new count
                // also sees the visit that belongs to it.
                state_->last_visit = visit;
                ++state_->visits_finished;
            }
            state_->visit_done.notify_all();
        });
    }

  private:
    // One client connection: the bytes not yet handled, and whether an answer is under way
    // (HTTP/1.1 answers go out in the order of their requests).
    struct Connection {
        // May hold part of a request, or one request and the beginning of the next. handle_next
        // removes a request only once it is whole.
        QByteArray buffer;
        // While this is true, arriving bytes are only stored. It is what keeps a later request
        // from overtaking a delayed one.
        bool answering = false;
        QTimer* idle = nullptr;  // owned by the socket
    };
    // Every connection accepted; the socket's pointer is null once it has gone.
    std::vector<std::pair<QPointer<QTcpSocket>, std::weak_ptr<Connection>>> connections_;

    // Runs for each portion of bytes that arrives, whatever its boundaries. During an answer the
    // bytes wait in the buffer, and the answer handler calls handle_next for them afterwards.
    void on_ready_read(QTcpSocket* socket, Connection& connection) {
        connection.buffer += socket->readAll();
        // Any byte ends the idle wait. The timer starts again after the next answer, so a request
        // that arrives slowly is not cut off by it.
        connection.idle->stop();
        if (!connection.answering)
            handle_next(socket, connection);
    }

    // Handles the first whole request of the connection's buffer, if there is one.
    void handle_next(QTcpSocket* socket, Connection& connection) {
        QByteArray& buffer = connection.buffer;
        // Until the blank line after the headers has come the buffer is left as it is, and the
        // next arrival starts the search again.
        const qsizetype header_end = buffer.indexOf("\r\n\r\n");
        if (header_end < 0)
            return;

        RecordedRequest request;
        // Lines are split at the line feed alone; trimming each one afterwards removes the
        // carriage return.
        const QList<QByteArray> lines = buffer.left(header_end).split('\n');
        const QList<QByteArray> request_line = lines.value(0).trimmed().split(' ');
        request.method = request_line.value(0).toStdString();
        // The request line carries only a path and a query, so a scheme and a host are put in
        // front to make it a URL that QUrl can take apart. They are not used afterwards.
        const QUrl target = QUrl::fromEncoded("http://127.0.0.1" + request_line.value(1));
        request.path = target.path(QUrl::FullyDecoded).toStdString();
        // The query is handed over still encoded, so that decode_query separates the pairs before
        // it decodes them. Decoded first, a value containing "%26" would be split at the
        // ampersand.
        request.query = decode_query(target.query(QUrl::FullyEncoded), false);
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const QByteArray line = lines[i].trimmed();
            const qsizetype colon = line.indexOf(':');
            // Lines without a colon or with nothing before it are ignored.
            if (colon <= 0)
                continue;
            // When a header is repeated, the last value replaces the earlier ones.
            request.headers[lower(line.left(colon).trimmed().toStdString())] =
                line.mid(colon + 1).trimmed().toStdString();
        }
        // Chunked bodies are not read: without a Content-Length the end of the request is not
        // known here. The connection is closed, and the request is neither recorded nor counted
        // against a fault.
        if (lower(request.header("transfer-encoding")) == "chunked") {
            buffer.clear();
            respond(socket, html(411, "Length Required"), true);
            return;
        }
        // Without the header the text is empty and converts to 0, which means a request with no
        // body.
        const qsizetype length =
            QByteArray::fromStdString(request.header("content-length")).toLongLong();
        // The 4 is the length of the blank-line marker. With headers ending at 200 and a body of
        // 50 bytes, the request is whole at 254. Until then nothing has been recorded, and the
        // headers are parsed afresh on the next arrival.
        if (buffer.size() < header_end + 4 + length)
            return;
        request.body = buffer.mid(header_end + 4, length).toStdString();
        // What remains belongs to the next request on the same connection, if the client sent one
        // without waiting.
        buffer.remove(0, header_end + 4 + length);
        // HTTP/1.1 keeps the connection unless the client asks to close it; HTTP/1.0 closes
        // unless it asks to keep it.
        const std::string connection_header = lower(request.header("connection"));
        // With no Connection header, an HTTP/1.0 request closes the connection after its answer
        // and an HTTP/1.1 request keeps it.
        const bool close_after = request_line.value(2).trimmed() == "HTTP/1.0"
                                     ? connection_header != "keep-alive"
                                     : connection_header == "close";
        // Set before any delay starts, so that a request arriving meanwhile waits for its turn.
        connection.answering = true;

        const qsizetype request_bytes = header_end + 4 + length;
        std::optional<Fault> fault;
        std::chrono::milliseconds network_delay{0};
        {
            // The lock covers the bookkeeping only. It has to be released before the answer runs,
            // because handle takes it again.
            std::lock_guard lock(state_->mutex);
            network_delay = network_delay_locked(request_bytes);
            state_->requests.push_back(request);
            for (auto it = state_->faults.begin(); it != state_->faults.end(); ++it) {
                if (!matches(*it, request))
                    continue;
                // Copied, because the entry may be erased on the next line and the answer may run
                // much later.
                fault = *it;
                // A count of 2 serves two matching requests and is then removed. A count of 0 or
                // less still acts once, as it is tested only after the match.
                if (--it->count <= 0)
                    state_->faults.erase(it);
                // One request uses at most one fault, and after an erase the iterator may no
                // longer be advanced.
                break;
            }
        }
        // A delay only postpones: the request is handled and answered normally afterwards.
        if (fault && fault->kind == Fault::Kind::delay)
            network_delay += fault->delay;
        // May run after a timer, when the socket has gone. The request and fault are therefore
        // copies, the socket is a guarded pointer, and the connection, which is a reference, is
        // touched only after the socket has been found alive.
        const auto answer = [this, socket = QPointer(socket), &connection, request, fault,
                             close_after] {
            // The client sees a broken connection, and the request has changed nothing yet; it
            // does so when release_held passes it to handle.
            if (fault && fault->kind == Fault::Kind::held) {
                {
                    std::lock_guard lock(state_->mutex);
                    state_->held.push_back(request);
                }
                if (socket)
                    socket->abort();
                return;
            }
            // The request is lost on its way: it stays in the record, but handle never sees it.
            if (fault && fault->kind == Fault::Kind::drop) {
                if (socket)
                    socket->abort();
                return;
            }
            // The server acts on the first half of the body, and the client gets no answer. A
            // request without a body cannot be halved and goes on to normal handling.
            if (fault && fault->kind == Fault::Kind::partial && !request.body.empty()) {
                handle(first_half(request));
                if (socket)
                    socket->abort();
                return;
            }
            // A request that arrived whole takes effect even when its sender has gone meanwhile
            // (a program killed while waiting for the answer), as on Google's side.
            const Response response = fault && fault->kind == Fault::Kind::status
                                          ? fault_answer(*fault)
                                          : handle(request);
            // Checked after handle has run, not before, so that a vanished sender does not undo
            // the request.
            if (!socket)
                return;
            // The opposite of a drop: the request has taken effect, but the client cannot know it.
            // This is the case in which a client's repeat must not create a second file.
            if (fault && fault->kind == Fault::Kind::cut) {
                socket->abort();
                return;
            }
            // The request takes effect and the answer breaks off halfway. The connection counts as
            // answering from here on, since it is being closed.
            if (fault && fault->kind == Fault::Kind::truncated) {
                respond(socket, response, true, true);
                return;
            }
            // Written before answering is reset, so that this answer is in the socket ahead of the
            // next one.
            respond(socket, response, close_after);
            // The connection object lives as long as the socket, which is still here.
            connection.answering = false;
            if (close_after)
                return;
            std::chrono::milliseconds idle_timeout{0};
            {
                std::lock_guard lock(state_->mutex);
                idle_timeout = state_->idle_timeout;
            }
            if (idle_timeout.count() > 0)
                connection.idle->start(idle_timeout);
            // Bytes that came during the answer have already had their readyRead signal and would
            // not cause another, so a request waiting in the buffer has to be started from here.
            if (!connection.buffer.isEmpty())
                handle_next(socket, connection);
        };
        // Without a delay the answer is made at once, without going through the event loop. The
        // precise timer avoids the tolerance that Qt's default timers have.
        if (network_delay.count() > 0) {
            QTimer::singleShot(network_delay, Qt::PreciseTimer, this, answer);
        } else {
            answer();
        }
    }

    // How long the answer to a request of `bytes` waits: its turn on the link, its crossing at
    // the upload rate, then the latency. Books the link; the state's mutex is held.
    std::chrono::milliseconds network_delay_locked(qsizetype bytes) {
        using namespace std::chrono;
        // Example: at 500 bytes per second a request of 1000 bytes takes 2 seconds to cross. A
        // second one of the same size arriving at the same moment starts when the first is through
        // and waits 4 seconds, even on another connection, because the link is shared.
        const steady_clock::time_point now = steady_clock::now();
        steady_clock::time_point through = now;
        if (state_->upload_rate > 0) {
            const auto crossing = duration_cast<steady_clock::duration>(
                duration<double>(double(bytes) / double(state_->upload_rate)));
            // A link that became free in the past counts as free now; idle time is not saved up
            // for later requests.
            through = std::max(now, state_->link_free_at) + crossing;
            state_->link_free_at = through;
        }
        // Rounded up, so that an answer is never sooner than the rate allows. The latency is added
        // after the booking and so does not occupy the link.
        return ceil<milliseconds>(through - now) + state_->latency;
    }

    static bool matches(const Fault& fault, const RecordedRequest& request) {
        if (!fault.method.empty() && fault.method != request.method)
            return false;
        if (!fault.path.empty() && fault.path.back() == '*') {
            return request.path.rfind(fault.path.substr(0, fault.path.size() - 1), 0) == 0;
        }
        return fault.path == request.path;
    }

    // Sends the answer in one write. With half_body the headers announce the full length but only
    // half the bytes follow, so the client can tell that the body is incomplete; for this,
    // close_after must be true as well.
    void respond(QTcpSocket* socket, const Response& response, bool close_after,
                 bool half_body = false) {
        QByteArray data = "HTTP/1.1 " + QByteArray::number(response.status) + " " +
                          reason_phrase(response.status) + "\r\n";
        if (!response.body.empty()) {
            data += "Content-Type: " + QByteArray::fromStdString(response.content_type) + "\r\n";
        }
        for (const auto& [name, value] : response.headers) {
            data += QByteArray::fromStdString(name + ": " + value + "\r\n");
        }
        // The length is sent even when it is 0, because on a connection that stays open it is how
        // the client finds the end of the answer. A truncated answer does not announce that the
        // connection will close.
        data += "Content-Length: " + QByteArray::number(qsizetype(response.body.size())) + "\r\n" +
                (close_after && !half_body ? "Connection: close\r\n" : "") + "\r\n" +
                QByteArray::fromStdString(
                    half_body ? response.body.substr(0, response.body.size() / 2) : response.body);
        socket->write(data);
        // Closing waits until the bytes just written have been sent, unlike the abort used for the
        // broken connections.
        if (close_after)
            socket->disconnectFromHost();
    }

  public:
    // The held requests take effect; see release_held.
    int release_held() {
        std::vector<RecordedRequest> held;
        {
            std::lock_guard lock(state_->mutex);
            // The list is taken out under the lock and worked through without it, because handle
            // locks for itself.
            held.swap(state_->held);
        }
        std::set<std::string> seen;
        int released = 0;
        for (const RecordedRequest& request : held) {
            // Repeats of a request a client sent again take effect once, and the first one counts.
            // Only method and path are compared, not the query or the body.
            if (!seen.insert(request.method + " " + request.path).second)
                continue;
            // The answer is discarded: the connection was aborted when the request was held.
            handle(request);
            ++released;
        }
        return released;
    }

  private:
    Response handle(const RecordedRequest& request) {
        // Held until the answer is built, so each request takes effect as a whole and the endpoint
        // methods can keep pointers into the state. None of them may lock again.
        std::lock_guard lock(state_->mutex);
        const std::string& path = request.path;
        if (path == "/o/oauth2/auth" && request.method == "GET")
            return authorize(request);
        if (path == "/token" && request.method == "POST")
            return token(request);

        const bool drive =
            path.rfind("/drive/v3/", 0) == 0 || path.rfind("/upload/drive/v3/", 0) == 0;
        if (!drive)
            return api_error(404, "notFound", "Not Found");
        // The key is considered only when there is no accepted token; with one, the request takes
        // the normal way and reaches files that are not public too.
        if (!authorized(request) && is_download(request) && !request.query_value("key").empty())
            return public_download(request);
        if (!authorized(request)) {
            Response response = api_error(401, "authError", "Invalid Credentials", "Authorization");
            response.headers.emplace_back(
                "WWW-Authenticate",
                "Bearer realm=\"https://accounts.google.com/\", error=\"invalid_token\"");
            return response;
        }

        // Captures the upload prefix, the file id and the permissions suffix; the first and last
        // are empty when absent. One pattern thus serves metadata, content and permission requests
        // for a single file.
        static const QRegularExpression file_path(
            "^/(upload/)?drive/v3/files/([^/]+)(/permissions)?$");
        if (path == "/drive/v3/files" && request.method == "GET")
            return list_files(request);
        if (path == "/drive/v3/files" && request.method == "POST") {
            // Parsing without exceptions gives a discarded value for malformed text. That is not
            // an object, so create_file answers it with a parse error.
            return create_file(request, Json::parse(request.body, nullptr, false), {});
        }
        if (path == "/upload/drive/v3/files" && request.method == "POST")
            return upload(request);
        if (path == "/upload/drive/v3/files" && request.method == "PUT")
            return resume_upload(request);
        static const QRegularExpression permission_path(
            "^/drive/v3/files/([^/]+)/permissions/([^/]+)$");
        if (const auto m = permission_path.match(QString::fromStdString(path)); m.hasMatch()) {
            if (request.method != "DELETE")
                return api_error(405, "methodNotAllowed", "Method Not Allowed");
            return delete_permission(m.captured(1).toStdString(), m.captured(2).toStdString());
        }
        // Has to come before the file pattern, which would take "generateIds" for the id of a file
        // and answer 404.
        if (path == "/drive/v3/files/generateIds" && request.method == "GET")
            return generate_ids(request);
        const QRegularExpressionMatch match = file_path.match(QString::fromStdString(path));
        if (!match.hasMatch())
            return api_error(404, "notFound", "Not Found");
        const bool upload_path = !match.captured(1).isEmpty();
        const std::string id = match.captured(2).toStdString();
        const bool permissions = !match.captured(3).isEmpty();
        // Looked up once for all the methods below, so an unknown id gives 404 before the method
        // is considered.
        DriveFile* file = state_->find_file(id);
        if (file == nullptr) {
            return api_error(404, "notFound", "File not found: " + id + ".", "fileId");
        }
        if (permissions && !upload_path && request.method == "POST") {
            return add_permission(*file, request);
        }
        if (permissions && !upload_path && request.method == "GET")
            return list_permissions(*file);
        if (is_download(request))
            return content(*file);
        // Replaces content and media type together; the name, properties and permissions of the
        // file stay.
        if (!permissions && upload_path && request.method == "PATCH") {
            if (request.query_value("uploadType") != "media") {
                return api_error(400, "badRequest", "Invalid uploadType.", "uploadType");
            }
            file->content = request.body;
            file->mime_type = request.header("content-type");
            return json_response(200, file_answer(*file, request));
        }
        if (!permissions && !upload_path && request.method == "GET" &&
            request.query_value("alt") != "media") {
            return file_metadata(*file, request);
        }
        if (!permissions && !upload_path && request.method == "PATCH")
            return update_metadata(*file, request);
        if (!permissions && !upload_path && request.method == "DELETE") {
            // The pointer leads into the vector, so its distance from the beginning is the index
            // to erase. The pointer is invalid afterwards.
            state_->files.erase(state_->files.begin() + (file - state_->files.data()));
            return {204, "", "", {}};
        }
        // Reached when the file exists but the path and method do not go together.
        return api_error(405, "methodNotAllowed", "Method Not Allowed");
    }

    // A token has to be known and still accepted; an expired one stays in the map with false and
    // is treated like an unknown one. The scheme is compared with its capital letter and one
    // space, 7 characters in all.
    bool authorized(const RecordedRequest& request) const {
        const std::string header = request.header("authorization");
        if (header.rfind("Bearer ", 0) != 0)
            return false;
        const auto found = state_->access_tokens.find(header.substr(7));
        return found != state_->access_tokens.end() && found->second;
    }

    // Stands for the consent page, answering at once as the consent setting says. Errors in the
    // client or the redirect address are shown as a page, not sent to the address, since that
    // address has not been accepted.
    Response authorize(const RecordedRequest& request) {
        const std::string redirect_uri = request.query_value("redirect_uri");
        if (request.query_value("client_id") != state_->client_id) {
            return html(401, "Error 401: invalid_client");
        }
        if (!is_loopback_redirect(redirect_uri)) {
            return html(400, "Error 400: redirect_uri_mismatch");
        }
        if (request.query_value("response_type") != "code" ||
            request.query_value("scope").empty() ||
            request.query_value("code_challenge_method") != "S256" ||
            request.query_value("code_challenge").empty()) {
            return html(400, "Error 400: invalid_request");
        }
        const std::string state = state_->state_override.value_or(request.query_value("state"));
        std::vector<std::pair<std::string, std::string>> answer;
        if (state_->consent) {
            const std::string code = "4/fake-" + random_text(18);
            // The stored values are what the exchange must prove later: the same redirect address,
            // and a verifier whose hash is this challenge.
            state_->codes[code] = {redirect_uri, request.query_value("code_challenge"),
                                   request.query_value("scope")};
            answer = {{"state", state}, {"code", code}, {"scope", request.query_value("scope")}};
        } else {
            // A refusal is an ordinary redirect as well, so the client learns of it at its own
            // listener, with the state included.
            answer = {{"error", "access_denied"}, {"state", state}};
        }
        std::string location =
            redirect_uri + (redirect_uri.find('?') == std::string::npos ? "?" : "&");
        for (std::size_t i = 0; i < answer.size(); ++i) {
            // The values are encoded because they contain reserved characters; the slash in a code
            // beginning "4/" becomes "%2F".
            location +=
                (i == 0 ? "" : "&") + answer[i].first + "=" +
                QByteArray::fromStdString(answer[i].second).toPercentEncoding().toStdString();
        }
        Response response{302, "text/html; charset=utf-8", "", {}};
        response.headers.emplace_back("Location", location);
        return response;
    }

    // Exchanges an authorization code or a refresh token for an access token. The client's id and
    // secret are checked before the grant, so a wrong secret does not use up a code.
    Response token(const RecordedRequest& request) {
        const auto form = decode_query(QString::fromStdString(request.body), true);
        if (value_of(form, "client_id") != state_->client_id ||
            value_of(form, "client_secret") != state_->client_secret) {
            return oauth_error(401, "invalid_client", "The OAuth client was not found.");
        }
        const std::string grant_type = value_of(form, "grant_type");
        Json answer;
        if (grant_type == "authorization_code") {
            const auto found = state_->codes.find(value_of(form, "code"));
            if (found == state_->codes.end() || found->second.used) {
                return oauth_error(400, "invalid_grant", "Malformed auth code.");
            }
            // Marked before the remaining checks: a wrong redirect address or verifier costs the
            // client its code, and it has to start the authorization again.
            found->second.used = true;
            if (value_of(form, "redirect_uri") != found->second.redirect_uri) {
                return oauth_error(400, "redirect_uri_mismatch", "Bad Request");
            }
            // The S256 method of PKCE: the SHA-256 of the verifier in URL-safe Base64 without
            // padding, always 43 characters, must equal the challenge that authorize stored.
            const QByteArray challenge =
                QCryptographicHash::hash(QByteArray::fromStdString(value_of(form, "code_verifier")),
                                         QCryptographicHash::Sha256)
                    .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
            if (!has_key(form, "code_verifier") ||
                challenge.toStdString() != found->second.challenge) {
                return oauth_error(400, "invalid_grant", "Invalid code verifier.");
            }
            answer = {{"access_token", state_->new_access_token()},
                      {"expires_in", state_->lifetime},
                      {"refresh_token", state_->new_refresh_token()},
                      {"scope", found->second.scope},
                      {"token_type", "Bearer"}};
        } else if (grant_type == "refresh_token") {
            const auto found = state_->refresh_tokens.find(value_of(form, "refresh_token"));
            if (found == state_->refresh_tokens.end() || !found->second) {
                return oauth_error(400, "invalid_grant", "Token has been expired or revoked.");
            }
            // No refresh token is included, so the client has to keep the one it has. The old
            // access tokens stay accepted beside the new one.
            answer = {{"access_token", state_->new_access_token()},
                      {"expires_in", state_->lifetime},
                      {"scope", "https://www.googleapis.com/auth/drive.file"},
                      {"token_type", "Bearer"}};
        } else {
            return oauth_error(400, "unsupported_grant_type", "Invalid grant_type: " + grant_type);
        }
        return json_response(200, answer);
    }

    // The terms of q joined by "and" outside quotes and braces.
    static std::vector<std::string> query_terms(const std::string& q) {
        // Example: "trashed = false and name = 'a and b'" gives the two terms "trashed = false"
        // and "name = 'a and b'", since the second "and" is inside quotes.
        std::vector<std::string> terms;
        std::string term;
        bool quoted = false;
        int depth = 0;
        for (std::size_t i = 0; i < q.size(); ++i) {
            const char c = q[i];
            // The backslash and its character are copied together, so that an escaped quote does
            // not end the literal. They stay escaped; unquoted resolves them later.
            if (quoted && c == '\\' && i + 1 < q.size()) {
                term += c;
                term += q[++i];
                continue;
            }
            if (c == '\'')
                quoted = !quoted;
            // Braces matter because an appProperties term contains an "and" of its own between key
            // and value.
            if (!quoted && c == '{')
                ++depth;
            if (!quoted && c == '}')
                --depth;
            if (!quoted && depth == 0 && q.compare(i, 5, " and ") == 0) {
                terms.push_back(term);
                term.clear();
                // Four here and one from the loop skip the five characters of the separator.
                i += 4;
                continue;
            }
            term += c;
        }
        // The last term has no separator after it. It is added even when empty, so a query ending
        // in " and " yields a term that no pattern accepts and is refused.
        terms.push_back(term);
        return terms;
    }

    // The text of a quoted string literal of q: \' and \\ are escapes.
    static std::string unquoted(const QString& literal) {
        std::string text;
        const std::string raw = literal.toStdString();
        for (std::size_t i = 0; i < raw.size(); ++i) {
            // Steps over the backslash and takes the next character literally, so "it\'s" becomes
            // "it's". A backslash at the very end is kept.
            if (raw[i] == '\\' && i + 1 < raw.size())
                ++i;
            text += raw[i];
        }
        return text;
    }

    Response list_files(const RecordedRequest& request) {
        // The literal is a run of ordinary characters or backslash pairs, so it ends at the first
        // quote that is not escaped. Anchors at both ends keep a term with anything left over from
        // matching.
        static const QRegularExpression text_term(
            R"(^\s*(name|mimeType)\s*=\s*'((?:[^'\\]|\\.)*)'\s*$)");
        static const QRegularExpression trashed_term(R"(^\s*trashed\s*=\s*(true|false)\s*$)");
        static const QRegularExpression parent_term(
            R"(^\s*'((?:[^'\\]|\\.)*)'\s+in\s+parents\s*$)");
        static const QRegularExpression property_term(
            R"(^\s*appProperties\s+has\s*\{\s*key\s*=\s*'((?:[^'\\]|\\.)*)'\s+and\s+value\s*=\s*'((?:[^'\\]|\\.)*)'\s*\}\s*$)");
        // One predicate per term; a file is listed when all of them hold. They capture their
        // values by copy because the matched strings are gone by the time they are called.
        std::vector<std::function<bool(const DriveFile&)>> filters;
        const std::string q = request.query_value("q");
        // With no query or a blank one there are no filters, so every file matches, trashed ones
        // included.
        if (!QString::fromStdString(q).trimmed().isEmpty()) {
            for (const std::string& term_text : query_terms(q)) {
                const QString term = QString::fromStdString(term_text);
                if (auto m = text_term.match(term); m.hasMatch()) {
                    const std::string value = unquoted(m.captured(2));
                    if (m.captured(1) == "name") {
                        filters.push_back([value](const DriveFile& f) { return f.name == value; });
                    } else {
                        filters.push_back(
                            [value](const DriveFile& f) { return f.mime_type == value; });
                    }
                } else if (auto t = trashed_term.match(term); t.hasMatch()) {
                    const bool trashed = t.captured(1) == "true";
                    filters.push_back(
                        [trashed](const DriveFile& f) { return f.trashed == trashed; });
                } else if (auto p = parent_term.match(term); p.hasMatch()) {
                    const std::string parent = unquoted(p.captured(1));
                    filters.push_back([parent](const DriveFile& f) {
                        // Only direct parents count; files in folders further down are not found.
                        return std::find(f.parents.begin(), f.parents.end(), parent) !=
                               f.parents.end();
                    });
                } else if (auto a = property_term.match(term); a.hasMatch()) {
                    const std::string key = unquoted(a.captured(1));
                    const std::string value = unquoted(a.captured(2));
                    filters.push_back([key, value](const DriveFile& f) {
                        const auto found = f.app_properties.find(key);
                        return found != f.app_properties.end() && found->second == value;
                    });
                } else {
                    // A term outside the supported forms is an error, never ignored, so a client
                    // cannot mistake an unfiltered list for a filtered one.
                    return api_error(400, "invalid", "Invalid Value", "q");
                }
            }
        }

        std::size_t page_size = 100;
        if (has_key(request.query, "pageSize")) {
            bool number = false;
            const int asked =
                QString::fromStdString(request.query_value("pageSize")).toInt(&number);
            // A page size that is not a number or lies outside 1 to 1000 is refused, not adjusted
            // to the nearest limit.
            if (!number || asked < 1 || asked > 1000)
                return api_error(400, "invalid", "Invalid Value", "pageSize");
            page_size = static_cast<std::size_t>(asked);
        }
        std::size_t offset = 0;
        if (has_key(request.query, "pageToken")) {
            const auto token = state_->page_tokens.find(request.query_value("pageToken"));
            if (token == state_->page_tokens.end())
                return api_error(400, "invalid", "Invalid Value", "pageToken");
            offset = token->second;
        }

        // The top-level fields and the fields of each file; nothing asked: Google's defaults.
        std::vector<std::string> top_fields = {"kind", "incompleteSearch", "files"};
        std::vector<std::string> file_fields = {"kind", "id", "name", "mimeType"};
        if (has_key(request.query, "fields")) {
            top_fields.clear();
            const std::string fields = request.query_value("fields");
            std::string item;
            int depth = 0;
            std::vector<std::string> items;
            // The added comma closes the last item. "nextPageToken, files(id,name)" gives
            // "nextPageToken" and "files(id,name)", because a comma inside parentheses does not
            // separate.
            for (const char c : fields + ",") {
                if (c == '(')
                    ++depth;
                if (c == ')')
                    --depth;
                if (c == ',' && depth == 0) {
                    items.push_back(QString::fromStdString(item).trimmed().toStdString());
                    item.clear();
                    continue;
                }
                item += c;
            }
            for (const std::string& field : items) {
                const auto open = field.find('(');
                const std::string name = field.substr(0, open);
                // For "files(id,name)" the parenthesis is at 5 and the length is 14, so the 7
                // characters from 6 on, "id,name", replace the default fields. A plain "files"
                // keeps the defaults.
                if (name == "files" && open != std::string::npos && field.back() == ')') {
                    file_fields.clear();
                    for (const QString& sub :
                         QString::fromStdString(field.substr(open + 1, field.size() - open - 2))
                             .split(','))
                        file_fields.push_back(sub.trimmed().toStdString());
                } else if (name != "files" && name != "kind" && name != "nextPageToken" &&
                           name != "incompleteSearch") {
                    return api_error(400, "invalidParameter", "Invalid field selection " + field,
                                     "fields");
                }
                top_fields.push_back(name);
            }
        }

        // An unknown field is refused even when no file would show it.
        Json probe = Json::object();
        // An empty name is unknown too, so "files()" is refused.
        for (const std::string& field : file_fields) {
            if (!file_field(probe, DriveFile{}, field)) {
                return api_error(400, "invalidParameter", "Invalid field selection " + field,
                                 "fields");
            }
        }
        // Pointers into the stored files, usable because the lock is held and nothing is added or
        // erased before the answer is built.
        std::vector<const DriveFile*> matching;
        for (const DriveFile& file : state_->files) {
            if (std::all_of(filters.begin(), filters.end(), [&](const auto& f) { return f(file); }))
                matching.push_back(&file);
        }
        Json files = Json::array();
        // An offset beyond the matches, possible when files were removed since the token was
        // given, yields an empty page and no error.
        for (std::size_t i = offset; i < matching.size() && i < offset + page_size; ++i) {
            Json entry = Json::object();
            for (const std::string& field : file_fields)
                file_field(entry, *matching[i], field);
            files.push_back(std::move(entry));
        }
        Json answer = Json::object();
        const auto wanted = [&](const std::string& name) {
            return std::find(top_fields.begin(), top_fields.end(), name) != top_fields.end();
        };
        if (wanted("kind"))
            answer["kind"] = "drive#fileList";
        // With 250 matches and pages of 100, the pages at 0 and 100 carry tokens for 100 and 200.
        // The page at 200 carries none, since 300 is not below 250, and that tells the client to
        // stop.
        if (wanted("nextPageToken") && offset + page_size < matching.size()) {
            const std::string token = "~!!~" + random_text(18);
            state_->page_tokens[token] = offset + page_size;
            answer["nextPageToken"] = token;
        }
        if (wanted("incompleteSearch"))
            answer["incompleteSearch"] = false;
        if (wanted("files"))
            answer["files"] = std::move(files);
        return json_response(200, answer);
    }

    // One field of a file resource into answer; false when Drive has no such field.
    static bool file_field(Json& answer, const DriveFile& file, const std::string& field) {
        // Folders have no size and no checksums. Asking for these is still valid: the member is
        // left out and the result is true.
        const bool has_content = file.mime_type != "application/vnd.google-apps.folder";
        // Computed from the content on each call, so a checksum asked for after a change of
        // content is current.
        const auto digest = [&](QCryptographicHash::Algorithm algorithm) {
            return QCryptographicHash::hash(QByteArray::fromStdString(file.content), algorithm)
                .toHex()
                .toStdString();
        };
        if (field == "kind") {
            answer["kind"] = "drive#file";
        } else if (field == "id") {
            answer["id"] = file.id;
        } else if (field == "name") {
            answer["name"] = file.name;
        } else if (field == "mimeType") {
            answer["mimeType"] = file.mime_type;
        } else if (field == "parents") {
            answer["parents"] = file.parents;
        } else if (field == "trashed") {
            answer["trashed"] = file.trashed;
        } else if (field == "createdTime") {
            answer["createdTime"] = file.created_time;
        } else if (field == "appProperties") {
            // Drive leaves the member out when the file has none.
            if (!file.app_properties.empty())
                answer["appProperties"] = file.app_properties;
        } else if (field == "size") {
            // Written as a string, as Drive's JSON does with 64-bit numbers.
            if (has_content)
                answer["size"] = std::to_string(file.content.size());
        } else if (field == "md5Checksum") {
            if (has_content)
                answer["md5Checksum"] = digest(QCryptographicHash::Md5);
        } else if (field == "sha256Checksum") {
            if (has_content)
                answer["sha256Checksum"] = digest(QCryptographicHash::Sha256);
        } else {
            return false;
        }
        return true;
    }

    // Drive's limits on one file's appProperties; nothing when they are kept.
    static std::optional<Response> property_limits(
        const std::map<std::string, std::string>& properties) {
        // Exactly 30 properties are still accepted.
        if (properties.size() > 30) {
            return api_error(400, "badRequest",
                             "The number of app properties on a file is limited to 30.");
        }
        for (const auto& [key, value] : properties) {
            // Sizes are bytes and not characters, so text outside ASCII reaches the limit sooner.
            // A key of 24 bytes leaves room for a value of 100.
            if (key.size() + value.size() > 124) {
                return api_error(403, "propertyLengthLimitExceeded",
                                 "Properties and app properties are limited to 124 bytes in "
                                 "UTF-8 encoding, counting both the key and the value.");
            }
        }
        return std::nullopt;
    }

    // appProperties of a metadata body merged into properties (a null value removes a key);
    // an error answer when the member is malformed or the result breaks the limits.
    static std::optional<Response> merge_properties(
        const Json& metadata, std::map<std::string, std::string>& properties) {
        const auto member = metadata.find("appProperties");
        if (member == metadata.end())
            return std::nullopt;
        if (!member->is_object())
            return api_error(400, "invalid", "Invalid Value", "appProperties");
        // Works on a copy, so that a refused request leaves the file's properties as they were,
        // even if some of its members were fine.
        std::map<std::string, std::string> merged = properties;
        for (const auto& [key, value] : member->items()) {
            if (value.is_null())
                merged.erase(key);
            else if (value.is_string())
                merged[key] = value.get<std::string>();
            else
                return api_error(400, "invalid", "Invalid Value", "appProperties");
        }
        // The limits apply to the merged result and not to the request alone: a file with 29
        // properties cannot take 2 more, but it can if the same body removes one.
        if (auto refused = property_limits(merged))
            return refused;
        properties = std::move(merged);
        return std::nullopt;
    }

    static std::string now_rfc3339() {
        return QDateTime::currentDateTimeUtc()
            .toString(QStringLiteral("yyyy-MM-dd'T'HH:mm:ss.zzz'Z'"))
            .toStdString();
    }

    Response update_metadata(DriveFile& file, const RecordedRequest& request) {
        const Json metadata = Json::parse(request.body, nullptr, false);
        if (!metadata.is_object())
            return api_error(400, "parseError", "Parse Error");
        // The properties come first because they can be refused; the name is changed only after
        // that, so an error leaves the file untouched.
        if (auto refused = merge_properties(metadata, file.app_properties))
            return *refused;
        // A name that is not a string is ignored, and the old one stays.
        if (auto name = metadata.find("name"); name != metadata.end() && name->is_string())
            file.name = name->get<std::string>();
        return json_response(200, file_answer(file, request));
    }

    Json file_answer(const DriveFile& file, const RecordedRequest& request) const {
        // Only a selection of exactly "id" is honoured here; anything else gets the four default
        // members. This serves the answers to creates and changes, while file_metadata handles
        // selections in general.
        if (request.query_value("fields") == "id")
            return {{"id", file.id}};
        return {{"kind", "drive#file"},
                {"id", file.id},
                {"name", file.name},
                {"mimeType", file.mime_type}};
    }

    // Hands out ids in advance, so that a client can repeat a create whose answer was lost without
    // making a second file.
    Response generate_ids(const RecordedRequest& request) {
        int count = 10;
        if (has_key(request.query, "count")) {
            bool number = false;
            count = QString::fromStdString(request.query_value("count")).toInt(&number);
            if (!number || count < 1 || count > 1000)
                return api_error(400, "invalid", "Invalid Value", "count");
        }
        const std::string space = value_or(request, "space", "drive");
        if (space != "drive")
            return api_error(400, "invalid", "Invalid Value", "space");
        if (value_or(request, "type", "files") != "files")
            return api_error(400, "invalid", "Invalid Value", "type");
        Json ids = Json::array();
        for (int i = 0; i < count; ++i) {
            std::string id = "1" + random_text(24);
            // create_file and start_resumable accept an id from a client only if it is in this
            // set.
            state_->generated_ids.insert(id);
            ids.push_back(id);
        }
        return json_response(200, {{"kind", "drive#generatedIds"}, {"space", space}, {"ids", ids}});
    }

    static std::string value_or(const RecordedRequest& request, const std::string& key,
                                const std::string& fallback) {
        // A parameter that is present but empty does not get the fallback, so "space=" is refused
        // by the check that follows.
        return has_key(request.query, key) ? request.query_value(key) : fallback;
    }

    // files.get without alt=media: the fields asked for, or Google's default set.
    Response file_metadata(const DriveFile& file, const RecordedRequest& request) const {
        if (!has_key(request.query, "fields"))
            return json_response(200, file_answer(file, request));
        Json answer = Json::object();
        for (const QString& item :
             QString::fromStdString(request.query_value("fields")).split(',')) {
            const std::string field = item.trimmed().toStdString();
            // Fields that are known but do not apply, such as the size of a folder, are simply
            // missing from the answer.
            if (!file_field(answer, file, field)) {
                return api_error(400, "invalidParameter", "Invalid field selection " + field,
                                 "fields");
            }
        }
        return json_response(200, answer);
    }

    // Serves creates with metadata alone, multipart uploads and finished resumable uploads. The
    // checks all come before the file is stored, so an error leaves the state unchanged and a
    // generated id usable. The media pair is content type and content.
    Response create_file(const RecordedRequest& request, const Json& metadata,
                         std::optional<std::pair<std::string, std::string>> media) {
        if (!metadata.is_object())
            return api_error(400, "parseError", "Parse Error");
        DriveFile file;
        file.id = "1" + random_text(24);
        if (auto id = metadata.find("id"); id != metadata.end()) {
            // A repeated create with the same id stores nothing the second time.
            if (id->is_string() && state_->find_file(id->get<std::string>()) != nullptr) {
                return api_error(409, "fileIdInUse", "A file already exists with the provided ID.");
            }
            // Checked after the existing files, because a used id has left the generated set. The
            // other order would answer a repeated create with 400 where the client needs the 409
            // that says the file is there.
            if (!id->is_string() || state_->generated_ids.count(id->get<std::string>()) == 0) {
                return api_error(400, "fileIdNotUsable", "The provided file ID is not usable.",
                                 "file.id");
            }
            file.id = id->get<std::string>();
        }
        if (auto name = metadata.find("name"); name != metadata.end() && name->is_string()) {
            file.name = name->get<std::string>();
        } else {
            file.name = "Untitled";
        }
        if (auto type = metadata.find("mimeType"); type != metadata.end() && type->is_string()) {
            file.mime_type = type->get<std::string>();
        } else {
            // The type in the metadata goes before that of the uploaded part; the generic one
            // applies when neither is given.
            file.mime_type = media ? media->first : "application/octet-stream";
        }
        if (auto parents = metadata.find("parents"); parents != metadata.end()) {
            if (!parents->is_array())
                return api_error(400, "invalid", "Invalid Value", "parents");
            // Each parent has to exist already, so a folder must be created before what goes into
            // it.
            for (const Json& parent : *parents) {
                if (!parent.is_string() ||
                    state_->find_file(parent.get<std::string>()) == nullptr) {
                    return api_error(404, "notFound", "File not found: parent.", "fileId");
                }
                file.parents.push_back(parent.get<std::string>());
            }
        }
        if (auto refused = merge_properties(metadata, file.app_properties))
            return *refused;
        file.created_time = now_rfc3339();
        if (media)
            file.content = media->second;
        // From now on the id is taken, and a repeat meets the stored file. For an id made up above
        // there is nothing to erase.
        state_->generated_ids.erase(file.id);
        state_->files.push_back(file);
        return json_response(200, file_answer(file, request));
    }

    // A request cut halfway through its body, as the server saw it: the first half of the body,
    // with a Content-Range that says so.
    static RecordedRequest first_half(RecordedRequest request) {
        // Rounded down: a body of 5 bytes keeps 2, and a body of 1 byte keeps none.
        const std::size_t half = request.body.size() / 2;
        request.body.resize(half);
        static const QRegularExpression range(R"re(^bytes (\d+)-(\d+)/(\d+)$)re");
        const auto m = range.match(QString::fromStdString(request.header("content-range")));
        if (m.hasMatch()) {
            const long long first = m.captured(1).toLongLong();
            request.headers["content-range"] =
                half == 0 ? "bytes */" + m.captured(3).toStdString()
                          : "bytes " + std::to_string(first) + "-" +
                                std::to_string(first + static_cast<long long>(half) - 1) + "/" +
                                m.captured(3).toStdString();
        }
        return request;
    }

    // uploadType=resumable: the metadata now, the content in later PUTs to the session URI.
    Response start_resumable(const RecordedRequest& request) {
        const Json metadata =
            request.body.empty() ? Json::object() : Json::parse(request.body, nullptr, false);
        if (!metadata.is_object())
            return api_error(400, "parseError", "Parse Error");
        // The id is checked here so that the client hears of a conflict before it sends the
        // content. create_file checks again at the end, since the id may have been used in
        // between.
        if (auto id = metadata.find("id"); id != metadata.end()) {
            if (id->is_string() && state_->find_file(id->get<std::string>()) != nullptr)
                return api_error(409, "fileIdInUse", "A file already exists with the provided ID.");
            if (!id->is_string() || state_->generated_ids.count(id->get<std::string>()) == 0) {
                return api_error(400, "fileIdNotUsable", "The provided file ID is not usable.",
                                 "file.id");
            }
        }
        State::UploadSession session;
        session.initiation = request;
        bool number = false;
        const long long total =
            QString::fromStdString(request.header("x-upload-content-length")).toLongLong(&number);
        // Without the header the conversion fails and the total stays at -1, to be taken from the
        // first PUT.
        if (number)
            session.total = total;
        // Names the session in the address that the client gets; resume_upload finds it again by
        // this parameter.
        const std::string upload_id = random_text(24);
        state_->upload_sessions[upload_id] = session;
        Response response{200, "", "", {}};
        response.headers.emplace_back(
            "Location", "http://127.0.0.1:" + std::to_string(state_->port) +
                            "/upload/drive/v3/files?uploadType=resumable&upload_id=" + upload_id);
        return response;
    }

    // A PUT to a session URI: content from the offset received so far ("Content-Range: bytes
    // first-last/total"), or a question about it ("bytes */total", empty body). 308 with
    // "Range: bytes=0-N" while bytes are missing; the file's answer once complete.
    Response resume_upload(const RecordedRequest& request) {
        const auto found = state_->upload_sessions.find(request.query_value("upload_id"));
        if (found == state_->upload_sessions.end())
            return api_error(404, "notFound", "Upload session not found.");
        State::UploadSession& session = found->second;
        // The answer for a session whose file exists. It follows the fields asked for when the
        // session began, not those of the current PUT, and gives 404 if the file has been deleted
        // since.
        const auto answer_complete = [&] {
            const DriveFile* file = state_->find_file(session.file_id);
            if (file == nullptr)
                return api_error(404, "notFound", "File not found: " + session.file_id + ".");
            return json_response(200, file_answer(*file, session.initiation));
        };
        const std::string range = request.header("content-range");
        long long first = 0;
        // A PUT without Content-Range counts as the whole content in one piece, beginning at
        // offset 0.
        long long total = static_cast<long long>(request.body.size());
        static const QRegularExpression question(R"re(^bytes \*/(\d+)$)re");
        static const QRegularExpression chunk(R"re(^bytes (\d+)-(\d+)/(\d+)$)re");
        if (const auto m = question.match(QString::fromStdString(range)); m.hasMatch()) {
            // A question carries no content; bytes sent with it would have no offset.
            if (!request.body.empty())
                return api_error(400, "badRequest", "Invalid Content-Range.");
            if (!session.file_id.empty())
                return answer_complete();
            // The code below then finds nothing to append and reports how much the session holds.
            total = m.captured(1).toLongLong();
        } else if (const auto c = chunk.match(QString::fromStdString(range)); c.hasMatch()) {
            first = c.captured(1).toLongLong();
            total = c.captured(3).toLongLong();
            // Both ends of the range are included, so "bytes 0-9/100" must come with 10 bytes.
            if (c.captured(2).toLongLong() - first + 1 !=
                static_cast<long long>(request.body.size()))
                return api_error(400, "badRequest", "Invalid Content-Range.");
        } else if (!range.empty()) {
            return api_error(400, "badRequest", "Invalid Content-Range.");
        }
        // A client that missed the last answer can send the final piece again and gets the file,
        // without a second one being created.
        if (!session.file_id.empty())
            return answer_complete();
        // Bytes the session holds already are skipped (a resend of the same range does no
        // harm); a gap is refused.
        const auto held = static_cast<long long>(session.received.size());
        // A total that was announced, or fixed by an earlier PUT, may not change.
        if ((session.total >= 0 && total != session.total) || first > held)
            return api_error(400, "badRequest", "Invalid Content-Range.");
        session.total = total;
        // With 10 bytes held, a piece of 10 bytes from offset 5 reaches to 15: its first 5 are
        // skipped and the other 5 appended. A piece that ends at or before 10 adds nothing.
        if (first + static_cast<long long>(request.body.size()) > held)
            session.received += request.body.substr(static_cast<std::size_t>(held - first));
        if (static_cast<long long>(session.received.size()) < total) {
            Response incomplete{308, "", "", {}};
            if (!session.received.empty()) {
                // The last offset held, so 10 bytes give "bytes=0-9" and the client goes on at 10.
                // With nothing received the header is left out, as a range cannot express zero
                // bytes.
                incomplete.headers.emplace_back(
                    "Range", "bytes=0-" + std::to_string(session.received.size() - 1));
            }
            return incomplete;
        }
        const std::string type = session.initiation.header("x-upload-content-type");
        Response created =
            create_file(session.initiation, Json::parse(session.initiation.body, nullptr, false),
                        std::pair{type.empty() ? std::string("application/octet-stream") : type,
                                  session.received});
        // After an error the session keeps its bytes and has no file, so a later PUT tries the
        // creation again.
        if (created.status == 200) {
            const Json answer = Json::parse(created.body, nullptr, false);
            session.file_id = answer.value("id", "");
            if (session.file_id.empty()) {
                // The answer's fields left the id out: the newest file is this one.
                session.file_id = state_->files.back().id;
            }
        }
        return created;
    }

    // Chooses by uploadType. A multipart body carries metadata and content in one request, while
    // the resumable kind goes on in later PUTs.
    Response upload(const RecordedRequest& request) {
        if (request.query_value("uploadType") == "resumable")
            return start_resumable(request);
        if (request.query_value("uploadType") != "multipart") {
            return api_error(400, "badRequest", "Invalid uploadType.", "uploadType");
        }
        // The boundary may be quoted or not, and has to be the first parameter after the media
        // type.
        static const QRegularExpression boundary_pattern(
            R"re(^multipart/related;\s*boundary="?([^";]+)"?)re",
            QRegularExpression::CaseInsensitiveOption);
        const auto m =
            boundary_pattern.match(QString::fromStdString(request.header("content-type")));
        if (!m.hasMatch())
            return api_error(400, "badContent", "Bad multipart content.");
        const std::string delimiter = "--" + m.captured(1).toStdString();
        const std::string& body = request.body;

        // The parts lie between "--boundary\r\n" and "\r\n--boundary"; the last one ends in "--".
        std::vector<std::pair<std::string, std::string>> parts;  // content type, content
        std::size_t position = body.find(delimiter);
        while (position != std::string::npos) {
            position += delimiter.size();
            // Two hyphens after the delimiter mark the end of the body; whatever follows is not
            // read.
            if (body.compare(position, 2, "--") == 0)
                break;
            if (body.compare(position, 2, "\r\n") != 0)
                return api_error(400, "badContent", "Bad multipart content.");
            const std::size_t headers_end = body.find("\r\n\r\n", position);
            const std::size_t next = body.find("\r\n" + delimiter, position);
            // The blank line has to come before the next delimiter, otherwise the one found
            // belongs to a later part.
            if (headers_end == std::string::npos || next == std::string::npos ||
                headers_end > next) {
                return api_error(400, "badContent", "Bad multipart content.");
            }
            std::string type;
            const QList<QByteArray> header_lines =
                QByteArray::fromStdString(body.substr(position + 2, headers_end - position - 2))
                    .split('\n');
            for (const QByteArray& line : header_lines) {
                if (line.trimmed().toLower().startsWith("content-type:")) {
                    type = line.mid(line.indexOf(':') + 1).trimmed().toStdString();
                }
            }
            // The content begins after the 4 characters of the blank line and ends before the line
            // break that belongs to the next delimiter, so binary content is kept exactly.
            parts.emplace_back(type, body.substr(headers_end + 4, next - headers_end - 4));
            // Skips that line break and stands on the delimiter, where the loop expects to be.
            position = next + 2;
        }
        // Exactly two parts in fixed order: the JSON metadata, then the content. The beginning is
        // compared, so a charset after the media type is allowed.
        if (parts.size() != 2 || parts[0].first.rfind("application/json", 0) != 0) {
            return api_error(400, "badContent", "Bad multipart content.");
        }
        return create_file(request, Json::parse(parts[0].second, nullptr, false), parts[1]);
    }

    Response add_permission(DriveFile& file, const RecordedRequest& request) {
        const Json body = Json::parse(request.body, nullptr, false);
        if (!body.is_object() || !body.contains("type") || !body["type"].is_string() ||
            !body.contains("role") || !body["role"].is_string()) {
            return api_error(400, "required", "Required", "permission");
        }
        Permission permission{body["type"].get<std::string>(), body["role"].get<std::string>(), {}};
        // Granting the same type and role again adds nothing and answers with the id of the first
        // grant, so a client may repeat the request.
        const auto present = std::find_if(
            file.permissions.begin(), file.permissions.end(), [&](const Permission& p) {
                return p.type == permission.type && p.role == permission.role;
            });
        if (present == file.permissions.end()) {
            permission.id = new_permission_id(permission.type);
            file.permissions.push_back(permission);
        } else {
            permission.id = present->id;
        }
        return json_response(200, permission_resource(permission));
    }

    static Json permission_resource(const Permission& permission) {
        return {{"kind", "drive#permission"},
                {"id", permission.id},
                {"type", permission.type},
                {"role", permission.role}};
    }

    Response list_permissions(const DriveFile& file) {
        Json permissions = Json::array();
        for (const Permission& permission : file.permissions)
            permissions.push_back(permission_resource(permission));
        return json_response(
            200, {{"kind", "drive#permissionList"}, {"permissions", std::move(permissions)}});
    }

    Response delete_permission(const std::string& file_id, const std::string& permission_id) {
        // Looks the file up itself, because handle deals with this path before its general lookup.
        DriveFile* file = state_->find_file(file_id);
        if (file == nullptr) {
            return api_error(404, "notFound", "File not found: " + file_id + ".", "fileId");
        }
        const auto found = std::find_if(file->permissions.begin(), file->permissions.end(),
                                        [&](const Permission& p) { return p.id == permission_id; });
        if (found == file->permissions.end()) {
            return api_error(404, "notFound", "Permission not found: " + permission_id + ".",
                             "permissionId");
        }
        // Removing the last permission of type "anyone" also ends access through public_download.
        file->permissions.erase(found);
        return {204, "", "", {}};
    }

    // files.get with alt=media: the content alone, with the file's media type.
    static bool is_download(const RecordedRequest& request) {
        // Neither an upload path nor one with a further segment matches, so permissions requests
        // are not taken for downloads.
        static const QRegularExpression content_path("^/drive/v3/files/([^/]+)$");
        return request.method == "GET" && request.query_value("alt") == "media" &&
               content_path.match(QString::fromStdString(request.path)).hasMatch();
    }

    static Response content(const DriveFile& file) {
        return {200, file.mime_type, file.content, {}};
    }

    // A download with an API key instead of a token: only a file anyone with the link may
    // read; Drive answers any other as if it did not exist.
    Response public_download(const RecordedRequest& request) {
        // The key is checked before the file, so a wrong key gives 400 whether or not the file
        // exists.
        if (request.query_value("key") != state_->api_key) {
            return api_error(400, "badRequest", "API key not valid. Please pass a valid API key.",
                             "key");
        }
        // Cuts off the prefix without a test of its own: handle calls this only after is_download
        // has matched the path.
        const std::string id = request.path.substr(std::string("/drive/v3/files/").size());
        const DriveFile* file = state_->find_file(id);
        // The role is not looked at; a permission of type "anyone" with any role makes the content
        // readable.
        const bool readable =
            file != nullptr && std::any_of(file->permissions.begin(), file->permissions.end(),
                                           [](const Permission& p) { return p.type == "anyone"; });
        if (!readable)
            return api_error(404, "notFound", "File not found: " + id + ".", "fileId");
        return content(*file);
    }

    std::shared_ptr<State> state_;
    // The worker is given as parent so that moveToThread takes the server along; as a plain member
    // it would stay on the thread that built it. The same holds for the network manager below.
    QTcpServer server_{this};
    QNetworkAccessManager browser_{this};
};

FakeGoogleServer::FakeGoogleServer()
    : state_(std::make_shared<State>()), thread_(std::make_unique<QThread>()) {
    // Created without a parent, because Qt refuses to move an object that has one to another
    // thread.
    worker_ = new Worker(state_);
    worker_->moveToThread(thread_.get());
    thread_->start();
    // Blocks until the worker listens and the port is stored, so base_url is usable as soon as the
    // constructor returns.
    QMetaObject::invokeMethod(
        worker_, [this] { worker_->start(); }, Qt::BlockingQueuedConnection);
}

FakeGoogleServer::~FakeGoogleServer() {
    // The sockets and timers must be destroyed on the thread they belong to, while its event loop
    // still runs. The blocking call ensures that this is over before the loop is told to quit.
    QMetaObject::invokeMethod(
        worker_, [this] { delete worker_; }, Qt::BlockingQueuedConnection);
    thread_->quit();
    // A QThread may not be destroyed while it runs, so the end of the thread is awaited before the
    // members go.
    thread_->wait();
}

// Takes the lock, so it must not be called by code that holds it already; auth_uri, token_uri and
// the JSON builders depend on this as well.
std::string FakeGoogleServer::base_url() const {
    std::lock_guard lock(state_->mutex);
    return "http://127.0.0.1:" + std::to_string(state_->port);
}

std::string FakeGoogleServer::auth_uri() const {
    return base_url() + "/o/oauth2/auth";
}
std::string FakeGoogleServer::token_uri() const {
    return base_url() + "/token";
}

std::string FakeGoogleServer::client_id() const {
    std::lock_guard lock(state_->mutex);
    return state_->client_id;
}

std::string FakeGoogleServer::client_secret() const {
    std::lock_guard lock(state_->mutex);
    return state_->client_secret;
}

// Puts together a client file of the "installed" kind that leads a program to this server. The
// getters lock one after another, so no lock is taken here. The redirect address has no port;
// authorize accepts a loopback address only with one.
std::string FakeGoogleServer::credentials_json() const {
    const Json installed = {{"client_id", client_id()},
                            {"project_id", "selloria-fake"},
                            {"auth_uri", auth_uri()},
                            {"token_uri", token_uri()},
                            {"auth_provider_x509_cert_url", base_url() + "/oauth2/v1/certs"},
                            {"client_secret", client_secret()},
                            {"redirect_uris", {"http://localhost"}}};
    return Json{{"installed", installed}}.dump(2);
}

// Gives a token that is accepted at once, for callers that want to skip the authorization.
std::string FakeGoogleServer::issue_access_token() {
    std::lock_guard lock(state_->mutex);
    return state_->new_access_token();
}

std::string FakeGoogleServer::issue_refresh_token() {
    std::lock_guard lock(state_->mutex);
    return state_->new_refresh_token();
}

// Affects the answers of the token endpoint from now on; tokens already issued are not changed.
void FakeGoogleServer::set_access_token_lifetime(std::chrono::seconds lifetime) {
    std::lock_guard lock(state_->mutex);
    state_->lifetime = lifetime.count();
}

// Applies to the tokens issued so far. They stay in the map as refused, and those issued later are
// accepted, so a client can recover with its refresh token.
void FakeGoogleServer::expire_access_tokens() {
    std::lock_guard lock(state_->mutex);
    for (auto& [token, accepted] : state_->access_tokens)
        accepted = false;
}

// Access tokens are not touched: a client notices the revocation only when it next tries to
// refresh.
void FakeGoogleServer::revoke_refresh_tokens() {
    std::lock_guard lock(state_->mutex);
    for (auto& [token, accepted] : state_->refresh_tokens)
        accepted = false;
}

// Writes the stored credentials of a program that has been authorized before. Tokens are taken as
// given and need not be known to the server, and absent values are written as null, not left out.
std::string FakeGoogleServer::token_file_json(
    const std::optional<std::string>& access_token, const std::optional<std::string>& refresh_token,
    std::optional<std::chrono::system_clock::time_point> expiry) const {
    Json expiry_text = nullptr;
    if (expiry) {
        const auto seconds = std::chrono::floor<std::chrono::seconds>(*expiry);
        // The whole days give the date and the rest gives the clock: 90061 seconds split into 1
        // day and 3661 seconds, which is 01:01:01. Rounding down, not toward zero, keeps this
        // right for times before the epoch.
        const auto days = std::chrono::floor<std::chrono::days>(seconds);
        const std::chrono::year_month_day date(days);
        const std::chrono::hh_mm_ss clock(seconds - days);
        char text[32];
        // The time is UTC, as the final Z says, and fractions of a second have been dropped.
        std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02dZ",
                      static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                      static_cast<unsigned>(date.day()), static_cast<int>(clock.hours().count()),
                      static_cast<int>(clock.minutes().count()),
                      static_cast<int>(clock.seconds().count()));
        expiry_text = text;
    }
    return Json{{"token", access_token ? Json(*access_token) : Json(nullptr)},
                {"refresh_token", refresh_token ? Json(*refresh_token) : Json(nullptr)},
                {"token_uri", token_uri()},
                {"client_id", client_id()},
                {"client_secret", client_secret()},
                {"scopes", {"https://www.googleapis.com/auth/drive.file"}},
                {"expiry", expiry_text}}
        .dump(2);
}

void FakeGoogleServer::set_consent(bool consent) {
    std::lock_guard lock(state_->mutex);
    state_->consent = consent;
}

void FakeGoogleServer::set_state_override(std::optional<std::string> state) {
    std::lock_guard lock(state_->mutex);
    state_->state_override = std::move(state);
}

// Joins the end of the queue: when several faults match a request, the one added first is used up
// before the next.
void FakeGoogleServer::add_fault(Fault fault) {
    std::lock_guard lock(state_->mutex);
    state_->faults.push_back(std::move(fault));
}

// The status is answered without passing the request to handle, so the failed request has no
// effect on the files.
void FakeGoogleServer::fail_next(const std::string& path, int status, int count) {
    Fault fault = fault_on(Fault::Kind::status, path, count);
    fault.status = status;
    add_fault(fault);
}

// For requests that never took effect, in contrast to cut_next, where only the answer is lost.
void FakeGoogleServer::drop_next(const std::string& path, int count) {
    add_fault(fault_on(Fault::Kind::drop, path, count));
}

void FakeGoogleServer::cut_next(const std::string& path, int count) {
    add_fault(fault_on(Fault::Kind::cut, path, count));
}

// Acts on requests with a body; one without a body uses up the fault but is answered normally.
void FakeGoogleServer::break_upload_next(const std::string& path, int count) {
    add_fault(fault_on(Fault::Kind::partial, path, count));
}

// The connection ends after half of the answer's body, although the request itself succeeded.
void FakeGoogleServer::truncate_next(const std::string& path, int count) {
    add_fault(fault_on(Fault::Kind::truncated, path, count));
}

void FakeGoogleServer::delay_next(const std::string& path, std::chrono::milliseconds delay,
                                  int count) {
    Fault fault = fault_on(Fault::Kind::delay, path, count);
    fault.delay = delay;
    add_fault(fault);
}

// An empty retry_after leaves the header out. The reason decides the body: one other than the two
// rate limit reasons gives a general error with that reason.
void FakeGoogleServer::rate_limit_next(const std::string& path, int status,
                                       const std::string& reason, int count,
                                       const std::string& retry_after) {
    Fault fault = fault_on(Fault::Kind::status, path, count);
    fault.status = status;
    fault.reason = reason;
    fault.retry_after = retry_after;
    add_fault(fault);
}

// Added to each request that becomes complete from now on; answers already waiting keep their
// time.
void FakeGoogleServer::set_latency(std::chrono::milliseconds latency) {
    std::lock_guard lock(state_->mutex);
    state_->latency = latency;
}

void FakeGoogleServer::set_idle_timeout(std::chrono::milliseconds timeout) {
    {
        // Stored before the worker is called, so a connection accepted in between starts with the
        // new value. The lock is given up first: the worker may be waiting for it, and the
        // blocking call below would then never return.
        std::lock_guard lock(state_->mutex);
        state_->idle_timeout = timeout;
    }
    QMetaObject::invokeMethod(
        worker_, [worker = worker_, timeout] { worker->apply_idle_timeout(timeout); },
        Qt::BlockingQueuedConnection);
}

int FakeGoogleServer::connections() const {
    std::lock_guard lock(state_->mutex);
    return state_->connections;
}

// Zero or a negative number removes the limit. Requests booked earlier keep their delay.
void FakeGoogleServer::set_upload_rate(long long bytes_per_second) {
    std::lock_guard lock(state_->mutex);
    state_->upload_rate = bytes_per_second;
}

int FakeGoogleServer::release_held() {
    int released = 0;
    // Blocks until the requests have taken effect, so files shows the result right after the call,
    // and the reference to the local variable stays valid. On the server thread itself such a call
    // would block forever.
    QMetaObject::invokeMethod(
        worker_, [this, &released] { released = worker_->release_held(); },
        Qt::BlockingQueuedConnection);
    return released;
}

// Removes faults not used yet; requests already held stay held until release_held.
void FakeGoogleServer::clear_faults() {
    std::lock_guard lock(state_->mutex);
    state_->faults.clear();
}

// Stores the file as given, without the checks on parents, properties and ids that create_file
// makes, and returns the id it can be found under.
std::string FakeGoogleServer::add_file(DriveFile file) {
    std::lock_guard lock(state_->mutex);
    if (file.id.empty())
        file.id = "1" + random_text(24);
    for (Permission& permission : file.permissions) {
        // Given an id so that it can be listed and deleted through the API like one that a client
        // created.
        if (permission.id.empty())
            permission.id = new_permission_id(permission.type);
    }
    state_->files.push_back(file);
    return file.id;
}

// The media type stays as it was, unlike an upload through the API, which replaces it too.
bool FakeGoogleServer::set_file_content(const std::string& id, const std::string& content) {
    std::lock_guard lock(state_->mutex);
    DriveFile* file = state_->find_file(id);
    if (file == nullptr)
        return false;
    file->content = content;
    return true;
}

bool FakeGoogleServer::remove_file(const std::string& id) {
    std::lock_guard lock(state_->mutex);
    const auto before = state_->files.size();
    // Erases every file with the id, should add_file have been given the same one twice; the
    // change in size tells whether there was any.
    std::erase_if(state_->files, [&](const DriveFile& file) { return file.id == id; });
    return state_->files.size() != before;
}

std::string FakeGoogleServer::api_key() const {
    std::lock_guard lock(state_->mutex);
    return state_->api_key;
}

// Returns a copy, so the caller can look through it without the lock while the server goes on
// changing its own list.
std::vector<DriveFile> FakeGoogleServer::files() const {
    std::lock_guard lock(state_->mutex);
    return state_->files;
}

std::optional<DriveFile> FakeGoogleServer::file(const std::string& id) const {
    std::lock_guard lock(state_->mutex);
    if (const DriveFile* found = state_->find_file(id))
        return *found;
    return std::nullopt;
}

// Selects by the beginning of the path, in order of arrival. An empty prefix selects everything,
// and the query is not part of the comparison.
std::vector<RecordedRequest> FakeGoogleServer::requests(const std::string& path_prefix) const {
    std::lock_guard lock(state_->mutex);
    std::vector<RecordedRequest> selected;
    for (const RecordedRequest& request : state_->requests) {
        if (request.path.rfind(path_prefix, 0) == 0)
            selected.push_back(request);
    }
    return selected;
}

void FakeGoogleServer::clear_requests() {
    std::lock_guard lock(state_->mutex);
    state_->requests.clear();
}

void FakeGoogleServer::visit(const std::string& url) {
    {
        std::lock_guard lock(state_->mutex);
        // Counted here, not on the server thread, so that last_visit called right after this one
        // knows there is a visit to wait for.
        ++state_->visits_started;
    }
    const QString target = QString::fromStdString(url);
    // Queued and not blocking: the caller has to go on, since it may be the one whose listener the
    // redirect is about to reach.
    QMetaObject::invokeMethod(
        worker_, [worker = worker_, target] { worker->visit(target); }, Qt::QueuedConnection);
}

// The returned function refers to this server and must not be called after the server is
// destroyed.
std::function<void(const std::string&)> FakeGoogleServer::browser_opener() {
    return [this](const std::string& url) { visit(url); };
}

std::optional<BrowserVisit> FakeGoogleServer::last_visit(std::chrono::milliseconds wait) const {
    std::unique_lock lock(state_->mutex);
    // Waits until all visits started so far are over; with two started and one finished it goes on
    // waiting. The lock is released meanwhile, so the server can finish them.
    state_->visit_done.wait_for(lock, wait,
                                [&] { return state_->visits_finished >= state_->visits_started; });
    // After a time-out an earlier visit's result is still returned if there is one, so a value
    // does not prove that the newest visit has ended; finished_visits can tell.
    if (state_->visits_finished == 0)
        return std::nullopt;
    return state_->last_visit;
}

int FakeGoogleServer::finished_visits() const {
    std::lock_guard lock(state_->mutex);
    return state_->visits_finished;
}

}  // namespace fake_google
