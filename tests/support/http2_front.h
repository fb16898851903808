// An HTTP/2 front as the big providers run them before a plain-HTTP test server (such as the
// fake Google server): Debian's nghttpx, TLS with ALPN (h2 and http/1.1) under a certificate
// for localhost from a certificate authority made for the occasion. It can limit the requests
// of one connection (GOAWAY on HTTP/2, "Connection: close" on HTTP/1.1), close idle
// connections, and drain and restart as a reload does. A relay before it can turn the
// connections open at one moment into black holes.
#pragma once

#include <QProcess>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "test_support.h"

class QThread;

namespace test_support {

struct Http2FrontOptions {
    int max_requests = 0;                         // per connection; 0: no limit
    std::chrono::milliseconds keep_alive{60000};  // idle connections are closed after this
};

class Http2Front {
  public:
    // Why a front cannot run here (nghttpx or openssl missing), or empty text.
    static std::string unavailable_reason();

    // Starts the front before upstream ("http://127.0.0.1:PORT"). Throws std::runtime_error
    // when it does not start.
    explicit Http2Front(const std::string& upstream, Http2FrontOptions options = {});
    ~Http2Front();
    Http2Front(const Http2Front&) = delete;
    Http2Front& operator=(const Http2Front&) = delete;

    // "https://localhost:PORT".
    std::string url() const;
    int port() const { return port_; }
    // The PEM file of the authority that signed the front's certificate.
    std::filesystem::path authority_file() const { return folder_.path() / "ca.pem"; }

    // A graceful shutdown (SIGQUIT: no new connection, each open one drained, GOAWAY on
    // HTTP/2) and a new front on the same port at once, as a reload or a restart does.
    void restart();

  private:
    void start();

    TemporaryDirectory folder_;
    std::string upstream_;
    Http2FrontOptions options_;
    int port_ = 0;
    std::vector<std::unique_ptr<QProcess>> processes_;  // the current one last
};

// A TCP relay on 127.0.0.1 before a port: bytes go through unchanged until swallow() is
// called; from then on the connections open at that moment carry nothing either way and stay
// open (as after a NAT time-out or a suspended laptop), while new connections go through.
class BlackHoleRelay {
  public:
    explicit BlackHoleRelay(int target_port);
    ~BlackHoleRelay();
    BlackHoleRelay(const BlackHoleRelay&) = delete;
    BlackHoleRelay& operator=(const BlackHoleRelay&) = delete;

    int port() const { return port_; }
    void swallow();
    // TCP connections accepted so far.
    int connections() const;

    class Worker;

  private:
    std::unique_ptr<QThread> thread_;
    Worker* worker_ = nullptr;  // lives on thread_
    int port_ = 0;
};

}  // namespace test_support
