// Drive over TLS with a real round trip, as on the internet: the fake Google server behind the
// shared TLS front (150 ms round trip: the TCP connect, the TLS handshake and every byte pay
// it), whose log counts the TCP connections.
//  (a) 20 one-page documents in one `emitir` (the end-to-end harness, office start included)
//      through the front, against the same command on the plain fake with 150 ms added to every
//      request: the time a kept connection saves shows as the ratio, with the connections.
//  (b) the window after connecting and choosing a document: from the press of "Procesar
//      documento" to the finished window, after one run that loaded what a run needs, and the
//      TCP connections the run opened.
// Prints each figure beside its goal; skips when the front cannot run here.
#include <stdlib.h>

#include <QApplication>
#include <QDialog>
#include <QLineEdit>
#include <QMainWindow>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>
#include <QSslConfiguration>
#include <QThread>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/desktop_services.h"
#include "app/selloria_app.h"
#include "bench_documents.h"
#include "config/config.h"
#include "docx_fixture.h"
#include "fake_google_server.h"
#include "pdf_processor/office_converter.h"
#include "pdf_processor/office_converter_resident.h"
#include "test_support.h"
#include "tls_front.h"

namespace fs = std::filesystem;
using std::chrono::milliseconds;

namespace {

constexpr auto ROUND_TRIP = milliseconds(150);
constexpr int DOCUMENTS = 20;

QString to_qstring(const fs::path& path) {
    return QString::fromStdString(path.string());
}

// The client file and a saved authorization for the server at api_root.
void write_authorization(const fs::path& credentials_dir, fake_google::FakeGoogleServer& google,
                         const std::string& api_root) {
    fs::create_directories(credentials_dir);
    std::string client = google.credentials_json();
    const std::string from = google.base_url();
    for (std::size_t at = client.find(from); at != std::string::npos;
         at = client.find(from, at + api_root.size()))
        client.replace(at, from.size(), api_root);
    test_support::write_file(credentials_dir / "credentials.json", client);
    test_support::write_file(
        credentials_dir / "token.json",
        google.token_file_json(google.issue_access_token(), google.issue_refresh_token(),
                               std::chrono::system_clock::now() + std::chrono::hours(1)));
}

// Seconds that `emitir` of the documents takes against api_root; negative when it failed.
double emitir_seconds(fake_google::FakeGoogleServer& google, const std::string& api_root,
                      const std::string& authority_file) {
    test_support::TemporaryDirectory folder;
    const fs::path harness = folder.path() / "selloria_harness";
    fs::copy_file(SELLORIA_HARNESS, harness);
    write_authorization(folder.path() / "credentials", google, api_root);
    test_support::write_file(folder.path() / "clave.txt", "clave-de-prueba\n");
    QStringList arguments{QString::fromStdString(api_root), "emitir", "--contrasena-archivo",
                          to_qstring(folder.path() / "clave.txt")};
    for (int i = 1; i <= DOCUMENTS; ++i) {
        const fs::path document = folder.path() / ("Certificado_" + std::to_string(i) + ".docx");
        docx_fixture::write_paragraphs(document, {"Certificado numero " + std::to_string(i)});
        arguments << to_qstring(document);
    }
    QProcess child;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    if (!authority_file.empty())
        environment.insert("SELLORIA_TEST_CA_FILE", QString::fromStdString(authority_file));
    child.setProcessEnvironment(environment);
    const auto started = std::chrono::steady_clock::now();
    child.start(to_qstring(harness), arguments);
    if (!child.waitForFinished(600000) || child.exitCode() != 0) {
        std::fprintf(stderr, "emitir ended with %d\n%s\n", child.exitCode(),
                     child.readAllStandardError().constData());
        return -1;
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
}

// Runs the event loop until done() or the limit; false when the limit came first.
bool run_until(const std::function<bool()>& done, std::chrono::seconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QThread::msleep(1);
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication application(argc, argv);
    const std::string unavailable = test_support::TlsFront::unavailable_reason();
    if (!unavailable.empty()) {
        std::printf("bench_connections: skipped, %s\n", unavailable.c_str());
        return 0;
    }

    // (a) The command line.
    double plain_seconds = 0;
    {
        fake_google::FakeGoogleServer google;
        google.set_latency(ROUND_TRIP);
        plain_seconds = emitir_seconds(google, google.base_url(), {});
    }
    double tls_seconds = 0;
    int command_connections = 0;
    std::size_t command_requests = 0;
    {
        fake_google::FakeGoogleServer google;
        test_support::TlsFront front(google.base_url(), ROUND_TRIP);
        tls_seconds = emitir_seconds(google, front.url(), front.authority_file().string());
        command_connections = front.connections();
        command_requests = google.requests().size();
    }
    if (plain_seconds <= 0 || tls_seconds <= 0)
        return 1;
    std::printf("bench_connections: Drive behind TLS with a %lld ms round trip\n",
                static_cast<long long>(ROUND_TRIP.count()));
    std::printf(
        "  emitir of %d one-page documents: %.2f s through TLS, %.2f s on the plain fake with "
        "%lld ms per request: %.2fx (goal <= 1.1)\n",
        DOCUMENTS, tls_seconds, plain_seconds, static_cast<long long>(ROUND_TRIP.count()),
        tls_seconds / plain_seconds);
    std::printf("  its TCP connections: %d for %zu requests (goal <= 4)\n", command_connections,
                command_requests);
    std::fflush(stdout);

    // (b) The window.
    fake_google::FakeGoogleServer google;
    test_support::TlsFront front(google.base_url(), ROUND_TRIP);
    QSslConfiguration trusted = QSslConfiguration::defaultConfiguration();
    trusted.addCaCertificates(QString::fromStdString(front.authority_file().string()));
    QSslConfiguration::setDefaultConfiguration(trusted);
    test_support::TemporaryDirectory base_dir;
    config::load(base_dir.path());
    write_authorization(config::CREDENTIALS_FILE.parent_path(), google, front.url());
    // Each run issues a document of its own: the same one again would stop at the question
    // whether to issue a second copy.
    fs::path document;
    app::desktop().open_file_name = [&](QWidget*, const QString&, const QString&, const QString&) {
        return to_qstring(document);
    };
    app::desktop().information = [](QWidget*, const QString&, const QString&) {};

    pdf_processor::ResidentOfficeOptions options;
    options.profiles_dir = base_dir.path() / "perfiles";
    auto resident = std::make_shared<pdf_processor::ResidentOfficeConverter>(options);
    pdf_processor::set_office_converter(resident);

    QMainWindow root;
    app::SelloriaApp selloria(&root, front.url());
    root.show();
    selloria.btn_connect->click();
    resident->warm_up();
    // Connecting runs on a worker; the window hears of it through its event queue.
    run_until([&] { return !selloria.session->busy(); }, std::chrono::seconds(30));
    QCoreApplication::processEvents();
    if (!selloria.drive_connected() || !resident->wait_until_ready(std::chrono::minutes(3))) {
        std::fputs("bench_connections: the window did not connect or the office did not start\n",
                   stderr);
        return 1;
    }
    // One run as the user makes it: choose, type, press; the time from the press to the
    // finished window, and the connections opened meanwhile.
    struct Run {
        double seconds = -1;
        int new_connections = 0;
    };
    const auto window_run = [&] {
        Run run;
        static int runs = 0;
        document = base_dir.path() / ("Contrato " + std::to_string(++runs) + ".docx");
        bench::write_document(document, 1);
        selloria.btn_browse->click();
        selloria.entry_password->setText(QStringLiteral("clave2024"));
        selloria.entry_password2->setText(QStringLiteral("clave2024"));
        // The user types for longer than choosing needs to settle.
        run_until([] { return false; }, std::chrono::seconds(1));
        const int before = front.connections();
        const auto pressed = std::chrono::steady_clock::now();
        selloria.btn_process->click();
        // Finished as the user sees it: the window offers the next document.
        if (!run_until([&] { return selloria.btn_new->isVisible(); }, std::chrono::seconds(120))) {
            if (selloria.log_text)
                std::fprintf(stderr, "%s\n",
                             selloria.log_text->toPlainText().toLocal8Bit().constData());
            return run;
        }
        run.seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - pressed).count();
        run.new_connections = front.connections() - before;
        selloria.progress_close_btn->click();
        selloria.btn_new->click();
        return run;
    };
    const Run first = window_run();
    const Run second = window_run();
    pdf_processor::set_office_converter(nullptr);
    if (first.seconds < 0 || second.seconds < 0) {
        std::fputs("bench_connections: a run in the window failed\n", stderr);
        return 1;
    }

    std::printf(
        "  window, press to finished window: %.3f s (goal <= 0.8), %d new TCP connections "
        "(goal 0); the first run after connecting: %.3f s, %d new\n",
        second.seconds, second.new_connections, first.seconds, first.new_connections);
    return 0;
}
