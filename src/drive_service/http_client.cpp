#include "drive_service/http_client.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QSslConfiguration>
#include <QThread>
#include <QTimer>
#include <QUrl>
#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace drive_service {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// After the cancel flag is seen, how long a request still has to answer.
constexpr milliseconds CANCEL_GRACE{1500};
// How often a waiting thread looks at the cancel flag.
constexpr milliseconds CANCEL_POLL{100};
// A refused connection (a front restarting) is tried again this often, for this long at most.
constexpr milliseconds REFUSED_PAUSE{400};
constexpr milliseconds REFUSED_BUDGET{3000};
// Resends of a request the server provably never saw, before giving up.
constexpr int MOST_UNSENT_RESENDS = 8;

std::atomic<long long> silence_limit_ms{DEFAULT_SILENCE_LIMIT.count()};
std::atomic<const std::atomic<bool>*> cancel_flag{nullptr};

std::string describe(QNetworkReply::NetworkError error) {
    switch (error) {
        case QNetworkReply::ConnectionRefusedError:
            return "el servidor rechazo la conexion";
        case QNetworkReply::RemoteHostClosedError:
            return "el servidor cerro la conexion antes de responder";
        case QNetworkReply::HostNotFoundError:
            return "no se encontro el servidor (sin red o sin DNS)";
        case QNetworkReply::SslHandshakeFailedError:
            return "fallo la verificacion TLS del servidor";
        case QNetworkReply::NetworkSessionFailedError:
        case QNetworkReply::TemporaryNetworkFailureError:
            return "la red no esta disponible";
        case QNetworkReply::ProxyConnectionRefusedError:
        case QNetworkReply::ProxyConnectionClosedError:
        case QNetworkReply::ProxyNotFoundError:
        case QNetworkReply::ProxyTimeoutError:
        case QNetworkReply::ProxyAuthenticationRequiredError:
            return "fallo el proxy de red";
        default:
            return "error de red (codigo " + std::to_string(static_cast<int>(error)) + ")";
    }
}

// Errors Qt gives an answer for its HTTP status alone (4xx, 5xx): the answer itself is whole.
bool is_status_error(QNetworkReply::NetworkError error) {
    const int code = static_cast<int>(error);
    return error == QNetworkReply::NoError ||
           (code >= 201 && code <= 299 && error != QNetworkReply::ContentReSendError) ||
           error == QNetworkReply::ProtocolInvalidOperationError || (code >= 401 && code <= 499);
}

// A body shorter than the Content-Length announced was cut on the way. A coded body (gzip) is
// counted after decoding, so only a plain one can be measured here; Qt reports the others.
bool body_is_whole(const HttpResponse& response) {
    const std::string encoding = response.header("Content-Encoding");
    const std::string length = response.header("Content-Length");
    if (length.empty() || !(encoding.empty() || encoding == "identity"))
        return true;
    bool number = false;
    const qulonglong expected = QByteArray::fromStdString(length).trimmed().toULongLong(&number);
    return !number || expected == response.body.size();
}

// The thread that sends every request of the process, with the network manager that keeps its
// connections: a connection to a host stays open between requests, whichever thread asks. A
// manager whose connection went silent is retired: the next requests get a new manager, hence
// new connections, and the old one goes once its last reply has ended. The managers are made
// and destroyed on this thread, which lives as long as the application object.
class NetworkThread : public QThread {
  public:
    // The object on the thread that requests are posted to; waits for the thread to run.
    QObject* hub() {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [this] { return started_; });
        return hub_;
    }

    // On this thread: the manager for new requests.
    QNetworkAccessManager* current() {
        if (current_ == nullptr) {
            current_ = new QNetworkAccessManager(hub_);
            current_->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
        }
        return current_;
    }

    // On this thread: no new request goes through manager.
    void retire(QNetworkAccessManager* manager) {
        if (manager == current_)
            current_ = nullptr;
        release_if_done(manager);
    }

    // On this thread: a retired manager without running replies goes.
    void release_if_done(QNetworkAccessManager* manager) {
        if (manager == current_)
            return;
        const auto replies = manager->findChildren<QNetworkReply*>();
        if (std::none_of(replies.begin(), replies.end(),
                         [](QNetworkReply* reply) { return reply->isRunning(); }))
            manager->deleteLater();
    }

  protected:
    void run() override {
        QObject hub;
        {
            std::lock_guard lock(mutex_);
            hub_ = &hub;
            started_ = true;
        }
        ready_.notify_all();
        exec();
        // Whoever still waits learns that no answer comes (each reply's finished fires now).
        for (QNetworkReply* reply : hub.findChildren<QNetworkReply*>())
            reply->abort();
        current_ = nullptr;
    }

  private:
    std::mutex mutex_;
    std::condition_variable ready_;
    bool started_ = false;
    QObject* hub_ = nullptr;
    QNetworkAccessManager* current_ = nullptr;  // touched on this thread only
};

std::mutex network_mutex;
NetworkThread* network = nullptr;  // of the application object that exists now

// Ends the network thread as the application object goes (its destructor calls this).
void stop_network() {
    NetworkThread* ending = nullptr;
    {
        std::lock_guard lock(network_mutex);
        std::swap(ending, network);
    }
    if (ending == nullptr)
        return;
    ending->quit();
    ending->wait();
    delete ending;
}

// The network thread, started on first use; nullptr when there is no application object (or
// it is going).
NetworkThread* network_thread() {
    std::lock_guard lock(network_mutex);
    if (QCoreApplication::instance() == nullptr || QCoreApplication::closingDown())
        return nullptr;
    if (network == nullptr) {
        network = new NetworkThread;
        network->setObjectName(QStringLiteral("selloria-network"));
        network->start();
        qAddPostRoutine(stop_network);
    }
    return network;
}

// How one sending of a request ended.
enum class Ending {
    answered,  // a whole answer
    unsent,    // provably not received by the server: send again at once
    refused,   // no connection could be made
    silent,    // the connection carried nothing for the silence limit
    cancelled,
    cut,  // an answer whose body came short
    failed,
};

// One sending between the thread that waits for it and the network thread.
struct Exchange {
    std::mutex mutex;
    bool done = false;
    QEventLoop* waiting = nullptr;  // the caller's loop while it runs
    Ending ending = Ending::failed;
    QNetworkReply::NetworkError error = QNetworkReply::NoError;
    HttpResponse response;
    // Touched on the network thread only.
    QPointer<QNetworkReply> reply;
    bool went_silent = false;
    bool cancelled = false;
};

Ending ending_of(QNetworkReply* reply, const Exchange& exchange, HttpResponse& response) {
    if (exchange.went_silent)
        return Ending::silent;
    if (exchange.cancelled)
        return Ending::cancelled;
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    const QNetworkReply::NetworkError error = reply->error();
    if (!status.isValid()) {
        // A stream the server refused before processing it (an HTTP/2 GOAWAY or REFUSED_STREAM).
        if (error == QNetworkReply::ContentReSendError)
            return Ending::unsent;
        if (error == QNetworkReply::ConnectionRefusedError)
            return Ending::refused;
        return Ending::failed;
    }
    // The headers came but the body was lost on the way (a reset stream, a closed connection).
    if (!is_status_error(error))
        return Ending::cut;
    response.status = status.toInt();
    if (reply->isOpen())
        response.body = reply->readAll().toStdString();
    for (const auto& [name, value] : reply->rawHeaderPairs())
        response.headers.emplace_back(name.toStdString(), value.toStdString());
    return body_is_whole(response) ? Ending::answered : Ending::cut;
}

// On the network thread: sends the request and fills the exchange when it ends. A reply that
// shows no progress for `silence` retires its manager (its connection) and ends.
void start_request(NetworkThread* thread, const std::shared_ptr<Exchange>& exchange,
                   const QNetworkRequest& request, const QByteArray& method, const QByteArray& body,
                   milliseconds silence) {
    QNetworkAccessManager* manager = thread->current();
    QNetworkReply* reply = manager->sendCustomRequest(request, method, body);
    exchange->reply = reply;
    auto* quiet = new QTimer(reply);
    quiet->setSingleShot(true);
    quiet->setTimerType(Qt::PreciseTimer);
    quiet->start(silence);
    const auto progress = [quiet] { quiet->start(); };
    QObject::connect(reply, &QNetworkReply::uploadProgress, quiet, progress);
    QObject::connect(reply, &QNetworkReply::downloadProgress, quiet, progress);
    QObject::connect(reply, &QNetworkReply::metaDataChanged, quiet, progress);
    QObject::connect(quiet, &QTimer::timeout, reply, [thread, manager, reply, exchange] {
        exchange->went_silent = true;
        // Whatever else waits on that connection would wait in vain; what comes next goes on
        // a new one.
        thread->retire(manager);
        reply->abort();
    });
    QObject::connect(reply, &QNetworkReply::finished, reply,
                     [thread, manager, reply, quiet, exchange] {
                         quiet->stop();
                         reply->deleteLater();
                         HttpResponse response;
                         const Ending ending = ending_of(reply, *exchange, response);
                         // A refused stream leaves its connection going away: not for reuse.
                         if (ending == Ending::unsent)
                             thread->retire(manager);
                         else
                             thread->release_if_done(manager);
                         std::lock_guard lock(exchange->mutex);
                         exchange->ending = ending;
                         exchange->error = reply->error();
                         exchange->response = std::move(response);
                         exchange->done = true;
                         if (exchange->waiting != nullptr) {
                             QMetaObject::invokeMethod(exchange->waiting, &QEventLoop::quit,
                                                       Qt::QueuedConnection);
                         }
                     });
}

// Waits in a local loop until the exchange ends or the deadline passes (then it is cancelled);
// the cancel flag brings the deadline to a grace period from the moment it is seen. The
// caller's thread keeps its events moving while it waits (the window repaints), but input to
// the window waits: a click must not start a second request in this one.
void wait_for(NetworkThread* thread, const std::shared_ptr<Exchange>& exchange,
              Clock::time_point deadline) {
    QEventLoop loop;
    {
        std::lock_guard lock(exchange->mutex);
        if (exchange->done)
            return;
        exchange->waiting = &loop;
    }
    bool cancel_sent = false;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (network_waits_cancelled())
            deadline = std::min(deadline, Clock::now() + CANCEL_GRACE);
        if (cancel_sent || Clock::now() < deadline)
            return;
        cancel_sent = true;
        QMetaObject::invokeMethod(
            thread->hub(),
            [exchange] {
                if (exchange->reply) {
                    exchange->cancelled = true;
                    exchange->reply->abort();
                }
            },
            Qt::QueuedConnection);
    });
    poll.start(CANCEL_POLL);
    loop.exec(QEventLoop::ExcludeUserInputEvents);
    std::lock_guard lock(exchange->mutex);
    exchange->waiting = nullptr;
}

// "N segundos" for a time waited: the nearest whole second, at least one.
std::string waited_text(milliseconds waited) {
    return seconds_text(milliseconds(std::max<long long>(1, (waited.count() + 500) / 1000) * 1000));
}

// A pause between two tries that the cancel flag cuts short.
void pause_for(milliseconds pause) {
    const auto until = Clock::now() + pause;
    while (Clock::now() < until && !network_waits_cancelled())
        QThread::msleep(static_cast<unsigned long>(std::min(pause, CANCEL_POLL).count()));
}

}  // namespace

void set_silence_limit(milliseconds limit) {
    silence_limit_ms.store(limit.count());
}

void follow_cancel_flag(const std::atomic<bool>* flag) {
    cancel_flag.store(flag);
}

bool network_waits_cancelled() {
    const std::atomic<bool>* flag = cancel_flag.load();
    return flag != nullptr && flag->load();
}

HttpResponse send_request(const HttpRequest& request, milliseconds timeout) {
    const QUrl url = QUrl::fromEncoded(QByteArray::fromStdString(request.url), QUrl::StrictMode);
    const std::string host = url.host().toStdString();
    NetworkThread* thread = network_thread();
    if (thread == nullptr)
        throw ConnectionError(host, "la aplicacion no esta lista");

    QNetworkRequest network_request(url);
    // HTTP/1.1: Qt's HTTP/2 client sends nothing more on a connection after the server's GOAWAY
    // (a drained or reloaded front) nor opens a new one, so the request would hang; HTTP/1.1
    // connections that close are replaced.
    network_request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
    // The manager outlives the request: no cookie of one answer goes with a later request.
    network_request.setAttribute(QNetworkRequest::CookieLoadControlAttribute,
                                 QNetworkRequest::Manual);
    network_request.setAttribute(QNetworkRequest::CookieSaveControlAttribute,
                                 QNetworkRequest::Manual);
    for (const auto& [name, value] : request.headers) {
        network_request.setRawHeader(QByteArray::fromStdString(name),
                                     QByteArray::fromStdString(value));
    }
    const QByteArray method = QByteArray::fromStdString(request.method);
    const QByteArray body = QByteArray::fromStdString(request.body);

    const Clock::time_point started = Clock::now();
    const Clock::time_point deadline = started + timeout;
    const auto waited = [&] {
        return std::chrono::duration_cast<milliseconds>(Clock::now() - started);
    };
    int unsent_resends = 0;
    for (;;) {
        if (network_waits_cancelled() && waited() > CANCEL_GRACE)
            throw ConnectionError(host, "se interrumpio la espera");
        const milliseconds left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
        if (left.count() <= 0)
            throw ConnectionError(host, "sin respuesta en " + waited_text(waited()));
        // A silence that reaches the deadline ends the request: no resend comes after it.
        const milliseconds silence_limit(silence_limit_ms.load());
        const bool last_chance = silence_limit >= left;
        const milliseconds silence = std::min(left, silence_limit);
        auto exchange = std::make_shared<Exchange>();
        QMetaObject::invokeMethod(
            thread->hub(),
            [thread, exchange, network_request, method, body, silence] {
                start_request(thread, exchange, network_request, method, body, silence);
            },
            Qt::QueuedConnection);
        wait_for(thread, exchange, deadline);

        std::lock_guard lock(exchange->mutex);
        switch (exchange->ending) {
            case Ending::answered:
                return std::move(exchange->response);
            case Ending::unsent:
                if (++unsent_resends <= MOST_UNSENT_RESENDS)
                    continue;
                throw ConnectionError(host, "el servidor no acepto la solicitud");
            case Ending::refused:
                if (waited() + REFUSED_PAUSE < REFUSED_BUDGET && !network_waits_cancelled()) {
                    pause_for(REFUSED_PAUSE);
                    continue;
                }
                throw ConnectionError(host, describe(exchange->error));
            case Ending::silent:
                if (request.repeatable && !last_chance && !network_waits_cancelled()) {
                    if (request.on_silence)
                        request.on_silence(waited());
                    continue;
                }
                throw ConnectionError(host, "sin respuesta en " + waited_text(waited()));
            case Ending::cancelled:
                if (network_waits_cancelled())
                    throw ConnectionError(host, "se interrumpio la espera");
                throw ConnectionError(host, "sin respuesta en " + waited_text(waited()));
            case Ending::cut:
                throw ConnectionError(host, "la respuesta llego incompleta");
            case Ending::failed:
                throw ConnectionError(host, describe(exchange->error));
        }
    }
}

void open_connection_ahead(const std::string& url_text) {
    const QUrl url = QUrl::fromEncoded(QByteArray::fromStdString(url_text), QUrl::StrictMode);
    NetworkThread* thread = network_thread();
    if (thread == nullptr || !url.isValid())
        return;
    const QString host = url.host();
    const bool encrypted = url.scheme() == QStringLiteral("https");
    const auto port = static_cast<quint16>(url.port(encrypted ? 443 : 80));
    QMetaObject::invokeMethod(
        thread->hub(),
        [thread, host, port, encrypted] {
            QNetworkAccessManager* manager = thread->current();
            if (!encrypted) {
                // connectToHost's own preconnection, with the requests' protocol: one that
                // allowed HTTP/2 would be kept apart from theirs and never used.
                QUrl preconnect;
                preconnect.setScheme(QStringLiteral("preconnect-http"));
                preconnect.setHost(host);
                preconnect.setPort(port);
                QNetworkRequest request(preconnect);
                request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
                QNetworkReply* reply = manager->get(request);
                QObject::connect(reply, &QNetworkReply::finished, reply, &QObject::deleteLater);
                return;
            }
            // Offered as the requests offer it (HTTP/1.1 alone): a connection opened otherwise
            // would be kept apart from theirs and never used.
            QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
            configuration.setAllowedNextProtocols({QSslConfiguration::NextProtocolHttp1_1});
            manager->connectToHostEncrypted(host, port, configuration);
        },
        Qt::QueuedConnection);
}

std::string HttpResponse::header(const std::string& name) const {
    const QByteArray wanted = QByteArray::fromStdString(name).toLower();
    for (const auto& [key, value] : headers) {
        if (QByteArray::fromStdString(key).toLower() == wanted)
            return value;
    }
    return {};
}

std::string seconds_text(std::chrono::milliseconds duration) {
    const long long seconds = (duration.count() + 999) / 1000;
    return std::to_string(seconds) + (seconds == 1 ? " segundo" : " segundos");
}

std::string percent_encode(const std::string& text) {
    return QByteArray::fromStdString(text).toPercentEncoding().toStdString();
}

std::string encode_form(const std::vector<std::pair<std::string, std::string>>& fields) {
    std::string encoded;
    for (const auto& [key, value] : fields) {
        if (!encoded.empty())
            encoded += '&';
        encoded += percent_encode(key) + '=' + percent_encode(value);
    }
    return encoded;
}

}  // namespace drive_service
