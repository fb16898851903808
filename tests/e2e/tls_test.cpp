// The program behind TLS with a real round trip, as it meets Google: the fake Google server
// behind the shared TLS front, whose log counts the TCP connections the program opens. The
// command line and the window keep their connections: a few for a whole emitir, none new for a
// run in the window after connecting.
#include <QApplication>
#include <QDialog>
#include <QLineEdit>
#include <QMainWindow>
#include <QProcess>
#include <QPushButton>
#include <QSslConfiguration>
#include <QTest>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "app/desktop_services.h"
#include "app/selloria_app.h"
#include "config/config.h"
#include "docx_fixture.h"
#include "fake_google_server.h"
#include "test_support.h"
#include "tls_front.h"

namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

QString to_qstring(const fs::path& path) {
    return QString::fromStdString(path.string());
}

// The client file and a saved authorization with every endpoint behind the front.
void write_authorization(const fs::path& credentials_dir, fake_google::FakeGoogleServer& google,
                         const test_support::TlsFront& front) {
    fs::create_directories(credentials_dir);
    std::string client = google.credentials_json();
    const std::string from = google.base_url();
    for (std::size_t at = client.find(from); at != std::string::npos;
         at = client.find(from, at + front.url().size()))
        client.replace(at, from.size(), front.url());
    test_support::write_file(credentials_dir / "credentials.json", client);
    test_support::write_file(
        credentials_dir / "token.json",
        google.token_file_json(google.issue_access_token(), google.issue_refresh_token(),
                               std::chrono::system_clock::now() + std::chrono::hours(1)));
}

std::size_t documents_in(const fake_google::FakeGoogleServer& google) {
    std::size_t count = 0;
    for (const fake_google::DriveFile& file : google.files())
        count += file.mime_type == "application/pdf" ? 1 : 0;
    return count;
}

}  // namespace

class TlsConnections : public QObject {
    Q_OBJECT

  private slots:
    void initTestCase() {
        const std::string reason = test_support::TlsFront::unavailable_reason();
        if (!reason.empty())
            QSKIP(reason.c_str());
    }

    // `emitir` of several documents through the front: the harness trusts the front's
    // authority only when told to, and then keeps a few connections for the whole command.
    void emitir_keeps_its_connections() {
        fake_google::FakeGoogleServer google;
        test_support::TlsFront front(google.base_url(), milliseconds(20));
        test_support::TemporaryDirectory folder;
        const fs::path harness = folder.path() / "selloria_harness";
        fs::copy_file(
            QCoreApplication::applicationDirPath().toStdString() + "/harness/selloria_harness",
            harness);
        write_authorization(folder.path() / "credentials", google, front);
        test_support::write_file(folder.path() / "clave.txt", "clave-de-prueba\n");
        QStringList arguments{QString::fromStdString(front.url()), "emitir", "--contrasena-archivo",
                              to_qstring(folder.path() / "clave.txt")};
        constexpr int DOCUMENTS = 6;
        for (int i = 1; i <= DOCUMENTS; ++i) {
            const fs::path document = folder.path() / ("Acta_" + std::to_string(i) + ".docx");
            docx_fixture::write_paragraphs(document, {"Acta numero " + std::to_string(i)});
            arguments << to_qstring(document);
        }
        const auto run = [&](bool trust) {
            QProcess child;
            QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
            environment.insert("XDG_CACHE_HOME", to_qstring(folder.path() / "cache"));
            environment.remove("SELLORIA_TEST_CA_FILE");
            if (trust)
                environment.insert("SELLORIA_TEST_CA_FILE", to_qstring(front.authority_file()));
            child.setProcessEnvironment(environment);
            child.start(to_qstring(harness), arguments);
            child.waitForFinished(300000);
            return std::pair{child.exitCode(),
                             child.readAllStandardError() + child.readAllStandardOutput()};
        };

        // Unknown to the system, the front's certificate is refused: Drive is unreachable.
        const auto [refused_status, refused_text] = run(false);
        QCOMPARE(refused_status, 69);
        QVERIFY2(refused_text.contains("fallo la verificacion TLS del servidor"),
                 refused_text.constData());
        QCOMPARE(documents_in(google), std::size_t(0));

        const int before = front.connections();
        const auto [status, text] = run(true);
        QVERIFY2(status == 0, text.constData());
        QCOMPARE(documents_in(google), std::size_t(DOCUMENTS));
        // One connection per document sent at once (the batch publishes up to three), whatever
        // the number of documents; before, each request opened its own.
        const int opened = front.connections() - before;
        qInfo("emitir of %d documents: %d requests over %d TCP connections", DOCUMENTS,
              int(google.requests().size()), opened);
        QVERIFY2(opened >= 1 && opened <= 4, QByteArray::number(opened).constData());
    }

    // The window after connecting and choosing a document: the press finds the connection open
    // and the id reserved, and the run opens no connection of its own.
    void window_run_opens_no_connection() {
        fake_google::FakeGoogleServer google;
        test_support::TlsFront front(google.base_url(), milliseconds(20));
        QSslConfiguration trusted = QSslConfiguration::defaultConfiguration();
        const QSslConfiguration saved = trusted;
        QVERIFY(trusted.addCaCertificates(to_qstring(front.authority_file())));
        QSslConfiguration::setDefaultConfiguration(trusted);

        test_support::TemporaryDirectory base_dir;
        config::load(base_dir.path());
        write_authorization(config::CREDENTIALS_FILE.parent_path(), google, front);
        const fs::path document = base_dir.path() / "Constancia.docx";
        docx_fixture::write_paragraphs(document, {"Constancia", "Se deja constancia."});
        const app::DesktopServices original = app::desktop();
        app::desktop().open_file_name = [&](QWidget*, const QString&, const QString&,
                                            const QString&) { return to_qstring(document); };
        app::desktop().information = [](QWidget*, const QString&, const QString&) {};
        {
            QMainWindow root;
            app::SelloriaApp selloria(&root, front.url());
            root.show();
            QTest::mouseClick(selloria.btn_connect, Qt::LeftButton);
            // Connecting runs on a worker: wait for it (and its settling) to end.
            QTRY_VERIFY_WITH_TIMEOUT(!selloria.session->busy(), 30000);
            QCoreApplication::processEvents();
            QVERIFY(selloria.drive_connected());
            QTest::mouseClick(selloria.btn_browse, Qt::LeftButton);
            QTest::keyClicks(selloria.entry_password, QStringLiteral("clave2024"));
            QTest::keyClicks(selloria.entry_password2, QStringLiteral("clave2024"));
            // What choosing the document opened has settled.
            QTest::qWait(500);
            const int before = front.connections();
            const std::size_t id_requests = google.requests("/drive/v3/files/generateIds").size();
            QVERIFY(before >= 1);

            QTest::mouseClick(selloria.btn_process, Qt::LeftButton);
            QTRY_VERIFY_WITH_TIMEOUT(!selloria.session->busy(), 180000);
            QCoreApplication::processEvents();
            QCOMPARE(selloria.progress_modal->windowTitle(), QStringLiteral("Documento generado"));
            QCOMPARE(documents_in(google), std::size_t(1));
            QCOMPARE(front.connections(), before);
            QCOMPARE(google.requests("/drive/v3/files/generateIds").size(), id_requests);
        }
        app::desktop() = original;
        QSslConfiguration::setDefaultConfiguration(saved);
    }
};

QTEST_MAIN(TlsConnections)

#include "tls_test.moc"
