// The whole program against the fake Google server: the road of a new user from the connect
// button to a shared document, the harness program, and closing the window during a run.
#ifndef _WIN32
#include <signal.h>
#endif

#include <QApplication>
#include <QClipboard>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QPlainTextEdit>
#include <QPointer>
#include <QProcess>
#include <QPushButton>
#include <QTest>
#include <QUrlQuery>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/application.h"
#include "app/desktop_services.h"
#include "app/selloria_app.h"
#include "config/config.h"
#include "config/files.h"
#include "docx_fixture.h"
#include "drive_service/token_store.h"
#include "fake_google_server.h"
#include "test_support.h"

namespace {

#ifdef _WIN32
const QString EXECUTABLE_SUFFIX = QStringLiteral(".exe");
#else
const QString EXECUTABLE_SUFFIX;
#endif

QString to_qstring(const std::filesystem::path& path) {
    return QString::fromStdString(path.string());
}

void write_cached_authorization(const std::filesystem::path& base_dir,
                                fake_google::FakeGoogleServer& google) {
    std::filesystem::create_directories(base_dir / "credentials");
    test_support::write_file(base_dir / "credentials" / "credentials.json",
                             google.credentials_json());
    test_support::write_file(
        base_dir / "credentials" / "token.json",
        google.token_file_json(google.issue_access_token(), google.issue_refresh_token(),
                               std::chrono::system_clock::now() + std::chrono::hours(1)));
}

std::vector<fake_google::DriveFile> documents_in(const fake_google::FakeGoogleServer& google) {
    std::vector<fake_google::DriveFile> documents;
    for (const fake_google::DriveFile& file : google.files())
        if (file.mime_type == "application/pdf")
            documents.push_back(file);
    return documents;
}

// Closes the main window once the parent closes this process's standard input. A reader thread:
// Windows cannot watch a pipe for reading.
void close_when_input_closes(QMainWindow& root) {
    QPointer<QMainWindow> window(&root);
    std::thread([window] {
        char buffer[64];
        while (std::fread(buffer, 1, sizeof buffer, stdin) == sizeof buffer) {
        }
        QMetaObject::invokeMethod(
            qApp,
            [window] {
                if (window)
                    window->close();
            },
            Qt::QueuedConnection);
    }).detach();
}

// The child of closing_window_during_run: the program as main starts it, with a user who
// connects, chooses base_dir/Acta.docx, starts a run, and closes the main window when the
// parent closes this process's standard input.
int close_during_run(char** argv) {
    const std::filesystem::path base_dir = argv[2];
    const std::string api_root = argv[3];
    return app::run(argv[0], base_dir, api_root,
                    [base_dir](QMainWindow& root, app::SelloriaApp& selloria) {
                        app::desktop().open_file_name = [base_dir](QWidget*, const QString&,
                                                                   const QString&, const QString&) {
                            return to_qstring(base_dir / "Acta.docx");
                        };
                        selloria.btn_connect->click();
                        // Connecting runs on a worker: the run starts once it has ended.
                        while (selloria.session->busy())
                            QTest::qWait(20);
                        QCoreApplication::processEvents();
                        selloria.btn_browse->click();
                        selloria.entry_password->setText("clave");
                        selloria.entry_password2->setText("clave");
                        selloria.btn_process->click();
                        close_when_input_closes(root);
                    });
}

// The child of office_ends_with_the_program: the program as main starts it, idle, whose window
// closes when the parent closes this process's standard input.
int idle_until_input_closes(char** argv) {
    return app::run(argv[0], argv[2], argv[3],
                    [](QMainWindow& root, app::SelloriaApp&) { close_when_input_closes(root); });
}

// The environment of a child program whose office profiles live under cache_dir.
QProcessEnvironment child_environment(const std::filesystem::path& cache_dir) {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("QT_QPA_PLATFORM", "offscreen");
    environment.insert("XDG_CACHE_HOME", to_qstring(cache_dir));
    return environment;
}

// Waits until no process uses a profile under cache_dir; true when none is left.
bool office_gone(const std::filesystem::path& cache_dir) {
    for (int i = 0; i < 200; ++i) {
        if (test_support::processes_with_argument(cache_dir.string()).empty())
            return true;
        QTest::qWait(50);
    }
    return false;
}

}  // namespace

class EndToEndTest : public QObject {
    Q_OBJECT

  private slots:
    // A first-time user: authorization in the browser, one document, the share dialog and the
    // printable copy, with the link that the run produced.
    void first_document_of_a_new_user() {
        test_support::TemporaryDirectory base_dir;
        config::load(base_dir.path());
        fake_google::FakeGoogleServer google;
        std::filesystem::create_directories(config::CREDENTIALS_FILE.parent_path());
        test_support::write_file(config::CREDENTIALS_FILE, google.credentials_json());
        const std::filesystem::path document = base_dir.path() / "Certificado de notas.docx";
        docx_fixture::write_paragraphs(document,
                                       {"Certificado", "Se certifica que la alumna aprobo."});

        const app::DesktopServices original = app::desktop();
        std::vector<QByteArray> urls;
        std::vector<QString> opened;
        app::desktop().open_file_name = [&](QWidget*, const QString&, const QString&,
                                            const QString&) { return to_qstring(document); };
        app::desktop().open_url = [&](const QUrl& url) { urls.push_back(url.toEncoded()); };
        app::desktop().open_file = [&](const QString& path) { opened.push_back(path); };
        app::desktop().information = [](QWidget*, const QString&, const QString&) {};

        {
            QMainWindow root;
            root.resize(620, 650);
            app::SelloriaApp selloria(&root, google.base_url());
            selloria.drive->set_browser_opener(google.browser_opener());
            root.show();

            QTest::mouseClick(selloria.btn_connect, Qt::LeftButton);
            // Connecting runs on a worker: wait for it (and its settling) to end.
            QTRY_VERIFY_WITH_TIMEOUT(!selloria.session->busy(), 30000);
            QCoreApplication::processEvents();
            QVERIFY(selloria.drive_connected());
            QCOMPARE(selloria.drive_status->text(), QStringLiteral("Drive: Conectado"));
#ifdef _WIN32
            // In the Credential Manager, no file.
            QVERIFY(!std::filesystem::exists(config::TOKEN_FILE));
            QVERIFY(drive_service::token_store::load(config::SCOPES).has_value());
#else
            QVERIFY(std::filesystem::exists(config::TOKEN_FILE));
#endif
            QCOMPARE(google.finished_visits(), 1);

            QTest::mouseClick(selloria.btn_browse, Qt::LeftButton);
            QCOMPARE(selloria.file_label->text(), QStringLiteral("Certificado de notas.docx"));
            QTest::keyClicks(selloria.company_var, QStringLiteral("Colegio Nº 5"));
            QTest::keyClicks(selloria.entry_password, QStringLiteral("notas2024"));
            QTest::keyClicks(selloria.entry_password2, QStringLiteral("notas2024"));
            QTest::mouseClick(selloria.btn_process, Qt::LeftButton);
            QTRY_VERIFY_WITH_TIMEOUT(!selloria.session->busy(), 180000);
            QCoreApplication::processEvents();
            QCOMPARE(selloria.progress_modal->windowTitle(), QStringLiteral("Documento generado"));

            const std::vector<fake_google::DriveFile> documents = documents_in(google);
            QCOMPARE(documents.size(), size_t(1));
            QCOMPARE(documents[0].name, std::string("Certificado de notas.pdf"));
            const QString link = *selloria.current_drive_link;
            QVERIFY(link.contains(QString::fromStdString(documents[0].id)));
            QTest::mouseClick(selloria.progress_close_btn, Qt::LeftButton);

            // The link that the QR code carries is the one the share dialog sends.
            QTest::mouseClick(selloria.btn_share, Qt::LeftButton);
            auto* dialog = root.findChild<QDialog*>(QStringLiteral("share_dialog"));
            QVERIFY(dialog != nullptr);
            QTest::mouseClick(dialog->findChild<QPushButton*>(QStringLiteral("share_copy")),
                              Qt::LeftButton);
            QCOMPARE(QApplication::clipboard()->text(), link);
            QTest::mouseClick(dialog->findChild<QPushButton*>(QStringLiteral("share_telegram")),
                              Qt::LeftButton);
            QCOMPARE(urls.size(), size_t(1));
            const QUrlQuery query(QUrl::fromEncoded(urls[0], QUrl::StrictMode));
            QCOMPARE(query.queryItemValue(QStringLiteral("url"), QUrl::FullyDecoded), link);
            QVERIFY(query.queryItemValue(QStringLiteral("text"), QUrl::FullyDecoded)
                        .contains(QStringLiteral("Colegio Nº 5 le ha compartido")));

            QTest::mouseClick(selloria.btn_open_print, Qt::LeftButton);
            QCOMPARE(opened.size(), size_t(1));
            const std::filesystem::path printable = config::utf8_path(opened[0].toStdString());
#ifdef _WIN32
            // Under Wine the host's QR reader cannot be waited for; windows_emitir reads the
            // code of the same engine's PDFs from outside.
            QVERIFY(std::filesystem::is_regular_file(printable));
#else
            QCOMPARE(test_support::decode_qr_codes(printable),
                     std::vector<std::string>{link.toStdString()});
#endif
            QCOMPARE(config::load_settings().company(), std::string("Colegio Nº 5"));
        }
        app::desktop() = original;
    }

    // The harness is the product's window against the server named by its one argument, with
    // its folders beside its own executable.
    void harness_program() {
        const QString harness = QCoreApplication::applicationDirPath() +
                                "/harness/selloria_harness" + EXECUTABLE_SUFFIX;
        QProcess without_argument;
        without_argument.start(harness, {});
        QVERIFY(without_argument.waitForFinished(60000));
        QCOMPARE(without_argument.exitCode(), 2);
        QVERIFY(without_argument.readAllStandardError().startsWith("uso: selloria_harness"));

        // A copy in a folder of its own, so that its credentials/ and output/ are the test's.
        test_support::TemporaryDirectory folder;
        fake_google::FakeGoogleServer google;
        const std::filesystem::path copy =
            folder.path() / ("selloria_harness" + EXECUTABLE_SUFFIX.toStdString());
        std::filesystem::copy_file(config::utf8_path(harness.toStdString()), copy);
        QProcess program;
        program.setProcessEnvironment(child_environment(folder.path() / "cache"));
        program.start(to_qstring(copy), {QString::fromStdString(google.base_url())});
        QVERIFY(program.waitForStarted());
        QTRY_VERIFY_WITH_TIMEOUT(std::filesystem::is_directory(folder.path() / "output"), 60000);
        QCOMPARE(program.state(), QProcess::Running);
        // Start-up sends nothing: the Drive client waits for the connect button.
        QVERIFY(google.requests().empty());
        program.kill();
        QVERIFY(program.waitForFinished(60000));
        QVERIFY(office_gone(folder.path() / "cache"));
    }

    // Closing the main window while the upload is under way ends the program at once: the
    // process exits normally while the server still holds the upload unanswered, without a
    // crash or a sanitizer report.
    void closing_window_during_run() {
        test_support::TemporaryDirectory base_dir;
        fake_google::FakeGoogleServer google;
        write_cached_authorization(base_dir.path(), google);
        docx_fixture::write_paragraphs(base_dir.path() / "Acta.docx", {"Acta de la reunion"});
        fake_google::Fault hold_upload;
        hold_upload.kind = fake_google::Fault::Kind::delay;
        hold_upload.method = "POST";
        hold_upload.path = "/upload/drive/v3/files";
        hold_upload.delay = std::chrono::minutes(30);
        google.add_fault(hold_upload);

        QProcess child;
        const std::filesystem::path cache_dir = base_dir.path() / "cache";
        child.setProcessEnvironment(child_environment(cache_dir));
        child.start(QCoreApplication::applicationFilePath(),
                    {"--close-during-run", to_qstring(base_dir.path()),
                     QString::fromStdString(google.base_url())});
        QVERIFY(child.waitForStarted());
        // Once the upload has reached the server (where it stays unanswered), the user closes
        // the window.
        QTRY_VERIFY_WITH_TIMEOUT(!google.requests("/upload/drive/v3/files").empty(), 180000);
        child.closeWriteChannel();
        QVERIFY(child.waitForFinished(180000));
        const QByteArray errors = child.readAllStandardError();
        QCOMPARE(child.exitStatus(), QProcess::NormalExit);
        QVERIFY2(child.exitCode() == 0, errors.constData());
        QVERIFY2(!errors.contains("Sanitizer") && !errors.contains("runtime error"),
                 errors.constData());
        // The program did not wait for the upload's answer.
        QVERIFY(documents_in(google).empty());
        QVERIFY(!std::filesystem::exists(base_dir.path() / "output" / "Acta_final.pdf"));
        // The office that converted the document ended with the program.
        QVERIFY(office_gone(cache_dir));
    }

    // However the program ends, its office ends with it.
    void office_ends_with_the_program_data() {
        QTest::addColumn<QString>("way");
        for (const char* way : {"window", "SIGTERM", "SIGINT", "SIGKILL"})
            QTest::newRow(way) << QString::fromLatin1(way);
    }

    void office_ends_with_the_program() {
#ifdef _WIN32
        QSKIP("without LibreOffice Windows converts in the program itself: no office process");
#else
        QFETCH(QString, way);
        test_support::TemporaryDirectory base_dir;
        const std::filesystem::path cache_dir = base_dir.path() / "cache";
        QProcess child;
        child.setProcessEnvironment(child_environment(cache_dir));
        child.start(QCoreApplication::applicationFilePath(),
                    {"--idle-until-input-closes", to_qstring(base_dir.path()),
                     QStringLiteral("http://127.0.0.1:9")});
        QVERIFY(child.waitForStarted());
        // Started in the background once the window is up.
        QTRY_VERIFY_WITH_TIMEOUT(!test_support::processes_with_argument(cache_dir.string()).empty(),
                                 120000);
        if (way == "window")
            child.closeWriteChannel();
        else
            ::kill(static_cast<pid_t>(child.processId()), way == "SIGTERM"  ? SIGTERM
                                                          : way == "SIGINT" ? SIGINT
                                                                            : SIGKILL);
        QVERIFY(child.waitForFinished(60000));
        if (way == "window") {
            QCOMPARE(child.exitStatus(), QProcess::NormalExit);
            QCOMPARE(child.exitCode(), 0);
        }
        QVERIFY(office_gone(cache_dir));
#endif
    }
};

int main(int argc, char** argv) {
    if (argc == 4 && std::strcmp(argv[1], "--close-during-run") == 0)
        return close_during_run(argv);
    if (argc == 4 && std::strcmp(argv[1], "--idle-until-input-closes") == 0)
        return idle_until_input_closes(argv);
    QApplication application(argc, argv);
    EndToEndTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "e2e_test.moc"
