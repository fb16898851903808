// The "Varios documentos" window on the real main window against the fake Google server: a
// queue through to its states, progress, links exported and retry; Cancelar during a run; and
// the Drive client shared with the single run and the register's actions, one user at a time.
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QProgressBar>
#include <QPushButton>
#include <QTableWidget>
#include <QTest>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "app/batch_window.h"
#include "app/desktop_services.h"
#include "app/history_window.h"
#include "app/selloria_app.h"
#include "app/ui_style.h"
#include "config/config.h"
#include "docx_fixture.h"
#include "fake_google_server.h"
#include "history/history.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;

struct MessageBoxShown {
    QString kind;
    QString title;
    QString text;
};

const QString PASSWORD = QStringLiteral("Lote-Clave-93");

}  // namespace

class BatchWindowTest : public QObject {
    Q_OBJECT

    test_support::TemporaryDirectory base_dir;
    std::unique_ptr<fake_google::FakeGoogleServer> google;
    app::DesktopServices original_services;
    std::unique_ptr<QMainWindow> root;
    std::unique_ptr<app::SelloriaApp> selloria;
    std::vector<MessageBoxShown> boxes;
    QStringList to_open;  // answers of the open dialog, in order
    bool answer = false;  // to every question
    QString save_path;

    app::BatchWindow* window() {
        return root->findChild<app::BatchWindow*>(QStringLiteral("batch_window"));
    }

    void connect_drive() {
        fs::create_directories(config::CREDENTIALS_FILE.parent_path());
        test_support::write_file(config::CREDENTIALS_FILE, google->credentials_json());
        test_support::write_file(
            config::TOKEN_FILE,
            google->token_file_json(google->issue_access_token(), google->issue_refresh_token(),
                                    std::chrono::system_clock::now() + std::chrono::hours(1)));
        QTest::mouseClick(selloria->btn_connect, Qt::LeftButton);
        // Connecting runs on a worker: wait for it (and its settling) to end.
        QTRY_VERIFY_WITH_TIMEOUT(!selloria->session->busy(), 30000);
        QCoreApplication::processEvents();
        QVERIFY(selloria->drive_connected());
    }

    // Opens the window from the header and adds the documents through its "Agregar" button.
    void queue(const std::vector<fs::path>& documents) {
        auto* button = root->findChild<QPushButton*>(QStringLiteral("btn_batch"));
        QVERIFY(button != nullptr);
        QCOMPARE(button->parentWidget()->objectName(), QStringLiteral("header_bar"));
        QTest::mouseClick(button, Qt::LeftButton);
        QVERIFY(window() != nullptr);
        QVERIFY(window()->isVisible());
        for (const fs::path& document : documents) {
            to_open << QString::fromStdString(document.string());
            QTest::mouseClick(window()->btn_add, Qt::LeftButton);
        }
        QTest::keyClicks(window()->password, PASSWORD);
        QTest::keyClicks(window()->password2, PASSWORD);
    }

    fs::path word(const std::string& name) {
        const fs::path document = base_dir.path() / "docs" / name;
        fs::create_directories(document.parent_path());
        docx_fixture::write_paragraphs(document, {"Contenido de " + name});
        return document;
    }

    QString state(int row) { return window()->table->item(row, 1)->text(); }

    std::set<std::string> drive_pdfs() {
        std::set<std::string> ids;
        for (const fake_google::DriveFile& file : google->files()) {
            if (file.mime_type != "application/pdf")
                continue;
            bool public_link = false;
            for (const fake_google::Permission& permission : file.permissions)
                public_link = public_link || permission.type == "anyone";
            if (public_link)
                ids.insert(file.id);
            else
                ids.insert("privado:" + file.id);  // half issued: fails the comparisons
        }
        return ids;
    }

    // The register's rows, each of which must be shared.
    std::set<std::string> shared_rows() {
        std::set<std::string> ids;
        for (const history::IssuedDocument& row : selloria->issued_documents->documents())
            ids.insert(row.state == history::State::shared ? row.file_id : "estado:" + row.file_id);
        return ids;
    }

  private slots:
    void initTestCase() {
        config::load(base_dir.path());
        original_services = app::desktop();
        const auto record = [this](const QString& kind) {
            return [this, kind](QWidget*, const QString& title, const QString& text) {
                boxes.push_back({kind, title, text});
            };
        };
        app::desktop().warning = record(QStringLiteral("warning"));
        app::desktop().error = record(QStringLiteral("error"));
        app::desktop().information = record(QStringLiteral("information"));
        app::desktop().question = [this](QWidget*, const QString& title, const QString& text) {
            boxes.push_back({QStringLiteral("question"), title, text});
            return answer;
        };
        app::desktop().open_file_name = [this](QWidget*, const QString&, const QString&,
                                               const QString&) {
            return to_open.isEmpty() ? QString() : to_open.takeFirst();
        };
        app::desktop().save_file_name = [this](QWidget*, const QString&, const QString&,
                                               const QString&) { return save_path; };
    }

    void cleanupTestCase() { app::desktop() = original_services; }

    void init() {
        fs::remove_all(base_dir.path() / "credentials");
        fs::remove_all(base_dir.path() / "output");
        fs::create_directories(base_dir.path() / "output");
        google = std::make_unique<fake_google::FakeGoogleServer>();
        root = std::make_unique<QMainWindow>();
        root->resize(620, 650);
        selloria = std::make_unique<app::SelloriaApp>(root.get(), google->base_url());
        root->show();
        boxes.clear();
        to_open.clear();
        answer = false;
        connect_drive();
    }

    void cleanup() {
        if (window() != nullptr)
            QTRY_VERIFY_WITH_TIMEOUT(!window()->running(), 180000);
        // A run whose window is gone still holds Drive until it ends.
        QTRY_VERIFY_WITH_TIMEOUT(!selloria->session->busy(), 180000);
        selloria.reset();
        root.reset();
        google.reset();
    }

    // Four documents (one of them missing) through the window: each ends issued or in error,
    // the progress bar full; the links export without the password; Drive and the register
    // hold the issued ones, each QR code leading to its link; a retry issues the one that
    // failed once it exists.
    void issues_a_queue() {
        const fs::path missing = base_dir.path() / "docs" / "Falta.docx";
        queue({word("Uno.docx"), word("Dos.docx"), missing, word("Tres.docx")});
        QCOMPARE(window()->table->rowCount(), 4);
        QCOMPARE(state(0), QStringLiteral("En cola"));

        QTest::mouseClick(window()->btn_start, Qt::LeftButton);
        QVERIFY(window()->running());
        QTRY_VERIFY_WITH_TIMEOUT(!window()->running(), 180000);
        QVERIFY(!selloria->session->busy());
        QCOMPARE(state(0), QStringLiteral("Emitido"));
        QCOMPARE(state(1), QStringLiteral("Emitido"));
        QVERIFY2(state(2).startsWith(QStringLiteral("Error: No se encontro")),
                 qPrintable(state(2)));
        QCOMPARE(state(3), QStringLiteral("Emitido"));
        QCOMPARE(window()->progress->maximum(), 4);
        QCOMPARE(window()->progress->value(), 4);

        QCOMPARE(drive_pdfs().size(), std::size_t(3));
        QCOMPARE(shared_rows(), drive_pdfs());
        for (const history::IssuedDocument& row : selloria->issued_documents->documents()) {
            QCOMPARE(test_support::decode_qr_codes(row.final_pdf, PASSWORD.toStdString()),
                     std::vector<std::string>{row.link});
        }

        save_path = QString::fromStdString((base_dir.path() / "enlaces.csv").string());
        QVERIFY(window()->btn_export->isEnabled());
        QTest::mouseClick(window()->btn_export, Qt::LeftButton);
        const std::string exported = test_support::read_file(save_path.toStdString());
        QVERIFY(exported.starts_with("documento,enlace,id_drive\r\n"));
        QCOMPARE(std::count(exported.begin(), exported.end(), '\n'), 4);
        for (const history::IssuedDocument& row : selloria->issued_documents->documents())
            QVERIFY(exported.find(row.link) != std::string::npos);
        QVERIFY(exported.find(PASSWORD.toStdString()) == std::string::npos);

        docx_fixture::write_paragraphs(missing, {"Ahora existe"});
        QVERIFY(window()->btn_retry->isEnabled());
        QTest::mouseClick(window()->btn_retry, Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(!window()->running(), 180000);
        QCOMPARE(state(2), QStringLiteral("Emitido"));
        QCOMPARE(drive_pdfs().size(), std::size_t(4));
        QCOMPARE(shared_rows(), drive_pdfs());
    }

    // Cancelar while a document is being uploaded: that one finishes, the rest do not start,
    // and nothing stays half issued.
    void cancel_leaves_nothing_half_issued() {
        google->set_latency(std::chrono::milliseconds(300));
        std::vector<fs::path> documents;
        for (int i = 1; i <= 6; ++i)
            documents.push_back(word("Parte" + std::to_string(i) + ".docx"));
        queue(documents);
        QTest::mouseClick(window()->btn_start, Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(!google->requests("/upload/drive/v3/files").empty(), 180000);
        QTest::mouseClick(window()->btn_cancel, Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(!window()->running(), 180000);

        int issued = 0;
        int cancelled = 0;
        for (int row = 0; row < 6; ++row) {
            issued += state(row) == QStringLiteral("Emitido") ? 1 : 0;
            cancelled += state(row) == QStringLiteral("Cancelado") ? 1 : 0;
        }
        QVERIFY(issued >= 1);
        QVERIFY(cancelled >= 1);
        QCOMPARE(issued + cancelled, 6);
        QCOMPARE(window()->progress->value(), 6);
        QCOMPARE(drive_pdfs().size(), std::size_t(issued));
        QCOMPARE(shared_rows(), drive_pdfs());
        int finished = 0;
        for (const auto& entry : fs::directory_iterator(config::OUTPUT_DIR))
            finished += entry.path().string().ends_with("_final.pdf") ? 1 : 0;
        QCOMPARE(finished, issued);
    }

    // One user of the Drive client at a time: a batch does not start during a single run or a
    // register action, and while it runs the single run and the register's Drive actions wait.
    void shares_the_drive_client() {
        queue({word("Solo.docx")});
        for (const issuing::DriveUse holder :
             {issuing::DriveUse::single_run, issuing::DriveUse::register_action}) {
            issuing::DriveLease held = selloria->session->acquire(holder);
            boxes.clear();
            QTest::mouseClick(window()->btn_start, Qt::LeftButton);
            QVERIFY(!window()->running());
            QCOMPARE(boxes.size(), std::size_t(1));
            QCOMPARE(boxes[0].kind, QStringLiteral("warning"));
            QCOMPARE(boxes[0].text.toStdString(), issuing::DriveBusyError(holder).what());
        }
        QVERIFY(google->requests("/upload/drive/v3/files").empty());

        google->set_latency(std::chrono::milliseconds(300));
        QTest::mouseClick(selloria->btn_history, Qt::LeftButton);
        QVERIFY(selloria->history_window != nullptr);
        QTest::mouseClick(window()->btn_start, Qt::LeftButton);
        QVERIFY(window()->running());
        QVERIFY(selloria->session->holder() == issuing::DriveUse::queue_run);
        // The register's Drive actions wait for the batch, and its window says so.
        QTRY_VERIFY(selloria->history_window->status_label->text().startsWith(
            QStringLiteral("Espere a que termine")));
        // The single run refuses, and says why.
        boxes.clear();
        selloria->_start_processing();
        QCOMPARE(boxes.size(), std::size_t(1));
        QVERIFY(boxes[0].text.contains(QStringLiteral("varios documentos")));
        QTRY_VERIFY_WITH_TIMEOUT(!window()->running(), 180000);
        QVERIFY(!selloria->session->busy());
        QCOMPARE(state(0), QStringLiteral("Emitido"));
        // The register's window shows the new row once the batch ended.
        QCOMPARE(selloria->history_window->table->rowCount(), 1);
    }

    // Escape during a run is the close box: it asks to cancel first; "no" changes nothing,
    // "yes" cancels and the window closes once the documents under way are done.
    void escape_during_a_run_asks_to_cancel() {
        google->set_latency(std::chrono::milliseconds(300));
        std::vector<fs::path> documents;
        for (int i = 1; i <= 6; ++i)
            documents.push_back(word("Tecla" + std::to_string(i) + ".docx"));
        queue(documents);
        QTest::mouseClick(window()->btn_start, Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(!google->requests("/upload/drive/v3/files").empty(), 180000);

        boxes.clear();
        QTest::keyClick(window(), Qt::Key_Escape);
        QCOMPARE(boxes.size(), std::size_t(1));
        QCOMPARE(boxes[0].kind, QStringLiteral("question"));
        QCOMPARE(boxes[0].title, QStringLiteral("Emision en curso"));
        QVERIFY(window() != nullptr && window()->isVisible());
        QVERIFY(window()->running());

        answer = true;
        QTest::keyClick(window(), Qt::Key_Escape);
        QCOMPARE(boxes.size(), std::size_t(2));
        QTRY_VERIFY_WITH_TIMEOUT(window() == nullptr, 180000);
        QTRY_VERIFY_WITH_TIMEOUT(!selloria->session->busy(), 180000);
        QVERIFY(google->requests("/upload/drive/v3/files").size() < documents.size());
        QCOMPARE(shared_rows(), drive_pdfs());
    }

    // A queue window destroyed during its run (however it went) leaves nothing busy: the run
    // stops after the documents under way, and then "Procesar documento" and the register's
    // Drive actions work again.
    void a_window_gone_during_a_run_leaves_drive_free() {
        google->set_latency(std::chrono::milliseconds(300));
        std::vector<fs::path> documents;
        for (int i = 1; i <= 4; ++i)
            documents.push_back(word("Ida" + std::to_string(i) + ".docx"));
        queue(documents);
        QTest::mouseClick(window()->btn_start, Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(!google->requests("/upload/drive/v3/files").empty(), 180000);
        delete window();
        QVERIFY(window() == nullptr);

        QTRY_VERIFY_WITH_TIMEOUT(!selloria->session->busy(), 180000);
        QCoreApplication::processEvents();
        QCOMPARE(shared_rows(), drive_pdfs());
        // The single run gets past Drive to its own form checks.
        boxes.clear();
        QTest::mouseClick(selloria->btn_process, Qt::LeftButton);
        QCOMPARE(boxes.size(), std::size_t(1));
        QCOMPARE(boxes[0].title, QStringLiteral("Sin archivo"));
        // The register's Drive actions are available.
        QTest::mouseClick(selloria->btn_history, Qt::LeftButton);
        QVERIFY(selloria->history_window != nullptr);
        QVERIFY(selloria->history_window->table->rowCount() >= 1);
        selloria->history_window->table->selectRow(0);
        QVERIFY(selloria->history_window->btn_verify->isEnabled());
    }
};

QTEST_MAIN(BatchWindowTest)
#include "batch_window_test.moc"
