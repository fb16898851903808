/*
 * Obtains and renews OAuth credentials by posting forms to the token endpoint. A first
 * authorization listens on a loopback port, sends the browser to the authorization URL and runs a
 * local event loop until a redirect or a timer settles the outcome; the code received is then
 * exchanged for tokens. A renewal needs only the stored refresh token and one request. Both paths
 * end in apply_answer, the one place where an answer changes the credentials, so a failed request
 * leaves them as they were. Errors leave as exceptions whose text carries an HTTP status or a
 * filtered error code, not the answer's body.
 */
#include "drive_service/oauth_flow.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QEventLoop>
#include <QHostAddress>
#include <QRandomGenerator>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QUrl>
#include <QUrlQuery>
#include <map>
#include <optional>

#include "drive_service/http_client.h"

namespace drive_service {

namespace {

// Keeps an identifier that came from outside (an OAuth error code) short and plain for a
// message.
std::string plain_identifier(const std::string& text) {
    // Characters outside letters, digits, "_", "-" and "." are dropped, not replaced: "bad
    // code<1>" becomes "badcode1". The result holds at most 64 characters and may be empty.
    std::string kept;
    for (char c : text) {
        if (kept.size() >= 64)
            break;
        if (std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.') {
            kept += c;
        }
    }
    return kept;
}

// With status 400 and the error code "invalid_grant" this gives "HTTP 400, invalid_grant"; without
// a usable code only "HTTP 400" remains.
std::string status_text(const HttpResponse& response) {
    std::string code = plain_identifier(parse_oauth_error(response.body));
    return "HTTP " + std::to_string(response.status) + (code.empty() ? "" : ", " + code);
}

// The fields travel in the body, so codes and secrets stay out of the URL. ConnectionError passes
// through, and each caller turns it into its own kind of error.
HttpResponse post_form(const std::string& url,
                       const std::vector<std::pair<std::string, std::string>>& fields,
                       std::chrono::milliseconds timeout) {
    return send_request(
        {"POST",
         url,
         {{"Content-Type", "application/x-www-form-urlencoded"}, {"Accept", "application/json"}},
         encode_form(fields)},
        timeout);
}

// An answer without a refresh token keeps the held one. The expiry is cleared first, so that an
// answer without a lifetime does not leave the old token's expiry on the new token; a lifetime of
// 3600 sets it one hour from now.
void apply_answer(Credentials& credentials, const TokenAnswer& answer) {
    credentials.token = answer.access_token;
    if (answer.refresh_token)
        credentials.refresh_token = answer.refresh_token;
    credentials.expiry.reset();
    if (answer.expires_in)
        credentials.expiry = Clock::now() + std::chrono::seconds(*answer.expires_in);
}

// count bytes from the system's secure generator, base64url without padding.
std::string random_text(int count) {
    // Each 3 bytes become 4 characters, so 24 bytes give 32 characters and 48 give 64. The latter
    // lies within the 43 to 128 characters PKCE allows for a verifier. The bound 256 is exclusive,
    // so every byte value can occur.
    QByteArray bytes(count, Qt::Uninitialized);
    for (char& byte : bytes)
        byte = static_cast<char>(QRandomGenerator::system()->bounded(256));
    return bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals)
        .toStdString();
}

// The S256 method of PKCE: the 32 bytes of the hash become 43 characters once the padding is left
// off. The hash is taken over the verifier's text, not over the random bytes behind it.
std::string pkce_challenge(const std::string& verifier) {
    return QCryptographicHash::hash(QByteArray::fromStdString(verifier), QCryptographicHash::Sha256)
        .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals)
        .toStdString();
}

// The message goes into the page as it is, so a caller must escape outside text first. The body is
// converted to UTF-8 before it is measured, because Content-Length counts bytes and not
// characters.
QByteArray html_page(const QString& message) {
    const QByteArray body = ("<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>Selloria"
                             "</title></head><body><p>" +
                             message + "</p></body></html>")
                                .toUtf8();
    return "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nCache-Control: no-store"
           "\r\nConnection: close\r\nContent-Length: " +
           QByteArray::number(body.size()) + "\r\n\r\n" + body;
}

// Waits up to 2 seconds for the write, since the caller's event loop may stop right afterwards and
// would then no longer send what is still queued.
void answer_and_close(QTcpSocket* socket, const QByteArray& response) {
    socket->write(response);
    socket->waitForBytesWritten(2000);
    socket->disconnectFromHost();
}

// The one redirect the browser brings back to the loopback listener.
struct Redirect {
    // One of the two is set: the code on success, otherwise the reason for the failure.
    // run_browser_flow relies on this when it reads the code after finding no failure.
    std::optional<std::string> code;
    std::optional<std::string> failure;
};

// Reads one HTTP request from a socket of the listener. Returns nullopt while the request is
// incomplete or when it was not for the redirect path (which is answered and closed here).
std::optional<Redirect> read_redirect(QTcpSocket* socket, QByteArray& buffer,
                                      const std::string& expected_state) {
    // A request can arrive in several pieces, so each call adds to the socket's own buffer and
    // examines the whole again.
    buffer += socket->readAll();
    // Bounds the memory one connection can take to 16384 bytes. Closing the socket can run the
    // disconnected handler, which erases this buffer, so it must not be touched after abort().
    if (buffer.size() > 16 * 1024) {
        socket->abort();
        return std::nullopt;
    }
    // A blank line ends the headers, with CRLF or bare LF line ends. Until it has come, the wait
    // goes on.
    if (!buffer.contains("\r\n\r\n") && !buffer.contains("\n\n"))
        return std::nullopt;
    // "GET /?code=a&state=b HTTP/1.1" splits into three parts, of which the first two are used.
    // value() gives an empty array for a missing part, so a malformed line does not read out of
    // range.
    const QList<QByteArray> request_line = buffer.left(buffer.indexOf('\n')).trimmed().split(' ');
    const QUrl target("http://127.0.0.1" + QString::fromLatin1(request_line.value(1).startsWith('/')
                                                                   ? request_line.value(1)
                                                                   : QByteArray("/?")));
    // Browsers also ask for things such as /favicon.ico; a 404 here returns nullopt, so the wait
    // for the real redirect continues.
    if (request_line.value(0) != "GET" || target.path() != "/") {
        answer_and_close(socket,
                         "HTTP/1.1 404 Not Found\r\nConnection: close\r\n"
                         "Content-Length: 0\r\n\r\n");
        return std::nullopt;
    }

    const QUrlQuery query(target);
    // Full decoding turns "4%2Fab" into "4/ab"; encode_form encodes the code again for the
    // exchange.
    const QString state = query.queryItemValue("state", QUrl::FullyDecoded);
    const QString error = query.queryItemValue("error", QUrl::FullyDecoded);
    const QString code = query.queryItemValue("code", QUrl::FullyDecoded);
    Redirect redirect;
    QString page;
    // The state comes first: an error or a code counts only in a request that carries the random
    // value of this run.
    if (state.toStdString() != expected_state) {
        redirect.failure = "la respuesta del navegador no corresponde a esta solicitud (state)";
        page = "Solicitud no valida. Vuelva a Selloria e intente de nuevo.";
    } else if (query.hasQueryItem("error")) {
        // The outside error code is filtered for the exception's text and HTML-escaped for the
        // page.
        redirect.failure =
            "el acceso no fue autorizado (" + plain_identifier(error.toStdString()) + ")";
        page = "La autorizacion no se completo: " + error.toHtmlEscaped();
    } else if (code.isEmpty()) {
        redirect.failure = "el navegador no entrego el codigo de autorizacion";
        page = "La autorizacion no se completo.";
    } else {
        redirect.code = code.toStdString();
        page = "Autorizacion completada. Puede cerrar esta ventana y volver a Selloria.";
    }
    answer_and_close(socket, html_page(page));
    return redirect;
}

}  // namespace

// Changes credentials only after a usable answer. The two exception types tell the caller whether
// the refresh token is spent or may be tried again later.
void refresh_credentials(Credentials& credentials, std::chrono::milliseconds request_timeout) {
    if (!credentials.refresh_token) {
        throw RefreshRefusedError("No hay autorizacion guardada para renovar el acceso.");
    }
    HttpResponse response;
    try {
        response = post_form(credentials.token_uri,
                             {{"grant_type", "refresh_token"},
                              {"refresh_token", *credentials.refresh_token},
                              {"client_id", credentials.client_id},
                              {"client_secret", credentials.client_secret}},
                             request_timeout);
    } catch (const ConnectionError& error) {
        throw RefreshUnreachableError(error.what());
    }
    // A server error says nothing about the grant, so it counts as unreachable, like a lost
    // connection.
    if (response.status >= 500) {
        throw RefreshUnreachableError("El servicio de autorizacion de Google no respondio (" +
                                      status_text(response) + ").");
    }
    // Only a 200 answer is parsed. One that parse_token_answer cannot use ends as a refusal too,
    // just like an error status.
    std::optional<TokenAnswer> answer;
    if (response.status == 200)
        answer = parse_token_answer(response.body);
    if (!answer) {
        throw RefreshRefusedError("Google rechazo la renovacion del acceso (" +
                                  status_text(response) + ").");
    }
    apply_answer(credentials, *answer);
}

Credentials run_browser_flow(const ClientSecrets& secrets, const std::vector<std::string>& scopes,
                             const BrowserFlowOptions& options) {
    if (QCoreApplication::instance() == nullptr) {
        throw std::runtime_error("la aplicacion no esta lista para esperar al navegador");
    }
    // The loop first: on a thread not started by Qt (a worker), it gives the thread the event
    // dispatcher the listening socket needs.
    QEventLoop loop;
    QTcpServer server;
    if (!server.listen(QHostAddress::LocalHost, 0)) {
        throw std::runtime_error(
            "no se pudo abrir el puerto local para la respuesta del navegador");
    }
    const std::string redirect_uri =
        "http://127.0.0.1:" + std::to_string(server.serverPort()) + "/";
    // Both are new for each run. The state returns with the redirect; the verifier stays here
    // until the exchange, and only its hash goes into the URL.
    const std::string state = random_text(24);
    const std::string verifier = random_text(48);
    std::string scope;
    // Scopes "a" and "b" become "a b", the space-separated form OAuth expects.
    for (const std::string& item : scopes)
        scope += (scope.empty() ? "" : " ") + item;
    // An authorization address that already has a query is extended with "&". Offline access with
    // forced consent asks Google for a refresh token, also when the user has agreed before.
    const std::string url = secrets.auth_uri +
                            (secrets.auth_uri.find('?') == std::string::npos ? "?" : "&") +
                            encode_form({{"client_id", secrets.client_id},
                                         {"redirect_uri", redirect_uri},
                                         {"response_type", "code"},
                                         {"scope", scope},
                                         {"state", state},
                                         {"code_challenge", pkce_challenge(verifier)},
                                         {"code_challenge_method", "S256"},
                                         {"access_type", "offline"},
                                         {"prompt", "consent"}});

    // Also serves as the mark that the wait is over: the handlers below set it and then stop the
    // loop.
    std::optional<Redirect> redirect;
    std::map<QTcpSocket*, QByteArray> buffers;
    QObject::connect(&server, &QTcpServer::newConnection, &loop, [&] {
        while (QTcpSocket* socket = server.nextPendingConnection()) {
            // Each connection has its own buffer, as a browser may open several at once. Once a
            // redirect is settled, data on other connections is ignored.
            QObject::connect(socket, &QTcpSocket::readyRead, &loop, [&, socket] {
                if (redirect)
                    return;
                redirect = read_redirect(socket, buffers[socket], state);
                if (redirect)
                    loop.quit();
            });
            QObject::connect(socket, &QTcpSocket::disconnected, &loop,
                             [&, socket] { buffers.erase(socket); });
        }
    });
    QTimer timer;
    timer.setSingleShot(true);
    // The timer ends the wait through the same variable, as a failure; a limit of 90000 ms reads
    // "90 segundos".
    QObject::connect(&timer, &QTimer::timeout, &loop, [&] {
        redirect = Redirect{std::nullopt, "no se recibio la respuesta del navegador en " +
                                              seconds_text(options.wait_timeout)};
        loop.quit();
    });

    // The exception's own text is replaced, since it could quote the URL.
    try {
        options.open_url(url);
    } catch (const std::exception&) {
        throw std::runtime_error("no se pudo abrir el navegador");
    }
    // The time limit starts once open_url has returned. If open_url processed events itself, the
    // redirect may already be there; the loop must then not start, because its quit() has already
    // passed.
    timer.start(options.wait_timeout);
    // Input to the window waits: the user answers in the browser, not here.
    if (!redirect)
        loop.exec(QEventLoop::ExcludeUserInputEvents);
    server.close();
    if (redirect->failure)
        throw std::runtime_error(*redirect->failure);

    HttpResponse response;
    try {
        // The redirect URI must equal the one in the authorization request, and the verifier must
        // match the challenge sent there, or the server refuses the code.
        response = post_form(secrets.token_uri,
                             {{"grant_type", "authorization_code"},
                              {"code", *redirect->code},
                              {"redirect_uri", redirect_uri},
                              {"client_id", secrets.client_id},
                              {"client_secret", secrets.client_secret},
                              {"code_verifier", verifier}},
                             options.request_timeout);
    } catch (const ConnectionError& error) {
        throw std::runtime_error(std::string("no se pudo canjear el codigo de autorizacion. ") +
                                 error.what());
    }
    std::optional<TokenAnswer> answer;
    if (response.status == 200)
        answer = parse_token_answer(response.body);
    if (!answer) {
        throw std::runtime_error("Google rechazo el canje del codigo de autorizacion (" +
                                 status_text(response) + ")");
    }
    // The endpoint and client data are stored with the tokens, so refresh_credentials can work
    // later without the client-secrets file.
    Credentials credentials;
    credentials.token_uri = secrets.token_uri;
    credentials.client_id = secrets.client_id;
    credentials.client_secret = secrets.client_secret;
    credentials.scopes = scopes;
    apply_answer(credentials, *answer);
    return credentials;
}

}  // namespace drive_service
