#include "drive_service/http_client.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QUrl>
#include <memory>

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

}  // namespace

HttpResponse send_request(const HttpRequest& request, std::chrono::milliseconds timeout) {
    const QUrl url = QUrl::fromEncoded(QByteArray::fromStdString(request.url), QUrl::StrictMode);
    const std::string host = url.host().toStdString();
    if (QCoreApplication::instance() == nullptr) {
        throw ConnectionError(host, "la aplicacion no esta lista");
    }

    // Created per call on the calling thread: a network manager belongs to the thread that made
    // it, and the worker thread of a run has no event loop of its own.
    QNetworkAccessManager manager;
    manager.setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
    QNetworkRequest network_request(url);
    network_request.setTransferTimeout(static_cast<int>(timeout.count()));
    for (const auto& [name, value] : request.headers) {
        network_request.setRawHeader(QByteArray::fromStdString(name),
                                     QByteArray::fromStdString(value));
    }
    std::unique_ptr<QNetworkReply> reply(
        manager.sendCustomRequest(network_request, QByteArray::fromStdString(request.method),
                                  QByteArray::fromStdString(request.body)));

    if (!reply->isFinished()) {
        QEventLoop loop;
        QObject::connect(reply.get(), &QNetworkReply::finished, &loop, &QEventLoop::quit);
        // Input to the window waits: a click must not start a second request in this one.
        loop.exec(QEventLoop::ExcludeUserInputEvents);
    }

    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!status.isValid() || reply->error() == QNetworkReply::RemoteHostClosedError ||
        reply->error() == QNetworkReply::OperationCanceledError ||
        reply->error() == QNetworkReply::TimeoutError) {
        throw ConnectionError(host, describe(reply->error(), timeout));
    }
    HttpResponse response;
    response.status = status.toInt();
    response.body = reply->readAll().toStdString();
    for (const auto& [name, value] : reply->rawHeaderPairs())
        response.headers.emplace_back(name.toStdString(), value.toStdString());
    return response;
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
