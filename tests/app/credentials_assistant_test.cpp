// The Google client file assistant on the real main window, with the file chooser injected and
// the connection against the fake Google server: a good file is installed owner-only and the
// connection goes on; files the connection could not use are refused with their reason and
// nothing is written; cancelling changes nothing.
#include <sys/stat.h>

#include <QDialog>
#include <QLabel>
#include <QMainWindow>
#include <QPushButton>
#include <QTest>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/desktop_services.h"
#include "app/selloria_app.h"
#include "config/config.h"
#include "drive_service/wire_format.h"
#include "fake_google_server.h"
#include "test_support.h"

namespace {

struct ChooserCall {
    QString parent;  // its object name
    QString title;
    QString filters;
};

// The text parse_client_secrets refuses content with; the assistant must show this very text.
QString refusal_of(const std::string& content) {
    try {
        drive_service::parse_client_secrets(content);
    } catch (const std::exception& error) {
        return QString::fromUtf8(error.what());
    }
    return {};
}

}  // namespace

class CredentialsAssistantTest : public QObject {
    Q_OBJECT

    test_support::TemporaryDirectory base_dir;
    test_support::TemporaryDirectory downloads;
    app::DesktopServices original_services;
    std::unique_ptr<fake_google::FakeGoogleServer> google;
    std::unique_ptr<QMainWindow> root;
    std::unique_ptr<app::SelloriaApp> selloria;
    std::vector<QString> error_boxes;
    std::vector<ChooserCall> chooser_calls;
    QString chosen;  // what the injected chooser answers; empty: the user cancels

    QDialog* assistant() const {
        return root->findChild<QDialog*>(QStringLiteral("credentials_assistant"));
    }

    QLabel* assistant_label(const char* name) const {
        return assistant()->findChild<QLabel*>(QString::fromLatin1(name));
    }

    void press(const char* button) {
        QTest::mouseClick(assistant()->findChild<QPushButton*>(QString::fromLatin1(button)),
                          Qt::LeftButton);
    }

    QString downloaded(const std::string& name, const std::string& content) {
        const std::filesystem::path path = downloads.path() / name;
        test_support::write_file(path, content);
        return QString::fromStdString(path.string());
    }

    // Nothing but the folder itself: no client file, no temporary copy left behind.
    void verify_nothing_written() {
        const std::filesystem::path folder = config::CREDENTIALS_FILE.parent_path();
        if (std::filesystem::exists(folder))
            QVERIFY(std::filesystem::is_empty(folder));
        QVERIFY(!selloria->drive_connected());
    }

  private slots:
    void initTestCase() {
        config::load(base_dir.path());
        original_services = app::desktop();
        app::desktop().error = [this](QWidget*, const QString&, const QString& text) {
            error_boxes.push_back(text);
        };
        app::desktop().open_file_name = [this](QWidget* parent, const QString& title,
                                               const QString&, const QString& filters) {
            chooser_calls.push_back({parent->objectName(), title, filters});
            return chosen;
        };
    }

    void cleanupTestCase() { app::desktop() = original_services; }

    void init() {
        std::filesystem::remove_all(config::CREDENTIALS_FILE.parent_path());
        google = std::make_unique<fake_google::FakeGoogleServer>();
        root = std::make_unique<QMainWindow>();
        selloria = std::make_unique<app::SelloriaApp>(root.get(), google->base_url());
        selloria->drive->set_browser_opener(google->browser_opener());
        selloria->drive->set_authorization_timeout(std::chrono::seconds(20));
        root->show();
        QVERIFY(QTest::qWaitForWindowExposed(root.get()));
        error_boxes.clear();
        chooser_calls.clear();
        chosen.clear();

        // No client file: the connect button opens the assistant instead of an error box.
        QTest::mouseClick(selloria->btn_connect, Qt::LeftButton);
        // Connecting runs on a worker: wait for it (and its settling) to end.
        QTRY_VERIFY_WITH_TIMEOUT(!selloria->session->busy(), 30000);
        QCoreApplication::processEvents();
        QVERIFY(assistant() != nullptr);
        QTRY_VERIFY(assistant()->isVisible());
        QVERIFY(error_boxes.empty());
    }

    void cleanup() {
        selloria.reset();
        root.reset();
        google.reset();
    }

    void explains_the_file_and_how_to_get_it() {
        QCOMPARE(assistant()->windowTitle(), QStringLiteral("Archivo de credenciales de Google"));
        QCOMPARE(assistant()->parentWidget(), root.get());
        QCOMPARE(assistant()->windowModality(), Qt::WindowModal);
        const QString steps = assistant_label("assistant_steps")->text();
        for (const char* step : {"proyecto en Google Cloud Console", "API de Google Drive",
                                 "usuario de prueba", "App de escritorio", "archivo JSON"})
            QVERIFY2(steps.contains(QString::fromLatin1(step)), step);
        QVERIFY(assistant_label("assistant_destination")
                    ->text()
                    .contains(QString::fromStdString(config::CREDENTIALS_FILE.string())));
        QVERIFY(assistant_label("assistant_error")->isHidden());
        QCOMPARE(
            assistant()->findChild<QPushButton*>(QStringLiteral("btn_choose_credentials"))->text(),
            QStringLiteral("Elegir archivo de credenciales..."));
        // Every text the assistant shows is plain ASCII Spanish.
        for (QLabel* label : assistant()->findChildren<QLabel*>())
            QVERIFY2(label->text().toLatin1() == label->text().toUtf8(), qPrintable(label->text()));
    }

    void good_file_is_installed_owner_only_and_connects() {
        const std::string content = google->credentials_json();
        chosen = downloaded("client_secret_123.apps.googleusercontent.com.json", content);
        press("btn_choose_credentials");
        // The connection goes on at once, on a worker.
        QTRY_VERIFY_WITH_TIMEOUT(selloria->drive_connected() && !selloria->session->busy(), 30000);
        QCoreApplication::processEvents();

        QCOMPARE(chooser_calls.size(), size_t(1));
        QCOMPARE(chooser_calls[0].parent, QStringLiteral("credentials_assistant"));
        QVERIFY(chooser_calls[0].filters.startsWith(QStringLiteral("Archivos JSON (*.json)")));
        QCOMPARE(test_support::read_file(config::CREDENTIALS_FILE), content);
        struct stat status {};
        QCOMPARE(::stat(config::CREDENTIALS_FILE.c_str(), &status), 0);
        QCOMPARE(status.st_mode & 0777, 0600u);
        // Only the client file and the authorization the connection saved.
        for (const auto& entry :
             std::filesystem::directory_iterator(config::CREDENTIALS_FILE.parent_path()))
            QVERIFY(entry.path() == config::CREDENTIALS_FILE || entry.path() == config::TOKEN_FILE);

        // The connection went on at once: the fake browser consented and the folder exists.
        QVERIFY(selloria->drive_connected());
        QVERIFY(selloria->drive->folder_id.has_value());
        QCOMPARE(google->finished_visits(), 1);
        QCOMPARE(selloria->drive_status->text(), QStringLiteral("Drive: Conectado"));
        QTRY_VERIFY(assistant() == nullptr);  // closed and gone
        QVERIFY(error_boxes.empty());
    }

    void refused_files_data() {
        QTest::addColumn<QByteArray>("name");
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QString>("says");

        // Plain literals: moc does not read raw strings that span lines.
        QTest::newRow("malformed")
            << QByteArray("client_secret.json")
            << QByteArray("{\"installed\": {\"client_id\": \"1.apps\",") << QString("mal formado");
        QTest::newRow("service account")
            << QByteArray("selloria-4711-0a1b2c.json")
            << QByteArray(
                   "{\"type\": \"service_account\", \"project_id\": \"p\","
                   " \"private_key_id\": \"k\", \"private_key\": \"-----BEGIN PRIVATE"
                   " KEY-----\\n\", \"client_email\": \"s@p.iam.gserviceaccount.com\","
                   " \"client_id\": \"1\", \"token_uri\":"
                   " \"https://oauth2.googleapis.com/token\"}")
            << QString("cuenta de servicio");
        QTest::newRow("not JSON") << QByteArray("Contrato.docx")
                                  << QByteArray("PK\x03\x04 not a registration")
                                  << QString("no es JSON");
        QTest::newRow("missing secret")
            << QByteArray("client.json")
            << QByteArray(
                   "{\"installed\": {\"client_id\": \"1.apps\", \"auth_uri\":"
                   " \"https://accounts.google.com/o/oauth2/auth\", \"token_uri\":"
                   " \"https://oauth2.googleapis.com/token\"}}")
            << QString("client_secret");
        QTest::newRow("unsafe endpoint")
            << QByteArray("client.json")
            << QByteArray(
                   "{\"installed\": {\"client_id\": \"1.apps\", \"client_secret\": \"s\","
                   " \"auth_uri\": \"https://accounts.google.com/o/oauth2/auth\","
                   " \"token_uri\": \"http://tokens.example.com/token\"}}")
            << QString("token_uri");
    }

    void refused_files() {
        QFETCH(QByteArray, name);
        QFETCH(QByteArray, content);
        QFETCH(QString, says);
        chosen = downloaded(name.toStdString(), content.toStdString());
        press("btn_choose_credentials");

        QLabel* problem = assistant_label("assistant_error");
        QVERIFY(problem->isVisible());
        QCOMPARE(problem->text(), refusal_of(content.toStdString()));
        QVERIFY2(problem->text().contains(says), qPrintable(problem->text()));
        QVERIFY(assistant()->isVisible());  // the user may choose another file
        verify_nothing_written();
        QCOMPARE(google->finished_visits(), 0);
        QVERIFY(error_boxes.empty());

        // A good file chosen next is taken.
        chosen = downloaded("good.json", google->credentials_json());
        press("btn_choose_credentials");
        QTRY_VERIFY_WITH_TIMEOUT(selloria->drive_connected() && !selloria->session->busy(), 30000);
    }

    void cancel_changes_nothing() {
        // The chooser closed without a choice, then the assistant cancelled.
        press("btn_choose_credentials");
        QCOMPARE(chooser_calls.size(), size_t(1));
        QVERIFY(assistant()->isVisible());
        QVERIFY(assistant_label("assistant_error")->isHidden());
        press("btn_cancel_assistant");
        QTRY_VERIFY(assistant() == nullptr);
        verify_nothing_written();
        QVERIFY(selloria->btn_connect->isVisible());
        QCOMPARE(selloria->drive_status->text(), QStringLiteral("Drive: No conectado"));
        QCOMPARE(google->finished_visits(), 0);
        QVERIFY(error_boxes.empty());
    }
};

QTEST_MAIN(CredentialsAssistantTest)
#include "credentials_assistant_test.moc"
