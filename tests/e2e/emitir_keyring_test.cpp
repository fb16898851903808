// `selloria emitir` after the window connected on a desktop with a keyring: the window keeps
// the authorization in the keyring (no token file), and the command must find it there. Runs
// inside a private D-Bus session with an unlocked gnome-keyring (tests/drive_service/with_keyring).
#include <QCoreApplication>
#include <QProcess>
#include <QTest>
#include <chrono>
#include <filesystem>

#include "config/config.h"
#include "docx_fixture.h"
#include "drive_service/token_store.h"
#include "drive_service/wire_format.h"
#include "fake_google_server.h"
#include "test_support.h"

namespace fs = std::filesystem;

class EmitirKeyringTest : public QObject {
    Q_OBJECT

  private slots:
    void emitir_reads_the_authorization_from_the_keyring() {
        fake_google::FakeGoogleServer google;
        test_support::TemporaryDirectory folder;
        const fs::path harness = folder.path() / "selloria_harness";
        fs::copy_file(
            QCoreApplication::applicationDirPath().toStdString() + "/harness/selloria_harness",
            harness);
        fs::create_directories(folder.path() / "credentials");
        test_support::write_file(folder.path() / "credentials" / "credentials.json",
                                 google.credentials_json());
        // As the window saves it once connected: the same store, the same folders. An access
        // token that has run out makes the command renew it and save it again.
        config::load(folder.path());
        const auto saved = drive_service::parse_token_file(
            google.token_file_json(google.issue_access_token(), google.issue_refresh_token(),
                                   std::chrono::system_clock::now() - std::chrono::minutes(5)),
            config::SCOPES);
        QVERIFY(saved.has_value());
        drive_service::token_store::save(*saved);
        QVERIFY2(!fs::exists(config::TOKEN_FILE), "the keyring holds the authorization");

        const fs::path document = folder.path() / "Acta.docx";
        docx_fixture::write_paragraphs(document, {"Texto del acta"});
        QProcess child;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.remove("QT_QPA_PLATFORM");
        environment.insert("TMPDIR", QString::fromStdString(folder.path().string()));
        child.setProcessEnvironment(environment);
        child.start(QString::fromStdString(harness.string()),
                    {QString::fromStdString(google.base_url()), "emitir", "--contrasena-stdin",
                     QString::fromStdString(document.string())});
        QVERIFY(child.waitForStarted(60000));
        child.write("clave-larga\n");
        child.closeWriteChannel();
        QVERIFY(child.waitForFinished(300000));
        const QByteArray errors = child.readAllStandardError();
        QVERIFY2(child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0,
                 errors.constData());
        QVERIFY(child.readAllStandardOutput().startsWith("emitido: "));
        // The renewed authorization went back to the keyring, not to a file.
        QVERIFY(!fs::exists(config::TOKEN_FILE));
        QVERIFY(!google.requests("/token").empty());
        const auto after = drive_service::token_store::load(config::SCOPES);
        QVERIFY(after.has_value());
        QVERIFY(after->token != saved->token);
    }
};

int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    EmitirKeyringTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "emitir_keyring_test.moc"
