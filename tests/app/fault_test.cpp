// Whole runs on the real main window that meet a fault at the fake Google server: a connection
// dropped during the upload, an upload stored whose answer is lost, a server error on sharing it
// or on the content replacement, and an authorization revoked between two runs. Whatever fails,
// the window stays usable, the log ends in a readable error, earlier files stay as they were,
// nothing unprotected stays public in Drive and no run leaves a second copy.
#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/desktop_services.h"
#include "app/selloria_app.h"
#include "config/config.h"
#include "docx_fixture.h"
#include "drive_service/drive_service.h"
#include "fake_google_server.h"
#include "history/history.h"
#include "test_support.h"
#include "window_fixture.h"

namespace {

const std::string folder_mime_type = "application/vnd.google-apps.folder";
const QString password = QStringLiteral("secreta");

QString to_qstring(const std::filesystem::path& path) {
    return QString::fromStdString(path.string());
}

bool is_public(const fake_google::DriveFile& file) {
    return std::any_of(file.permissions.begin(), file.permissions.end(),
                       [](const fake_google::Permission& p) { return p.type == "anyone"; });
}

}  // namespace

class FaultTest : public QObject, public window_fixture::MainWindowCase {
    Q_OBJECT

    std::vector<window_fixture::MessageBoxShown>& boxes = desktop.boxes;
    std::vector<std::string> secrets;  // texts no log line may hold
    int connect_button_top = 0;        // where the window first shows the connect button

    // The main window again, as after a restart; the browser step answered by the server.
    void open_window() {
        open_main_window();
        selloria->drive->set_browser_opener(google->browser_opener());
        connect_button_top = selloria->btn_connect->y();
    }

    // The log of the latest progress window, one entry per line, indent removed.
    QStringList log_lines() const {
        QStringList lines = selloria->log_text->toPlainText().split(u'\n', Qt::SkipEmptyParts);
        for (QString& line : lines)
            line = line.trimmed();
        return lines;
    }

    std::vector<fake_google::DriveFile> documents_in_drive() const {
        std::vector<fake_google::DriveFile> documents;
        for (const fake_google::DriveFile& file : google->files())
            if (file.mime_type != folder_mime_type && !file.trashed)
                documents.push_back(file);
        return documents;
    }

    // Every public document in the fake Drive must open only with a password.
    void verify_nothing_unprotected_public() {
        int index = 0;
        for (const fake_google::DriveFile& file : documents_in_drive()) {
            if (!is_public(file))
                continue;
            const std::filesystem::path copy =
                base_dir.path() / ("publico_" + std::to_string(index++) + ".pdf");
            test_support::write_file(copy, file.content);
            // Exit code 0: the file cannot be opened without a password.
            const test_support::CommandResult check =
                test_support::run_command({"qpdf", "--requires-password", copy.string()});
            QVERIFY2(check.exit_code == 0,
                     qPrintable(QString::fromStdString("public without password: " + file.name)));
        }
    }

    void connect_with_token_file() {
        const window_fixture::SavedAuthorization saved =
            window_fixture::save_authorization(*google);
        secrets.push_back(saved.access_token);
        secrets.push_back(saved.refresh_token);
        QTest::mouseClick(selloria->btn_connect, Qt::LeftButton);
        // Connecting runs on a worker: wait for it (and its settling) to end.
        QTRY_VERIFY_WITH_TIMEOUT(!selloria->session->busy(), 30000);
        QCoreApplication::processEvents();
        QVERIFY(selloria->drive_connected());
    }

    void choose(const std::filesystem::path& document) {
        app::desktop().open_file_name = [document](QWidget*, const QString&, const QString&,
                                                   const QString&) { return to_qstring(document); };
        QTest::mouseClick(selloria->btn_browse, Qt::LeftButton);
        QCOMPARE(selloria->selected_file, to_qstring(document));
        selloria->company_var->setText(QStringLiteral("Empresa Uno"));
        selloria->entry_password->setText(password);
        selloria->entry_password2->setText(password);
    }

    // Presses "Procesar documento", waits for the run's end and checks the button is back.
    void run() {
        QTest::mouseClick(selloria->btn_process, Qt::LeftButton);
        QVERIFY(selloria->session->busy());
        QVERIFY(!selloria->btn_process->isEnabled());
        QTRY_VERIFY_WITH_TIMEOUT(!selloria->session->busy(), 180000);
        QCoreApplication::processEvents();
        QCOMPARE(selloria->btn_process->text(), QStringLiteral("&Procesar documento"));
        QVERIFY(selloria->btn_process->isEnabled());
        QVERIFY(selloria->btn_process->styleSheet().contains(QStringLiteral("#3b82f6")));
    }

    void close_progress_window() {
        QTest::mouseClick(selloria->progress_close_btn.data(), Qt::LeftButton);
        QTRY_VERIFY(!selloria->progress_modal->isVisible());
    }

    // Everything the not connected state shows: red header text, the connect button back in
    // its place above the hint, no badge.
    void verify_not_connected() {
        QVERIFY(!selloria->drive_connected());
        QCOMPARE(selloria->drive_status->text(), QStringLiteral("Drive: No conectado"));
        QCOMPARE(selloria->drive_status->palette().color(QPalette::WindowText), QColor("#f87171"));
        QCOMPARE(selloria->drive_status->palette().color(QPalette::Window), QColor("#0f172a"));
        QTRY_VERIFY(selloria->btn_connect->isVisible());
        QVERIFY(root->findChild<QLabel*>(QStringLiteral("drive_badge")) == nullptr);
        QCOMPARE(selloria->btn_connect->y(), connect_button_top);
        QVERIFY(!selloria->drive->service);
        QVERIFY(!selloria->drive->folder_id);
    }

    // Neither the log nor a message box shows a token, the client secret or the password.
    void verify_log_holds_no_secret() {
        std::string shown =
            selloria->log_text ? selloria->log_text->toPlainText().toStdString() : std::string();
        for (const window_fixture::MessageBoxShown& box : boxes)
            shown += (box.title + u'\n' + box.text).toStdString();
        for (const std::string& secret : secrets)
            QVERIFY2(shown.find(secret) == std::string::npos, "a secret was shown");
    }

  private slots:
    void initTestCase() {
        set_up_folders();
        // The same document issued again in a later case: a second copy is what these runs want.
        app::desktop().question = [](QWidget*, const QString&, const QString&) { return true; };
    }

    void init() {
        start_case();
        selloria->drive->set_browser_opener(google->browser_opener());
        connect_button_top = selloria->btn_connect->y();
        secrets = {google->client_secret(), password.toStdString()};
    }

    void cleanup() { end_case(); }

    void faulted_run_data() {
        QTest::addColumn<QString>("fault");
        QTest::addColumn<int>("lines_before_error");  // of a successful run's log
        // The upload comes after the pipeline, with an id reserved by the first run.
        QTest::newRow("connection dropped during the upload") << "drop" << 17;
        QTest::newRow("upload stored, its answer lost") << "cut" << 17;
        QTest::newRow("server error on sharing the upload") << "sharing" << 17;
        QTest::newRow("authorization revoked after the first run") << "revoked" << 17;
    }

    // A good run, then a run that meets the fault, then a run after the fault is gone.
    void faulted_run() {
        QFETCH(QString, fault);
        QFETCH(int, lines_before_error);

        const std::filesystem::path first = base_dir.path() / "Primero.docx";
        const std::filesystem::path second = base_dir.path() / "Segundo.docx";
        docx_fixture::write_paragraphs(first, {"Primer documento"});
        docx_fixture::write_paragraphs(second, {"Segundo documento"});

        connect_with_token_file();
        choose(first);
        run();
        QCOMPARE(log_lines().back(), QStringLiteral("Documento generado con exito."));
        close_progress_window();
        const QStringList good_log = log_lines();

        const std::filesystem::path final_pdf = config::OUTPUT_DIR / "Primero_final.pdf";
        const std::filesystem::path printable = config::OUTPUT_DIR / "Primero_para_imprimir.pdf";
        const std::string final_bytes = test_support::read_file(final_pdf);
        const std::string printable_bytes = test_support::read_file(printable);
        const std::string settings_bytes = test_support::read_file(config::SETTINGS_FILE);
        const QString held_link = *selloria->current_drive_link;
        QCOMPARE(documents_in_drive().size(), size_t(1));

        if (fault == "drop") {
            // Every attempt dropped, the network stack's own resends included.
            google->drop_next("/upload/drive/v3/files", 10);
        } else if (fault == "cut") {
            // Stored, then the answer lost; the network stack's resends dropped.
            google->cut_next("/upload/drive/v3/files");
            google->drop_next("/upload/drive/v3/files", 10);
        } else if (fault == "sharing") {
            fake_google::Fault error;
            error.method = "POST";
            error.path = "/drive/v3/files/*";
            error.status = 500;
            google->add_fault(error);
        } else {
            google->expire_access_tokens();
            google->revoke_refresh_tokens();
        }
        google->clear_requests();
        choose(second);
        run();

        const QStringList lines = log_lines();
        QCOMPARE(lines.size(), lines_before_error + 1);
        QCOMPARE(lines.mid(0, lines_before_error), good_log.mid(0, lines_before_error));
        QVERIFY2(lines.back().startsWith(QStringLiteral("Error: No se pudo ")),
                 qPrintable(lines.back()));
        QVERIFY2(lines.back().contains(QStringLiteral("Google Drive")), qPrintable(lines.back()));
        // Spanish text without accents: plain ASCII.
        for (const QChar c : lines.back())
            QVERIFY2(c.unicode() >= 0x20 && c.unicode() < 0x7f, qPrintable(lines.back()));
        verify_log_holds_no_secret();
        QCOMPARE(selloria->progress_modal->windowTitle(), QStringLiteral("Error"));
        QVERIFY(boxes.empty());
        // The focused button tells a screen reader why, not only that the run failed.
        QCOMPARE(selloria->progress_modal->focusWidget(), selloria->progress_close_btn.data());
        QCOMPARE(selloria->progress_close_btn->accessibleDescription(),
                 QStringLiteral("No se pudo generar el documento: ") +
                     lines.back().mid(QStringLiteral("Error: ").size()));

        // What the first run left is untouched, and the window still holds its result.
        QCOMPARE(test_support::read_file(final_pdf), final_bytes);
        QCOMPARE(test_support::read_file(printable), printable_bytes);
        QCOMPARE(test_support::read_file(config::SETTINGS_FILE), settings_bytes);
        QCOMPARE(selloria->current_drive_link, held_link);
        QCOMPARE(selloria->printable_path, to_qstring(printable));
        verify_nothing_unprotected_public();
        // Only the first run's document is left in Drive.
        QCOMPARE(documents_in_drive().size(), size_t(1));
        close_progress_window();

        // The fault gone, the next run succeeds. A revoked authorization needs the user's
        // consent again: the window is back to not connected, and one press of the connect
        // button asks it through the browser.
        google->clear_faults();
        if (fault == "revoked") {
            verify_not_connected();
            QVERIFY(lines.back().endsWith(QStringLiteral(
                "Vuelva a conectar con Google Drive. Detalle: Google rechazo la renovacion del "
                "acceso (HTTP 400, invalid_grant).")));
            // The refused authorization is not kept: the next connection asks the browser at
            // once instead of meeting the same refusal again.
            QVERIFY(!std::filesystem::exists(config::TOKEN_FILE));
            QTest::mouseClick(selloria->btn_connect, Qt::LeftButton);
            // Connecting runs on a worker: wait for it (and its settling) to end.
            QTRY_VERIFY_WITH_TIMEOUT(!selloria->session->busy(), 30000);
            QCoreApplication::processEvents();
            QVERIFY2(selloria->drive_connected(),
                     qPrintable(boxes.empty() ? "" : boxes.back().text));
            QCOMPARE(google->finished_visits(), 1);
            QVERIFY(std::filesystem::exists(config::TOKEN_FILE));
            QCOMPARE(selloria->drive_status->text(), QStringLiteral("Drive: Conectado"));
            QVERIFY(selloria->btn_connect->isHidden());
            // One badge, below the hint, as after the first connection.
            QCOMPARE(root->findChildren<QLabel*>(QStringLiteral("drive_badge")).size(), 1);
            QLabel* badge = root->findChild<QLabel*>(QStringLiteral("drive_badge"));
            QLabel* hint = root->findChild<QLabel*>(QStringLiteral("drive_hint"));
            QTRY_VERIFY(badge->isVisible());
            QTRY_COMPARE(badge->y(), hint->geometry().bottom() + 1);
            QCOMPARE(hint->y(), connect_button_top + 4);
        } else {
            QVERIFY(selloria->drive_connected());
        }
        choose(second);
        run();
        QCOMPARE(log_lines().back(), QStringLiteral("Documento generado con exito."));
        verify_log_holds_no_secret();
        QCOMPARE(documents_in_drive().size(), size_t(2));
        verify_nothing_unprotected_public();
        QCOMPARE(test_support::read_file(final_pdf), final_bytes);
        QCOMPARE(test_support::read_file(printable), printable_bytes);
        QCOMPARE(test_support::read_file(config::SETTINGS_FILE), settings_bytes);
        close_progress_window();
    }

    void single_dropped_upload_is_resent_data() {
        QTest::addColumn<bool>("stored");
        QTest::newRow("dropped before Google stored it") << false;
        QTest::newRow("dropped after Google stored it") << true;
    }

    // One dropped upload is sent again by the network stack itself (no answer had arrived), and
    // the run goes through with a single file in Drive: either the dropped attempt created
    // nothing, or the resend under the same id met 409 and the stored file proved to be the
    // one sent.
    void single_dropped_upload_is_resent() {
        QFETCH(bool, stored);
        const std::filesystem::path document = base_dir.path() / "Unico.docx";
        docx_fixture::write_paragraphs(document, {"Documento unico"});
        connect_with_token_file();
        if (stored)
            google->cut_next("/upload/drive/v3/files");
        else
            google->drop_next("/upload/drive/v3/files");
        choose(document);
        run();

        QCOMPARE(log_lines().back(), QStringLiteral("Documento generado con exito."));
        const auto sent = [this](const std::string& method, const std::string& path) {
            const std::vector<fake_google::RecordedRequest> requests = google->requests(path);
            return std::count_if(requests.begin(), requests.end(), [&](const auto& request) {
                return request.method == method && request.path == path;
            });
        };
        QCOMPARE(sent("POST", "/upload/drive/v3/files"), 2);
        QCOMPARE(documents_in_drive().size(), size_t(1));
        const fake_google::DriveFile file = documents_in_drive()[0];
        QCOMPARE(sent("GET", "/drive/v3/files/" + file.id), stored ? 1 : 0);
        QVERIFY(selloria->current_drive_link->contains(QString::fromStdString(file.id)));
        verify_nothing_unprotected_public();
        close_progress_window();
    }

    // An upload that Google stored but whose answer never came back (the resends lost too) is
    // deleted by the failed run: the folder is empty, and the next good run leaves one file.
    void answer_lost_after_the_upload_was_stored() {
        const std::filesystem::path document = base_dir.path() / "Unico.docx";
        docx_fixture::write_paragraphs(document, {"Documento unico"});
        connect_with_token_file();
        google->cut_next("/upload/drive/v3/files");
        google->drop_next("/upload/drive/v3/files", 10);
        choose(document);
        run();

        QVERIFY2(log_lines().back().startsWith(QStringLiteral(
                     "Error: No se pudo subir el documento a Google Drive. Revise la conexion a "
                     "internet y vuelva a intentarlo. Detalle: ")),
                 qPrintable(log_lines().back()));
        QVERIFY(documents_in_drive().empty());
        close_progress_window();

        google->clear_faults();
        choose(document);
        run();
        QCOMPARE(log_lines().back(), QStringLiteral("Documento generado con exito."));
        QCOMPARE(documents_in_drive().size(), size_t(1));
        verify_nothing_unprotected_public();
        close_progress_window();
    }
};

QTEST_MAIN(FaultTest)
#include "fault_test.moc"
