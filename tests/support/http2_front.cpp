/*
 * Runs nghttpx as a child process before a plain-HTTP server, and relays TCP connections on a
 * thread of its own. The front writes its certificates and picks its port once, and restart()
 * reuses both, so url() stays valid. The relay's public methods reach Worker through blocking
 * queued calls, because its server and sockets belong to that thread; only the counter of accepted
 * connections is read directly.
 */
#include "http2_front.h"

#include <QHostAddress>
#include <QPointer>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <atomic>
#include <csignal>
#include <stdexcept>
#include <thread>

#include "tls_front.h"

namespace test_support {

namespace fs = std::filesystem;

namespace {

// A port free now, for a program that wants to be told where to listen.
int free_port() {
    QTcpServer probe;
    if (!probe.listen(QHostAddress::LocalHost, 0))
        throw std::runtime_error("no free port on 127.0.0.1");
    // The probe stops listening when it goes out of scope here, which leaves the port for nghttpx
    // to bind.
    return probe.serverPort();
}

bool accepts_connections(int port) {
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, static_cast<quint16>(port));
    return socket.waitForConnected(200);
}

}  // namespace

std::string Http2Front::unavailable_reason() {
    for (const char* tool : {"nghttpx", "openssl"}) {
        // The second search covers the system folders, which the PATH of an ordinary user often
        // lacks.
        if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty() &&
            QStandardPaths::findExecutable(QString::fromLatin1(tool), {"/usr/sbin", "/sbin"})
                .isEmpty())
            return std::string(tool) + " is not installed (Debian: nghttp2-proxy, openssl)";
    }
    return {};
}

Http2Front::Http2Front(const std::string& upstream, Http2FrontOptions options)
    : upstream_(upstream), options_(options) {
    write_test_certificates(folder_.path());
    const std::string prefix = "http://";
    if (upstream_.rfind(prefix, 0) == 0)
        upstream_ = upstream_.substr(prefix.size());
    port_ = free_port();
    start();
}

Http2Front::~Http2Front() {
    // Fronts replaced by restart() are still in the list and may still be draining, so they are
    // killed along with the current one.
    for (const auto& process : processes_) {
        process->kill();
        process->waitForFinished();
    }
}

std::string Http2Front::url() const {
    return "https://localhost:" + std::to_string(port_);
}

void Http2Front::start() {
    QString program = QStandardPaths::findExecutable(QStringLiteral("nghttpx"));
    if (program.isEmpty())
        program = QStandardPaths::findExecutable(QStringLiteral("nghttpx"), {"/usr/sbin"});
    const std::string backend = upstream_.substr(0, upstream_.rfind(':')) + "," +
                                upstream_.substr(upstream_.rfind(':') + 1);
    const auto dir = folder_.path();
    QStringList arguments = {
        "--conf=/dev/null",
        "--single-process",
        "--no-ocsp",
        "--workers=1",
        QString::fromStdString("--frontend=127.0.0.1," + std::to_string(port_)),
        QString::fromStdString("--backend=" + backend),
        QString::fromStdString(
            "--frontend-keep-alive-timeout=" + std::to_string(options_.keep_alive.count()) + "ms"),
        QString::fromStdString(
            "--frontend-http2-read-timeout=" + std::to_string(options_.keep_alive.count()) + "ms"),
        QString::fromStdString("--errorlog-file=" + (dir / "front.log").string()),
        "--accesslog-file=/dev/null",
        QString::fromStdString((dir / "server.key").string()),
        QString::fromStdString((dir / "server.pem").string()),
    };
    if (options_.max_requests > 0)
        arguments << QStringLiteral("--frontend-max-requests=%1").arg(options_.max_requests);
    auto process = std::make_unique<QProcess>();
    process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process->start(program, arguments);
    if (!process->waitForStarted(10000))
        throw std::runtime_error("nghttpx did not start");
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // A started process is not yet a listening one, so the port is tried until it answers, the
    // process ends or ten seconds pass.
    while (!accepts_connections(port_)) {
        if (std::chrono::steady_clock::now() > until || process->state() != QProcess::Running) {
            process->kill();
            process->waitForFinished();
            throw std::runtime_error("nghttpx did not listen on port " + std::to_string(port_));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Only a front that passed the wait is kept. A failed one was killed and waited for above, so
    // processes_.back() still names the last one that worked.
    processes_.push_back(std::move(process));
}

void Http2Front::restart() {
    ::kill(static_cast<pid_t>(processes_.back()->processId()), SIGQUIT);
    // The draining front closes its listener at once; the new one takes the port.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // While the old front holds the port, the new nghttpx can fail to bind and exit, which start()
    // reports by throwing; that means try again. The deadline is checked only after a failed
    // attempt, and then the last error goes to the caller.
    for (;;) {
        try {
            start();
            return;
        } catch (const std::runtime_error&) {
            if (std::chrono::steady_clock::now() > until)
                throw;
        }
    }
}

// The relay's objects, on its own thread.
class BlackHoleRelay::Worker : public QObject {
  public:
    explicit Worker(int target_port) : target_port_(target_port) {}

    // Runs on the relay's thread, so that the server is created there. Returns 0 on failure, which
    // no listening socket has as its port.
    int listen() {
        server_ = new QTcpServer(this);
        if (!server_->listen(QHostAddress::LocalHost, 0))
            return 0;
        connect(server_, &QTcpServer::newConnection, this, &Worker::accept);
        return server_->serverPort();
    }

    // Marks the pairs accepted so far. A later connection gets a new flag that starts as false, so
    // it is forwarded normally.
    void swallow() {
        for (const auto& pair : pairs_)
            *pair = true;
    }

    // Atomic because connections() reads it from the caller's thread while accept() raises it on
    // the relay's.
    std::atomic<int> accepted{0};

  private:
    void accept() {
        while (QTcpSocket* client = server_->nextPendingConnection()) {
            ++accepted;
            // As a child of client, upstream is deleted together with it by the deleteLater()
            // below.
            auto* upstream = new QTcpSocket(client);
            // Shared by the lambdas and pairs_, so swallow() can still set the flag after the
            // sockets are gone.
            auto swallowed = std::make_shared<bool>(false);
            pairs_.push_back(swallowed);
            const auto forward = [swallowed](QTcpSocket* from, QTcpSocket* to) {
                // Read even when swallowed: the bytes are taken from the sender and dropped, so
                // its writes do not stall on a full buffer.
                const QByteArray bytes = from->readAll();
                if (!*swallowed)
                    to->write(bytes);
            };
            connect(client, &QTcpSocket::readyRead, upstream, [=] { forward(client, upstream); });
            connect(upstream, &QTcpSocket::readyRead, client, [=] { forward(upstream, client); });
            // Passes on any client bytes still unread when the upstream connection is made.
            connect(upstream, &QTcpSocket::connected, client, [=] { forward(client, upstream); });
            // A black hole does not tell either side that the other has gone.
            connect(client, &QTcpSocket::disconnected, client, [=] {
                if (!*swallowed)
                    upstream->disconnectFromHost();
                client->deleteLater();
            });
            connect(upstream, &QTcpSocket::disconnected, client, [=] {
                if (!*swallowed)
                    client->disconnectFromHost();
            });
            upstream->connectToHost(QHostAddress::LocalHost, static_cast<quint16>(target_port_));
        }
    }

    int target_port_;
    QTcpServer* server_ = nullptr;
    std::vector<std::shared_ptr<bool>> pairs_;
};

BlackHoleRelay::BlackHoleRelay(int target_port) : thread_(std::make_unique<QThread>()) {
    worker_ = new Worker(target_port);
    worker_->moveToThread(thread_.get());
    thread_->start();
    // Needs the thread already running. The blocking call returns after listen() has finished, so
    // port_ is set before it is tested.
    QMetaObject::invokeMethod(
        worker_, [this] { port_ = worker_->listen(); }, Qt::BlockingQueuedConnection);
    if (port_ == 0)
        throw std::runtime_error("the relay could not listen");
}

BlackHoleRelay::~BlackHoleRelay() {
    // The worker is deleted on its own thread, as its sockets require, and before quit(), because
    // the call needs a running event loop.
    QMetaObject::invokeMethod(
        worker_, [this] { delete worker_; }, Qt::BlockingQueuedConnection);
    thread_->quit();
    thread_->wait();
}

void BlackHoleRelay::swallow() {
    // Once this returns the flags are set, so a test can go on at once. It must be called from
    // another thread than the relay's, or it would wait for itself.
    QMetaObject::invokeMethod(
        worker_, [this] { worker_->swallow(); }, Qt::BlockingQueuedConnection);
}

int BlackHoleRelay::connections() const {
    return worker_->accepted.load();
}

}  // namespace test_support
