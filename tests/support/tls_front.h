// A TLS front with a real round-trip time before a plain-HTTP test server (such as the fake
// Google server): the shared tools' slow_tls_proxy.py, with a certificate for localhost signed
// by a certificate authority made for the occasion with OpenSSL. The front logs every TCP
// connection it accepts, so a test can count the connections a client opened.
#pragma once

#include <QProcess>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "test_support.h"

namespace test_support {

// A certificate authority made for the occasion with OpenSSL (ca.pem, ca.key) and a certificate
// for localhost and 127.0.0.1 signed by it (server.pem, server.key), written into dir.
void write_test_certificates(const std::filesystem::path& dir);

class TlsFront {
  public:
    // Why a front cannot run here (no proxy script, no python3 or openssl), or empty text.
    static std::string unavailable_reason();

    // Starts the front before upstream ("http://127.0.0.1:PORT"), every byte delayed by half
    // the round trip each way and each connection by a whole one. Throws std::runtime_error
    // when it does not start.
    TlsFront(const std::string& upstream, std::chrono::milliseconds round_trip);
    ~TlsFront();
    TlsFront(const TlsFront&) = delete;
    TlsFront& operator=(const TlsFront&) = delete;

    // "https://localhost:PORT".
    const std::string& url() const { return url_; }
    // The PEM file of the authority that signed the front's certificate.
    std::filesystem::path authority_file() const { return folder_.path() / "ca.pem"; }
    // TCP connections accepted so far.
    int connections() const;

  private:
    TemporaryDirectory folder_;
    std::unique_ptr<QProcess> proxy_;
    std::string url_;
};

}  // namespace test_support
