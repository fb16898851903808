// The "Varios documentos" window on the real main window against the fake Google server: a
// queue through to its states, progress, links exported and retry; Cancelar during a run; and
// the Drive client shared with the single run and the register's actions, one user at a time.
#include <QApplication>
#include <QCheckBox>
#include <QDate>
#include <QDateEdit>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QTableWidget>
#include <QTest>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "app/batch_window.h"
#include "app/desktop_services.h"
#include "app/expiry_field.h"
#include "app/history_window.h"
#include "app/selloria_app.h"
#include "app/ui_style.h"
#include "config/config.h"
#include "docx_fixture.h"
#include "fake_google_server.h"
#include "history/history.h"
#include "test_support.h"
#include "window_fixture.h"

namespace {

namespace fs = std::filesystem;

const QString PASSWORD = QStringLiteral("Lote-Clave-93");

}  // namespace

class BatchWindowTest : public QObject, public window_fixture::MainWindowCase {
    Q_OBJECT

    std::vector<window_fixture::MessageBoxShown>& boxes = desktop.boxes;
    QStringList& to_open = desktop.files_to_open;
    QString& save_path = desktop.save_path;
    bool& answer = desktop.answer;  // to every question

    app::BatchWindow* window() {
        return root->findChild<app::BatchWindow*>(QStringLiteral("batch_window"));
    }

    // Opens the window from the header and adds the documents through its "Agregar" button,
    // all chosen at once in its file dialog.
    void queue(const std::vector<fs::path>& documents) {
        auto* button = root->findChild<QPushButton*>(QStringLiteral("btn_batch"));
        QVERIFY(button != nullptr);
        QCOMPARE(button->parentWidget()->objectName(), QStringLiteral("header_bar"));
        QTest::mouseClick(button, Qt::LeftButton);
        QVERIFY(window() != nullptr);
        QVERIFY(window()->isVisible());
        for (const fs::path& document : documents)
            to_open << QString::fromStdString(document.string());
        QTest::mouseClick(window()->btn_add, Qt::LeftButton);
        QVERIFY(to_open.isEmpty());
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
    void initTestCase() { set_up_folders(); }

    void init() {
        start_case();
        QVERIFY(window_fixture::connect_drive(*selloria, *google));
    }

    void cleanup() {
        if (window() != nullptr)
            QTRY_VERIFY_WITH_TIMEOUT(!window()->running(), 180000);
        // A run whose window is gone still holds Drive until it ends.
        end_case();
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
        QCOMPARE(window()->summary_label->text(), QStringLiteral("3 emitidos, 1 con error"));
        // The outcome is read out: the summary line has the focus.
        QCOMPARE(window()->focusWidget(), window()->summary_label);
        // Nothing left to issue: only a retry.
        QVERIFY(!window()->btn_start->isEnabled());
        QVERIFY(window()->btn_retry->isEnabled());
        // Links not exported yet: closing asks, and "no" keeps the queue.
        boxes.clear();
        QVERIFY(!window()->close());
        QCOMPARE(boxes.size(), std::size_t(1));
        QCOMPARE(boxes[0].kind, QStringLiteral("question"));
        QVERIFY(window()->isVisible());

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
        QCOMPARE(window()->summary_label->text(), QStringLiteral("4 emitidos"));

        // Once every link is exported, Esc closes without a question.
        QTest::mouseClick(window()->btn_export, Qt::LeftButton);
        boxes.clear();
        QTest::keyClick(window(), Qt::Key_Escape);
        QVERIFY(boxes.empty());
        QTRY_VERIFY(window() == nullptr || !window()->isVisible());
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
        // While the documents under way finish, the window says so and Cancelar is spent.
        if (window()->running()) {
            QVERIFY(window()->summary_label->text().startsWith(QStringLiteral("Cancelando...")));
            QVERIFY(!window()->btn_cancel->isEnabled());
        }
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
        // The bar counts the documents that ended, never full with some cancelled.
        QCOMPARE(window()->progress->value(), issued);
        QVERIFY(window()->progress->value() < window()->progress->maximum());
        QVERIFY2(window()->summary_label->text().contains(QStringLiteral("cancelado")),
                 qPrintable(window()->summary_label->text()));
        QVERIFY(!window()->summary_label->text().startsWith(QStringLiteral("Cancelando")));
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

    // "Lista de contrasenas (CSV)" chosen with no list: rows added by hand have no password,
    // and nothing may be issued without one.
    void a_list_mode_without_a_list_issues_nothing() {
        queue({word("Abierto.docx")});
        window()->password->clear();
        window()->password2->clear();
        window()->list_passwords->setChecked(true);
        boxes.clear();
        QTest::mouseClick(window()->btn_start, Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(!window()->running(), 180000);
        QVERIFY(google->requests("/upload/drive/v3/files").empty());
        QVERIFY(drive_pdfs().empty());
        QVERIFY(selloria->issued_documents->documents().empty());
        QCOMPARE(boxes.size(), std::size_t(1));
        QVERIFY(boxes[0].text.contains(QStringLiteral("lista de contrasenas")));
    }

    // One password for all with "Vence el" ticked: every document of the run gets that date, in
    // the register and among its file's properties in Drive; the date's field follows the
    // password's mode.
    void one_password_for_all_gives_its_expiry_date() {
        queue({word("Uno.docx"), word("Dos.docx")});
        app::ExpiryField* expiry = window()->expiry;
        QVERIFY(expiry->isEnabled());
        window()->list_passwords->setChecked(true);
        QVERIFY(!expiry->isEnabled());
        window()->one_password->setChecked(true);
        const QDate last_day = QDate::currentDate().addDays(9);
        QTest::mouseClick(expiry->enabled, Qt::LeftButton);
        expiry->date->setDate(last_day);
        QTest::mouseClick(window()->btn_start, Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(!window()->running(), 180000);
        QCOMPARE(window()->summary_label->text(), QStringLiteral("2 emitidos"));
        const std::string day = last_day.toString(Qt::ISODate).toStdString();
        const auto rows = selloria->issued_documents->documents();
        QCOMPARE(rows.size(), std::size_t(2));
        for (const history::IssuedDocument& row : rows) {
            QCOMPARE(row.expires_on, day);
            QCOMPARE(google->file(row.file_id)->app_properties.at("vence"), day);
        }
    }

    // An issued row is never issued again: "Emitir todos" after adding a document issues only
    // the new one, and with nothing failed there is nothing to retry. A document issued in an
    // earlier queue and still shared is skipped with its link.
    void issued_rows_are_never_issued_again() {
        queue({word("Uno.docx")});
        QTest::mouseClick(window()->btn_start, Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(!window()->running(), 180000);
        QCOMPARE(state(0), QStringLiteral("Emitido"));
        const QString link = window()->table->item(0, 2)->text();

        to_open << QString::fromStdString(word("Dos.docx").string());
        QTest::mouseClick(window()->btn_add, Qt::LeftButton);
        QTest::keyClicks(window()->password, PASSWORD);
        QTest::keyClicks(window()->password2, PASSWORD);
        QTest::mouseClick(window()->btn_start, Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(!window()->running(), 180000);
        QCOMPARE(state(0), QStringLiteral("Emitido"));
        QCOMPARE(window()->table->item(0, 2)->text(), link);
        QCOMPARE(state(1), QStringLiteral("Emitido"));
        QCOMPARE(drive_pdfs().size(), std::size_t(2));
        QVERIFY(!window()->btn_retry->isEnabled());

        // A new queue with the same document: skipped, with the first issue's link.
        answer = true;  // closing without exporting the links
        window()->close();
        QTRY_VERIFY(window() == nullptr);
        queue({base_dir.path() / "docs" / "Uno.docx"});
        QTest::mouseClick(window()->btn_start, Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(!window()->running(), 180000);
        QCOMPARE(state(0), QStringLiteral("Omitido: ya emitido"));
        QCOMPARE(window()->table->item(0, 2)->text(), link);
        QCOMPARE(drive_pdfs().size(), std::size_t(2));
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

    // The close question answered "yes, cancel" once the run had already ended: the window
    // goes on as a close after a run (it asks about the links not exported), and nothing of the
    // answer is left behind: the next run ends without a question nobody asked, and Escape
    // during it asks again.
    void a_close_answer_after_the_run_ended_is_not_kept() {
        google->set_latency(std::chrono::milliseconds(200));
        queue({word("Uno.docx")});
        const auto recorded = app::desktop().question;
        QStringList asked;
        bool wait_for_the_end = true;
        app::desktop().question = [&](QWidget*, const QString& title, const QString&) {
            asked << title;
            // The user hesitates until the run is over, then agrees to cancel and close;
            // losing the queue is another matter, which the user refuses.
            if (title == QStringLiteral("Emision en curso") && wait_for_the_end) {
                (void)QTest::qWaitFor([this] { return !window()->running(); }, 180000);
                return true;
            }
            return false;
        };
        QTest::mouseClick(window()->btn_start, Qt::LeftButton);
        QVERIFY(window()->running());
        QTest::keyClick(window(), Qt::Key_Escape);
        QVERIFY(!window()->running());
        QCOMPARE(asked, QStringList({QStringLiteral("Emision en curso"),
                                     QStringLiteral("Cerrar la cola")}));
        QVERIFY(window() != nullptr && window()->isVisible());

        asked.clear();
        wait_for_the_end = false;
        to_open << QString::fromStdString(word("Dos.docx").string());
        QTest::mouseClick(window()->btn_add, Qt::LeftButton);
        QTest::keyClicks(window()->password, PASSWORD);
        QTest::keyClicks(window()->password2, PASSWORD);
        QTest::mouseClick(window()->btn_start, Qt::LeftButton);
        QVERIFY(window()->running());
        QTest::keyClick(window(), Qt::Key_Escape);  // "no": the run goes on
        QCOMPARE(asked, QStringList{QStringLiteral("Emision en curso")});
        QTRY_VERIFY_WITH_TIMEOUT(!window()->running(), 180000);
        QCoreApplication::processEvents();
        QCOMPARE(asked, QStringList{QStringLiteral("Emision en curso")});
        QVERIFY(window() != nullptr && window()->isVisible());
        QCOMPARE(state(1), QStringLiteral("Emitido"));
        app::desktop().question = recorded;
    }

    // "Elegir lista..." takes the queue's place: with links not yet exported it asks first, and
    // "no" keeps the queue as it was.
    void a_list_does_not_replace_unexported_links_unasked() {
        queue({word("Uno.docx")});
        QTest::mouseClick(window()->btn_start, Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(!window()->running(), 180000);
        QCOMPARE(state(0), QStringLiteral("Emitido"));
        const fs::path list = base_dir.path() / "lista.csv";
        test_support::write_file(
            list, "documento,contrasena\n" + word("Dos.docx").string() + ",Otra-Clave-41\n");

        boxes.clear();
        answer = false;
        to_open << QString::fromStdString(list.string());
        QTest::mouseClick(window()->btn_list, Qt::LeftButton);
        QCOMPARE(boxes.size(), std::size_t(1));
        QCOMPARE(boxes[0].kind, QStringLiteral("question"));
        QCOMPARE(boxes[0].title, QStringLiteral("Reemplazar la cola"));
        QCOMPARE(window()->table->rowCount(), 1);
        QCOMPARE(window()->table->item(0, 0)->text(), QStringLiteral("Uno.docx"));
        QVERIFY(window()->one_password->isChecked());

        answer = true;
        to_open << QString::fromStdString(list.string());
        QTest::mouseClick(window()->btn_list, Qt::LeftButton);
        QCOMPARE(boxes.size(), std::size_t(2));
        QCOMPARE(window()->table->rowCount(), 1);
        QVERIFY(window()->table->item(0, 0)->text().endsWith(QStringLiteral("Dos.docx")));
        QVERIFY(window()->list_passwords->isChecked());
        // The queue now holds nothing issued: a list chosen again asks nothing.
        to_open << QString::fromStdString(list.string());
        QTest::mouseClick(window()->btn_list, Qt::LeftButton);
        QCOMPARE(boxes.size(), std::size_t(2));
    }

    // The queue's progress is told to a screen reader as each document ends, the focus left
    // where the user had it.
    void progress_is_announced() {
        window_fixture::Announcements heard;
        queue({word("Uno.docx"), word("Dos.docx")});
        QTest::mouseClick(window()->btn_start, Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(!window()->running(), 180000);
        QCOMPARE(heard.said, QStringList({QStringLiteral("1 de 2: 1 emitido, 1 pendiente"),
                                          QStringLiteral("2 de 2: 2 emitidos")}));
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
