/*
 * Puts a TLS proxy, run as a python3 child process, in front of a plain-HTTP server. The
 * constructor makes certificates in the object's own folder, starts the proxy with them and blocks
 * until its first output line gives the address kept in url_. After that the proxy's log file is
 * the way back: connections() counts from it. The constructor does not call unavailable_reason, so
 * a missing tool shows up there as an exception.
 */
#include "tls_front.h"

#include <QStandardPaths>
#include <fstream>
#include <stdexcept>
#include <vector>

namespace test_support {

namespace fs = std::filesystem;

namespace {

const fs::path PROXY = SELLORIA_TLS_PROXY;

// Needs at least one argument, as the message names the first. Throwing stops the caller before a
// later step uses a file that was not made.
void run_openssl(const std::vector<std::string>& arguments) {
    std::vector<std::string> command{"openssl"};
    command.insert(command.end(), arguments.begin(), arguments.end());
    const CommandResult result = run_command(command);
    if (result.exit_code != 0)
        throw std::runtime_error("openssl " + arguments.front() + " failed: " + result.error);
}

}  // namespace

std::string TlsFront::unavailable_reason() {
    std::error_code error;
    if (!fs::is_regular_file(PROXY, error))
        return "no TLS front at " + PROXY.string() + " (SELLORIA_SHARED_DIR)";
    for (const char* tool : {"python3", "openssl"}) {
        if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty())
            return std::string(tool) + " is not installed";
    }
    return {};
}

// The order is fixed: signing needs the authority's key and certificate from the first step and
// the server's request from the second. -nodes leaves the keys unencrypted, so openssl asks for no
// passphrase.
void write_test_certificates(const fs::path& dir) {
    const auto file = [&](const char* name) { return (dir / name).string(); };
    // P-256 keys: made at once, unlike RSA ones.
    const std::vector<std::string> new_key = {"-newkey", "ec", "-pkeyopt",
                                              "ec_paramgen_curve:prime256v1", "-nodes"};
    std::vector<std::string> ca = {"req", "-x509"};
    ca.insert(ca.end(), new_key.begin(), new_key.end());
    ca.insert(ca.end(),
              {"-keyout", file("ca.key"), "-out", file("ca.pem"), "-days", "2", "-subj",
               "/CN=Selloria test authority", "-addext", "basicConstraints=critical,CA:TRUE",
               "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
    run_openssl(ca);
    std::vector<std::string> request = {"req"};
    request.insert(request.end(), new_key.begin(), new_key.end());
    request.insert(request.end(), {"-keyout", file("server.key"), "-out", file("server.csr"),
                                   "-subj", "/CN=localhost"});
    run_openssl(request);
    // The extensions are given when signing, because x509 -req does not copy them from a request
    // by default. Clients match the host against subjectAltName, hence both the name and the
    // address.
    write_file(dir / "server.ext",
               "subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\n"
               "keyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n");
    run_openssl({"x509", "-req", "-in", file("server.csr"), "-CA", file("ca.pem"), "-CAkey",
                 file("ca.key"), "-CAcreateserial", "-out", file("server.pem"), "-days", "2",
                 "-extfile", file("server.ext")});
}

TlsFront::TlsFront(const std::string& upstream, std::chrono::milliseconds round_trip) {
    const fs::path dir = folder_.path();
    const auto file = [&](const char* name) { return (dir / name).string(); };
    write_test_certificates(dir);

    const std::string prefix = "http://";
    const std::string target =
        upstream.rfind(prefix, 0) == 0 ? upstream.substr(prefix.size()) : upstream;
    proxy_ = std::make_unique<QProcess>();
    // The proxy's errors go to the test's own standard error, which leaves standard output for the
    // address line.
    proxy_->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    proxy_->start(QStringLiteral("python3"),
                  {QString::fromStdString(PROXY.string()), QStringLiteral("--upstream"),
                   QString::fromStdString(target), QStringLiteral("--rtt-ms"),
                   QString::number(round_trip.count()), QStringLiteral("--cert"),
                   QString::fromStdString(file("server.pem")), QStringLiteral("--key"),
                   QString::fromStdString(file("server.key")), QStringLiteral("--log"),
                   QString::fromStdString(file("connections.log"))});
    const QByteArray announce = "listening on ";
    QByteArray line;
    // The line may arrive in pieces, so they are joined until a newline comes. The 20 seconds
    // apply to each wait; a timeout or an ended proxy leaves the loop with what has arrived.
    while (!line.contains('\n') && proxy_->waitForReadyRead(20000))
        line += proxy_->readAllStandardOutput();
    // On this throw the destructor below does not run, but the members' do: proxy_ is declared
    // after folder_, so QProcess kills the proxy before the folder is removed.
    if (!line.startsWith(announce))
        throw std::runtime_error("the TLS front did not start: " + line.toStdString());
    url_ = line.mid(announce.size()).trimmed().toStdString();
}

TlsFront::~TlsFront() {
    // Runs before the members are destroyed, so the proxy has ended when folder_ deletes its log
    // and keys.
    proxy_->kill();
    proxy_->waitForFinished();
}

int TlsFront::connections() const {
    // Read afresh on each call; a log that does not exist yet counts as 0.
    std::ifstream log(folder_.path() / "connections.log");
    int count = 0;
    for (std::string line; std::getline(log, line);)
        count += line.rfind("connect ", 0) == 0 ? 1 : 0;
    return count;
}

}  // namespace test_support
