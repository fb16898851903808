#include "drive_service/http_client.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslConfiguration>
#include <QThread>
#include <QUrl>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace drive_service {

namespace {

std::string describe(QNetworkReply::NetworkError error, std::chrono::milliseconds timeout) {
    switch (error) {
        case QNetworkReply::ConnectionRefusedError:
            return "el servidor rechazo la conexion";
        case QNetworkReply::RemoteHostClosedError:
            return "el servidor cerro la conexion antes de responder";
        case QNetworkReply::HostNotFoundError:
            return "no se encontro el servidor (sin red o sin DNS)";
        case QNetworkReply::TimeoutError:
        case QNetworkReply::OperationCanceledError:
            return "sin respuesta en " + seconds_text(timeout);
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

// The thread that sends every request of the process, with the one network manager that keeps
// its connections: a connection to a host stays open between requests (HTTP keep-alive, or one
// HTTP/2 connection where the server offers it), whichever thread asks. The manager is made and
// destroyed on this thread, which lives as long as the application object.
class NetworkThread : public QThread {
  public:
    // The manager, once the thread runs it; the thread's own objects are touched only there.
    QNetworkAccessManager* manager() {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [this] { return started_; });
        return manager_;
    }

  protected:
    void run() override {
        QNetworkAccessManager manager;
        manager.setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
        {
            std::lock_guard lock(mutex_);
            manager_ = &manager;
            started_ = true;
        }
        ready_.notify_all();
        exec();
        // Whoever still waits learns that no answer comes (each reply's finished fires now).
        for (QNetworkReply* reply : manager.findChildren<QNetworkReply*>())
            reply->abort();
    }

  private:
    std::mutex mutex_;
    std::condition_variable ready_;
    bool started_ = false;
    QNetworkAccessManager* manager_ = nullptr;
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

// The network manager on its thread, started on first use; nullptr when there is no
// application object (or it is going).
QNetworkAccessManager* network_manager() {
    NetworkThread* thread = nullptr;
    {
        std::lock_guard lock(network_mutex);
        if (QCoreApplication::instance() == nullptr || QCoreApplication::closingDown())
            return nullptr;
        if (network == nullptr) {
            network = new NetworkThread;
            network->setObjectName(QStringLiteral("selloria-network"));
            network->start();
            qAddPostRoutine(stop_network);
        }
        thread = network;
    }
    return thread->manager();
}

// One request between the thread that waits for it and the network thread.
struct Exchange {
    std::mutex mutex;
    bool done = false;
    QEventLoop* waiting = nullptr;  // the caller's loop while it runs
    QVariant status;
    QNetworkReply::NetworkError error = QNetworkReply::NoError;
    HttpResponse response;
};

// On the network thread: sends the request and fills the exchange when it ends.
void start_request(QNetworkAccessManager* manager, const std::shared_ptr<Exchange>& exchange,
                   const QNetworkRequest& request, const QByteArray& method,
                   const QByteArray& body) {
    QNetworkReply* reply = manager->sendCustomRequest(request, method, body);
    QObject::connect(reply, &QNetworkReply::finished, reply, [reply, exchange] {
        reply->deleteLater();
        std::lock_guard lock(exchange->mutex);
        exchange->status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        exchange->error = reply->error();
        if (reply->isOpen())
            exchange->response.body = reply->readAll().toStdString();
        for (const auto& [name, value] : reply->rawHeaderPairs())
            exchange->response.headers.emplace_back(name.toStdString(), value.toStdString());
        exchange->done = true;
        if (exchange->waiting != nullptr)
            QMetaObject::invokeMethod(exchange->waiting, &QEventLoop::quit, Qt::QueuedConnection);
    });
}

}  // namespace

HttpResponse send_request(const HttpRequest& request, std::chrono::milliseconds timeout) {
    const QUrl url = QUrl::fromEncoded(QByteArray::fromStdString(request.url), QUrl::StrictMode);
    const std::string host = url.host().toStdString();
    QNetworkAccessManager* manager = network_manager();
    if (manager == nullptr)
        throw ConnectionError(host, "la aplicacion no esta lista");

    QNetworkRequest network_request(url);
    network_request.setTransferTimeout(static_cast<int>(timeout.count()));
    // The manager outlives the request: no cookie of one answer goes with a later request.
    network_request.setAttribute(QNetworkRequest::CookieLoadControlAttribute,
                                 QNetworkRequest::Manual);
    network_request.setAttribute(QNetworkRequest::CookieSaveControlAttribute,
                                 QNetworkRequest::Manual);
    for (const auto& [name, value] : request.headers) {
        network_request.setRawHeader(QByteArray::fromStdString(name),
                                     QByteArray::fromStdString(value));
    }
    auto exchange = std::make_shared<Exchange>();
    QMetaObject::invokeMethod(
        manager,
        [manager, exchange, network_request, method = QByteArray::fromStdString(request.method),
         body = QByteArray::fromStdString(request.body)] {
            start_request(manager, exchange, network_request, method, body);
        },
        Qt::QueuedConnection);

    // The caller's thread keeps its events moving while it waits (the window repaints), but
    // input to the window waits: a click must not start a second request in this one.
    QEventLoop loop;
    {
        std::lock_guard lock(exchange->mutex);
        if (!exchange->done)
            exchange->waiting = &loop;
    }
    if (exchange->waiting != nullptr) {
        loop.exec(QEventLoop::ExcludeUserInputEvents);
        std::lock_guard lock(exchange->mutex);
        exchange->waiting = nullptr;
    }

    std::lock_guard lock(exchange->mutex);
    if (!exchange->status.isValid() || exchange->error == QNetworkReply::RemoteHostClosedError ||
        exchange->error == QNetworkReply::OperationCanceledError ||
        exchange->error == QNetworkReply::TimeoutError) {
        throw ConnectionError(host, describe(exchange->error, timeout));
    }
    exchange->response.status = exchange->status.toInt();
    return std::move(exchange->response);
}

void open_connection_ahead(const std::string& url_text) {
    const QUrl url = QUrl::fromEncoded(QByteArray::fromStdString(url_text), QUrl::StrictMode);
    QNetworkAccessManager* manager = network_manager();
    if (manager == nullptr || !url.isValid())
        return;
    const QString host = url.host();
    const bool encrypted = url.scheme() == QStringLiteral("https");
    const auto port = static_cast<quint16>(url.port(encrypted ? 443 : 80));
    QMetaObject::invokeMethod(
        manager,
        [manager, host, port, encrypted] {
            if (!encrypted) {
                manager->connectToHost(host, port);
                return;
            }
            // The requests allow HTTP/2 (the default); a connection opened without offering it
            // would be kept apart from theirs and never used.
            QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
            configuration.setAllowedNextProtocols(
                {QSslConfiguration::ALPNProtocolHTTP2, QSslConfiguration::NextProtocolHttp1_1});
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
