// The processing controller on the real main window: the form checks, the button's looks,
// printing, "Nuevo documento", and whole runs through the real pipeline against the fake
// Google server.
#include <QApplication>
#include <QDialog>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <algorithm>
#include <filesystem>
#include <memory>
#include <vector>

#include "app/desktop_services.h"
#include "app/history_window.h"
#include "app/local_path.h"
#include "app/selloria_app.h"
#include "config/config.h"
#include "docx_fixture.h"
#include "fake_google_server.h"
#include "history/history.h"
#include "issuing/file_digest.h"
#include "issuing/sealing.h"
#include "test_support.h"
#include "window_fixture.h"

namespace {

const QString folder_mime_type = QStringLiteral("application/vnd.google-apps.folder");

// The lines of a successful run's log, without their two-space indent.
QStringList successful_log() {
    return {"Iniciando procesamiento...",
            "Reservando enlace en la nube...",
            "Convirtiendo documento...",
            "Documento convertido a PDF.",
            "Aplicando marca de agua DEMO...",
            "Marca de agua aplicada.",
            "Reservando enlace en la nube...",
            "Enlace reservado.",
            "Generando codigo QR...",
            "Codigo QR generado.",
            "Insertando QR en el documento...",
            "QR insertado correctamente.",
            "Aplicando proteccion con contrasena...",
            "Documento protegido.",
            "Documento listo para imprimir.",
            "Proceso completado (version DEMO).",
            "Subiendo documento a la nube...",
            "Documento generado con exito.",
            "Documento generado con exito."};
}

// No file of the output folder comes from a document of that base name.
bool no_output_named(const std::string& base) {
    for (const auto& entry : std::filesystem::directory_iterator(config::OUTPUT_DIR))
        if (entry.path().filename().string().starts_with(base))
            return false;
    return true;
}

fake_google::Fault server_error(const std::string& method, const std::string& path) {
    fake_google::Fault fault;
    fault.method = method;
    fault.path = path;
    fault.status = 500;
    return fault;
}

QString to_qstring(const std::filesystem::path& path) {
    return QString::fromStdString(path.string());
}

}  // namespace

class ControllerTest : public QObject, public window_fixture::MainWindowCase {
    Q_OBJECT

    std::vector<window_fixture::MessageBoxShown>& boxes = desktop.boxes;
    std::vector<QString>& opened_files = desktop.opened_files;
    std::vector<QString> questions;  // "title\ntext" of each question asked
    bool answer_yes = true;

    QString existing_document() const {
        return QString::fromStdString((base_dir.path() / "Contrato.docx").string());
    }

    QDialog* progress_window() const { return selloria->progress_modal.data(); }

    // The log of the latest progress window, one entry per line, indent removed.
    QStringList log_lines() const {
        QStringList lines = selloria->log_text->toPlainText().split(u'\n');
        if (!lines.isEmpty() && lines.back().isEmpty())
            lines.pop_back();
        for (QString& line : lines) {
            if (!line.startsWith(QStringLiteral("  ")))
                return {"unindented: " + line};
            line.remove(0, 2);
        }
        return lines;
    }

    QPushButton* progress_button() const { return selloria->progress_close_btn.data(); }

    std::vector<fake_google::DriveFile> documents_in_drive() const {
        std::vector<fake_google::DriveFile> documents;
        for (const fake_google::DriveFile& file : google->files())
            if (QString::fromStdString(file.mime_type) != folder_mime_type && !file.trashed)
                documents.push_back(file);
        return documents;
    }

    std::string folder_id() const {
        for (const fake_google::DriveFile& file : google->files())
            if (file.name == "Selloria" &&
                QString::fromStdString(file.mime_type) == folder_mime_type)
                return file.id;
        return {};
    }

    // Connects through the window's button with a cached authorization, chooses the document
    // through the file dialog, and fills in the form.
    void prepare_run(const std::filesystem::path& document, const QString& company,
                     const QString& password, const QString& confirmation) {
        QVERIFY(window_fixture::connect_drive(*selloria, *google));

        app::desktop().open_file_name = [document](QWidget*, const QString&, const QString&,
                                                   const QString&) { return to_qstring(document); };
        QTest::mouseClick(selloria->btn_browse, Qt::LeftButton);
        QCOMPARE(selloria->selected_file, to_qstring(document));

        selloria->company_var->setText(company);
        selloria->entry_password->setText(password);
        selloria->entry_password2->setText(confirmation);
    }

    // Presses "Procesar documento" and waits for the run to end.
    void run() {
        QTest::mouseClick(selloria->btn_process, Qt::LeftButton);
        QVERIFY(selloria->session->holder() == issuing::DriveUse::single_run);
        QCOMPARE(selloria->btn_process->text(), QStringLiteral("Procesando..."));
        QVERIFY(!selloria->btn_process->isEnabled());
        QVERIFY(selloria->btn_process->styleSheet().contains(QStringLiteral("#94a3b8")));
        QVERIFY(progress_window() != nullptr && progress_window()->isVisible());
        QTRY_VERIFY_WITH_TIMEOUT(!selloria->session->busy(), 180000);
        QCoreApplication::processEvents();
        QCOMPARE(selloria->btn_process->text(), QStringLiteral("&Procesar documento"));
        QVERIFY(selloria->btn_process->isEnabled());
        QVERIFY(selloria->btn_process->styleSheet().contains(QStringLiteral("#3b82f6")));
    }

    void close_progress_window() {
        QTest::mouseClick(progress_button(), Qt::LeftButton);
        QTRY_VERIFY(!progress_window()->isVisible());
    }

  private slots:
    void initTestCase() {
        set_up_folders();
        test_support::write_file(base_dir.path() / "Contrato.docx", "not opened by these checks");
        // Questions are kept apart from the other boxes, with the answer the case chose.
        app::desktop().question = [this](QWidget*, const QString& title, const QString& text) {
            questions.push_back(title + "\n" + text);
            return answer_yes;
        };
    }

    void init() {
        start_case();
        questions.clear();
        answer_yes = true;
    }

    void cleanup() { end_case(); }

    void validation_data() {
        QTest::addColumn<bool>("connected");
        QTest::addColumn<QString>("file");  // "none", "missing" or "present"
        QTest::addColumn<QString>("password");
        QTest::addColumn<QString>("confirmation");
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("message");

        const QString not_connected = "Primero conecte con Google Drive (paso 2).";
        const QString no_file = "Seleccione un documento Word (paso 3).";
        const QString no_password = "Debe ingresar una contrasena para proteger el PDF.";
        const QString mismatch = "La contrasena y su confirmacion no coinciden.";
        const QString too_short = "La contrasena debe tener al menos 4 caracteres.";
        const QString emoji = QString::fromUtf8("\xF0\x9F\x94\x92");  // two UTF-16 units

        QTest::newRow("not connected comes first") << false << "none"
                                                   << ""
                                                   << ""
                                                   << "warning"
                                                   << "Drive no conectado" << not_connected;
        QTest::newRow("no document") << true << "none"
                                     << "abcd"
                                     << "abcd"
                                     << "warning"
                                     << "Sin archivo" << no_file;
        QTest::newRow("document gone") << true << "missing"
                                       << "abcd"
                                       << "abcd"
                                       << "error"
                                       << "Archivo no encontrado"
                                       << "El archivo seleccionado ya no existe:\n%1";
        QTest::newRow("empty password") << true << "present"
                                        << ""
                                        << ""
                                        << "warning"
                                        << "Sin contrasena" << no_password;
        QTest::newRow("spaces only") << true << "present"
                                     << "   "
                                     << "   "
                                     << "warning"
                                     << "Sin contrasena" << no_password;
        QTest::newRow("empty confirmation") << true << "present"
                                            << "abcd"
                                            << ""
                                            << "warning"
                                            << "Contrasenas no coinciden" << mismatch;
        QTest::newRow("mismatch before length") << true << "present"
                                                << "abc"
                                                << "abd"
                                                << "warning"
                                                << "Contrasenas no coinciden" << mismatch;
        QTest::newRow("three characters inside spaces") << true << "present"
                                                        << "  abc  "
                                                        << "abc"
                                                        << "warning"
                                                        << "Contrasena muy corta" << too_short;
        QTest::newRow("characters, not UTF-16 units")
            << true << "present" << emoji + emoji + emoji << emoji + emoji + emoji << "warning"
            << "Contrasena muy corta" << too_short;
        QTest::newRow("four characters") << true << "present"
                                         << "abcd"
                                         << "abcd"
                                         << ""
                                         << ""
                                         << "";
        QTest::newRow("outer spaces ignored") << true << "present"
                                              << " abcd "
                                              << "abcd   "
                                              << ""
                                              << ""
                                              << "";
        QTest::newRow("four non-BMP characters")
            << true << "present" << emoji + emoji + emoji + emoji << emoji + emoji + emoji + emoji
            << ""
            << ""
            << "";
    }

    void validation() {
        QFETCH(bool, connected);
        QFETCH(QString, file);
        QFETCH(QString, password);
        QFETCH(QString, confirmation);
        QFETCH(QString, kind);
        QFETCH(QString, title);
        QFETCH(QString, message);

        const QString missing = QString::fromStdString((base_dir.path() / "Borrado.docx").string());
        if (connected)
            QVERIFY(window_fixture::connect_drive(*selloria, *google));
        if (file == "missing")
            selloria->selected_file = missing;
        else if (file == "present")
            selloria->selected_file = existing_document();
        selloria->entry_password->setText(password);
        selloria->entry_password2->setText(confirmation);

        QCOMPARE(selloria->_validate(), kind.isEmpty());
        if (kind.isEmpty()) {
            QVERIFY(boxes.empty());
            return;
        }
        QCOMPARE(boxes.size(), size_t(1));
        QCOMPARE(boxes[0].kind, kind);
        QCOMPARE(boxes[0].parent, root.get());
        QCOMPARE(boxes[0].title, title);
        QCOMPARE(boxes[0].text, message.contains("%1") ? message.arg(missing) : message);
    }

    // A refused form starts nothing: no progress window, the button at rest.
    void refused_form_starts_nothing() {
        QTest::mouseClick(selloria->btn_process, Qt::LeftButton);
        QCOMPARE(boxes.size(), size_t(1));
        QCOMPARE(boxes[0].title, QStringLiteral("Drive no conectado"));
        QVERIFY(!selloria->session->busy());
        QCOMPARE(progress_window(), nullptr);
        QCOMPARE(selloria->btn_process->text(), QStringLiteral("&Procesar documento"));
        QVERIFY(selloria->btn_process->isEnabled());
    }

    // While Drive is held (a run under way) a second start does nothing but say why; no
    // validation box.
    void running_guard() {
        issuing::DriveLease run = selloria->session->acquire(issuing::DriveUse::single_run);
        selloria->_start_processing();
        QCOMPARE(boxes.size(), size_t(1));
        QCOMPARE(boxes[0].title, QStringLiteral("Espere un momento"));
        QVERIFY(boxes[0].text.contains(QStringLiteral("un documento en proceso")));
        QCOMPARE(progress_window(), nullptr);
    }

    void open_printable() {
        const std::filesystem::path printable =
            base_dir.path() / "output" / "Hoja_para_imprimir.pdf";
        const QString path = QString::fromStdString(printable.string());

        selloria->btn_open_print->click();  // nothing held yet
        QVERIFY(opened_files.empty());

        test_support::write_file(printable, "%PDF-1.7\n");
        selloria->printable_path = path;
        selloria->btn_open_print->click();
        QCOMPARE(opened_files, std::vector<QString>{path});

        std::filesystem::remove(printable);
        selloria->btn_open_print->click();
        QCOMPARE(opened_files.size(), size_t(1));
        QVERIFY(boxes.empty());
    }

    // From the button press to the Drive file: the log, the outcome on the window, and what the
    // fake Drive received. A second run replaces the held result and adds no second set of
    // result buttons.
    void successful_runs() {
        const std::filesystem::path document = base_dir.path() / "Contrato.docx";
        docx_fixture::write_paragraphs(document,
                                       {"Contrato de servicios", "Firmado en Montevideo."});
        prepare_run(document, QStringLiteral("  ACME S.A.  "), QStringLiteral(" clave1 "),
                    QStringLiteral("clave1"));
        run();

        QCOMPARE(log_lines(), successful_log());
        QCOMPARE(progress_window()->windowTitle(), QStringLiteral("Documento generado"));
        QCOMPARE(progress_button()->text(), QStringLiteral("Cerrar"));
        QVERIFY(progress_button()->isEnabled());
        QVERIFY(progress_button()->styleSheet().contains(QStringLiteral("#3b82f6")));
        QVERIFY(boxes.empty());
        QCOMPARE(config::load_settings().company(), std::string("ACME S.A."));

        // The Drive file: in the app folder, named after the document, the protected bytes,
        // public, and its own link in the QR code.
        const std::vector<fake_google::DriveFile> first = documents_in_drive();
        QCOMPARE(first.size(), size_t(1));
        const fake_google::DriveFile& file = first[0];
        QCOMPARE(file.name, std::string("Contrato.pdf"));
        QCOMPARE(file.parents, std::vector<std::string>{folder_id()});
        const std::filesystem::path final_pdf = config::OUTPUT_DIR / "Contrato_final.pdf";
        QCOMPARE(file.content, test_support::read_file(final_pdf));
        QVERIFY(std::any_of(file.permissions.begin(), file.permissions.end(), [](const auto& p) {
            return p.type == "anyone" && p.role == "reader";
        }));
        const QString link = *selloria->current_drive_link;
        QVERIFY(link.endsWith(QString::fromStdString("/file/d/" + file.id + "/view?usp=sharing")));
        const std::filesystem::path downloaded = base_dir.path() / "descargado.pdf";
        test_support::write_file(downloaded, file.content);
        QCOMPARE(test_support::decode_qr_codes(downloaded, "clave1"),
                 std::vector<std::string>{link.toStdString()});
        // Protected with the trimmed password.
        QVERIFY_THROWS_EXCEPTION(std::runtime_error,
                                 test_support::decode_qr_codes(downloaded, " clave1 "));
        // Uploaded once, protected, under its reserved id; then shared once. Nothing replaced.
        const std::vector<fake_google::RecordedRequest> uploads =
            google->requests("/upload/drive/v3/files");
        QCOMPARE(uploads.size(), size_t(1));
        QCOMPARE(uploads[0].method, std::string("POST"));
        QVERIFY(uploads[0].body.find("\"id\":\"" + file.id + "\"") != std::string::npos);
        QCOMPARE(google->requests("/drive/v3/files/" + file.id + "/permissions").size(), size_t(1));

        const std::filesystem::path printable = config::OUTPUT_DIR / "Contrato_para_imprimir.pdf";
        QCOMPARE(selloria->printable_path, to_qstring(printable));

        // One row in the register, for the file in Drive, and no trace of the password.
        const std::vector<history::IssuedDocument> recorded =
            selloria->issued_documents->documents();
        QCOMPARE(recorded.size(), size_t(1));
        const history::IssuedDocument& row = recorded[0];
        QCOMPARE(row.sha256, issuing::sha256_hex(file.content));
        QCOMPARE(row.size_bytes, static_cast<std::int64_t>(file.content.size()));
        QCOMPARE(row.file_id, file.id);
        QCOMPARE(row.link, link.toStdString());
        QCOMPARE(row.document_name, std::string("Contrato.docx"));
        QCOMPARE(row.company, std::string("ACME S.A."));
        QCOMPARE(row.final_pdf, final_pdf);
        QCOMPARE(row.printable_pdf, printable);
        QCOMPARE(row.pages, test_support::pdf_page_count(printable));
        QCOMPARE(row.state, history::State::shared);
        for (const char* suffix : {"", "-wal"}) {
            const std::filesystem::path database =
                history::default_database_path().string() + suffix;
            if (std::filesystem::exists(database))
                QVERIFY(test_support::read_file(database).find("clave1") == std::string::npos);
        }
        QCOMPARE(test_support::decode_qr_codes(printable),
                 std::vector<std::string>{link.toStdString()});

        // The result buttons: print at the left, share 8 pixels to its right, new at the right.
        QVERIFY(selloria->result_buttons_visible);
        for (QPushButton* button :
             {selloria->btn_open_print, selloria->btn_share, selloria->btn_new})
            QVERIFY(button->isVisible());
        const QRect print = selloria->btn_open_print->geometry();
        const QRect share = selloria->btn_share->geometry();
        const QRect fresh = selloria->btn_new->geometry();
        QCOMPARE(print.left(), 0);
        QCOMPARE(share.left(), print.right() + 1 + 8);
        QCOMPARE(fresh.right(), selloria->result_row->contentsRect().right());
        QVERIFY(share.right() < fresh.left());

        // The finished progress window keeps the main window from taking input until closed.
        QTest::mouseClick(selloria->btn_open_print, Qt::LeftButton);
        QVERIFY(opened_files.empty());
        close_progress_window();
        QTest::mouseClick(selloria->btn_open_print, Qt::LeftButton);
        QCOMPARE(opened_files, std::vector<QString>{to_qstring(printable)});

        // Second run, same document, no "Nuevo documento": the window asks first, and "No"
        // (the default) issues nothing.
        QVERIFY(questions.empty());
        answer_yes = false;
        QTest::mouseClick(selloria->btn_process, Qt::LeftButton);
        QVERIFY(!selloria->session->busy());
        QCOMPARE(questions.size(), size_t(1));
        QVERIFY(questions[0].startsWith(QStringLiteral("Documento ya emitido\n")));
        QVERIFY(questions[0].contains(link));
        QCOMPARE(documents_in_drive().size(), size_t(1));
        // "Si": a new Drive file and link, under the next free file names; the first issue's
        // PDFs stay as they were.
        answer_yes = true;
        const std::string first_printable = test_support::read_file(printable);
        run();
        QCOMPARE(questions.size(), size_t(2));
        QCOMPARE(test_support::read_file(printable), first_printable);
        const std::filesystem::path second_printable =
            config::OUTPUT_DIR / "Contrato (2)_para_imprimir.pdf";
        QCOMPARE(selloria->printable_path, to_qstring(second_printable));
        QCOMPARE(log_lines(), successful_log());
        const std::vector<fake_google::DriveFile> both = documents_in_drive();
        QCOMPARE(both.size(), size_t(2));
        QVERIFY(both[0].id != both[1].id);
        QVERIFY(*selloria->current_drive_link != link);
        QVERIFY(selloria->current_drive_link->contains(QString::fromStdString(both[1].id)));
        QCOMPARE(selloria->issued_documents->documents().size(), size_t(2));
        QCOMPARE(selloria->issued_documents->documents()[0].file_id, both[1].id);
        QCOMPARE(selloria->result_row->findChildren<QPushButton*>().size(), qsizetype(3));
        QCOMPARE(selloria->btn_open_print->geometry(), print);
        QCOMPARE(selloria->btn_share->geometry(), share);
        QCOMPARE(selloria->btn_new->geometry(), fresh);
        close_progress_window();

        // A failed run after them removes only its own upload and leaves the held result.
        const QString held_link = *selloria->current_drive_link;
        google->add_fault(server_error("POST", "/drive/v3/files/*"));
        run();
        QCOMPARE(progress_window()->windowTitle(), QStringLiteral("Error"));
        QCOMPARE(documents_in_drive().size(), size_t(2));
        QCOMPARE(selloria->current_drive_link, held_link);
        // The register keeps the failed run as interrupted; the issued rows are untouched.
        const std::vector<history::IssuedDocument> rows = selloria->issued_documents->documents();
        QCOMPARE(rows.size(), size_t(3));
        QCOMPARE(rows[0].state, history::State::interrupted);
        QCOMPARE(rows[1].state, history::State::shared);
        QCOMPARE(rows[2].state, history::State::shared);
        QCOMPARE(selloria->printable_path, to_qstring(second_printable));
        QVERIFY(selloria->result_buttons_visible && selloria->btn_share->isVisible());
        close_progress_window();

        // "Nuevo documento" clears the document, the passwords and the result, and keeps the
        // issuer and the connection; the next run needs a document again.
        QTest::mouseClick(selloria->btn_new, Qt::LeftButton);
        QVERIFY(!selloria->selected_file);
        QVERIFY(!selloria->printable_path);
        QVERIFY(!selloria->current_drive_link);
        QVERIFY(!selloria->result_buttons_visible);
        QCOMPARE(selloria->file_label->text(), QStringLiteral("Ningun archivo seleccionado"));
        QCOMPARE(selloria->file_label->palette().color(QPalette::WindowText), QColor("#94a3b8"));
        QVERIFY(selloria->entry_password->text().isEmpty());
        QVERIFY(selloria->entry_password2->text().isEmpty());
        for (QPushButton* button :
             {selloria->btn_open_print, selloria->btn_share, selloria->btn_new})
            QVERIFY(!button->isVisible());
        QCOMPARE(selloria->company_var->text(), QStringLiteral("  ACME S.A.  "));
        QVERIFY(selloria->drive_connected());
        QVERIFY(std::filesystem::exists(printable));
        QCOMPARE(documents_in_drive().size(), size_t(2));
        QTest::mouseClick(selloria->btn_process, Qt::LeftButton);
        QCOMPARE(boxes.size(), size_t(1));
        QCOMPARE(boxes[0].title, QStringLiteral("Sin archivo"));
    }

    void failed_runs_data() {
        QTest::addColumn<QString>("failure");
        QTest::addColumn<int>("lines_before_error");  // lines of a successful run's log
        QTest::newRow("conversion") << "conversion" << 1;
        QTest::newRow("upload") << "upload" << 17;
        QTest::newRow("permission") << "permission" << 17;
    }

    // A failed run: the lines up to the failure, "Error: " and the error's text, the red
    // finished state, no message box, and no document left in Drive.
    void failed_runs() {
        QFETCH(QString, failure);
        QFETCH(int, lines_before_error);

        const std::filesystem::path document = base_dir.path() / "Informe.docx";
        if (failure == "conversion")
            // A folder where the document should be: nothing can convert it.
            std::filesystem::create_directories(document);
        else
            docx_fixture::write_paragraphs(document, {"Informe mensual"});
        prepare_run(document, QStringLiteral("Nueva Empresa"), QStringLiteral("secreta"),
                    QStringLiteral("secreta"));
        if (failure == "upload")
            google->add_fault(server_error("POST", "/upload/drive/v3/files"));
        if (failure == "permission")
            google->add_fault(server_error("POST", "/drive/v3/files/*"));

        run();
        std::filesystem::remove_all(document);

        const QStringList lines = log_lines();
        QCOMPARE(lines.size(), lines_before_error + 1);
        QCOMPARE(lines.mid(0, lines_before_error), successful_log().mid(0, lines_before_error));
        QVERIFY2(lines.back().startsWith(QStringLiteral("Error: ")) && lines.back().size() > 7,
                 qPrintable(lines.back()));
        QCOMPARE(progress_window()->windowTitle(), QStringLiteral("Error"));
        QCOMPARE(progress_button()->text(), QStringLiteral("Cerrar"));
        QVERIFY(progress_button()->isEnabled());
        QVERIFY(progress_button()->styleSheet().contains(QStringLiteral("#dc2626")));
        QVERIFY(boxes.empty());
        QVERIFY(!selloria->result_buttons_visible);
        QVERIFY(!selloria->current_drive_link);
        // The issuer name was saved before the run started its work.
        QCOMPARE(config::load_settings().company(), std::string("Nueva Empresa"));
        // An uploaded file is deleted: nobody received its link. Nothing of the run is in the
        // output folder.
        QVERIFY(documents_in_drive().empty());
        if (failure == "permission")
            QCOMPARE(google->requests().back().method, std::string("DELETE"));
        QVERIFY(no_output_named("Informe"));
        close_progress_window();
    }

    // A register that cannot be written stops the run before any Drive request: Drive would
    // otherwise hold a document the register cannot account for.
    // Choosing a document when no Drive id is left (as after a queue run) asks Drive nothing on
    // the interface thread: the window answers at once even when Drive is slow, and the run's
    // worker reserves the id it needs.
    void choosing_a_document_waits_for_no_drive_request() {
        QVERIFY(window_fixture::connect_drive(*selloria, *google));
        // Connecting reserved ten ids ahead; a queue would have used them.
        google->clear_requests();
        for (int i = 0; i < 10; ++i)
            selloria->drive->reserve_file_id();
        QVERIFY(google->requests("/drive/v3/files/generateIds").empty());
        fake_google::Fault slow;
        slow.kind = fake_google::Fault::Kind::delay;
        slow.path = "/drive/v3/files/generateIds";
        slow.delay = std::chrono::seconds(3);
        google->add_fault(slow);

        const std::filesystem::path document = base_dir.path() / "Rapido.docx";
        docx_fixture::write_paragraphs(document, {"Sin espera"});
        app::desktop().open_file_name = [document](QWidget*, const QString&, const QString&,
                                                   const QString&) { return to_qstring(document); };
        QElapsedTimer chosen;
        chosen.start();
        QTest::mouseClick(selloria->btn_browse, Qt::LeftButton);
        QVERIFY2(chosen.elapsed() < 1500, qPrintable(QString::number(chosen.elapsed())));
        QCOMPARE(selloria->selected_file, to_qstring(document));
        QVERIFY(google->requests("/drive/v3/files/generateIds").empty());
        std::filesystem::remove(document);
        // The connection opened ahead settles before the server goes.
        QTest::qWait(500);
    }

    // A folder and a Word file whose names are Latin-1, not UTF-8 (an old archive): the file
    // chooser reads them with U+FFFD, and the run still finds the file by its bytes, names the
    // Drive copy with the name leniently decoded and places its PDFs by the original bytes. A
    // second file that reads the same makes the name ambiguous: neither is taken for it.
    void a_document_whose_name_is_not_utf8() {
        if constexpr (!std::is_same_v<std::filesystem::path::value_type, char>)
            QSKIP("file names are UTF-16 here");
        const std::filesystem::path folder = base_dir.path() / "Archivo a\xf1o 1998";
        std::filesystem::create_directories(folder);
        const std::filesystem::path document = folder / "Contrataci\xf3n.docx";
        docx_fixture::write_paragraphs(document, {"Contrato antiguo"});
        const QString chosen = QFile::decodeName(QByteArray::fromStdString(document.native()));
        QCOMPARE(chosen.count(QChar::ReplacementCharacter), 2);

        QVERIFY(window_fixture::connect_drive(*selloria, *google));
        app::desktop().open_file_name = [chosen](QWidget*, const QString&, const QString&,
                                                 const QString&) { return chosen; };
        QTest::mouseClick(selloria->btn_browse, Qt::LeftButton);
        QCOMPARE(selloria->selected_file, chosen);
        selloria->company_var->setText(QStringLiteral("ACME"));
        selloria->entry_password->setText(QStringLiteral("clave1"));
        selloria->entry_password2->setText(QStringLiteral("clave1"));
        run();

        QCOMPARE(log_lines(), successful_log());
        QVERIFY(boxes.empty());
        const std::vector<fake_google::DriveFile> copies = documents_in_drive();
        QCOMPARE(copies.size(), size_t(1));
        QCOMPARE(copies[0].name, std::string("Contrataci\u00f3n.pdf"));
        QVERIFY(std::filesystem::exists(config::OUTPUT_DIR / "Contrataci\xf3n_final.pdf"));
        const std::filesystem::path printable =
            config::OUTPUT_DIR / "Contrataci\xf3n_para_imprimir.pdf";
        QVERIFY(std::filesystem::exists(printable));
        close_progress_window();
        // "Imprimir documento" opens the printable copy; its URL for the desktop keeps the bytes.
        QTest::mouseClick(selloria->btn_open_print, Qt::LeftButton);
        QCOMPARE(opened_files.size(), size_t(1));
        QCOMPARE(app::local_path(opened_files[0]), printable);
        QVERIFY(app::file_url(printable).toEncoded().endsWith("/Contrataci%F3n_para_imprimir.pdf"));

        docx_fixture::write_paragraphs(folder / "Contrataci\xf2n.docx", {"Otro contrato"});
        QVERIFY(!std::filesystem::exists(app::local_path(chosen)));
    }

    // The seal configured after the window opened, and a new issuer name typed: the run saves
    // the name without dropping the seal's settings, and issues with the seal (here one whose
    // certificate is gone, which stops the run) instead of without it.
    void new_company_keeps_the_configured_seal() {
        const std::filesystem::path certificate = base_dir.path() / "gone.p12";
        std::filesystem::create_directories(config::TOKEN_FILE.parent_path());
        try {
            issuing::save_configured_seal({certificate, "clave del certificado", {}});
        } catch (const std::exception& error) {
            QFAIL(error.what());
        }
        const std::filesystem::path document = base_dir.path() / "Sellado.docx";
        docx_fixture::write_paragraphs(document, {"Contrato sellado"});
        prepare_run(document, QStringLiteral("Empresa Nueva"), QStringLiteral("secreta"),
                    QStringLiteral("secreta"));
        run();
        std::filesystem::remove_all(document);

        const config::Settings saved = config::load_settings();
        QCOMPARE(saved.company(), std::string("Empresa Nueva"));
        QCOMPARE(saved.text("seal_certificate"), certificate.string());
        QVERIFY2(log_lines().back().contains(QStringLiteral("sello digital configurado")),
                 qPrintable(log_lines().back()));
        QVERIFY(documents_in_drive().empty());
        issuing::forget_configured_seal();
        close_progress_window();
    }

    void unwritable_register_stops_before_drive() {
        // A folder where the database file should be: SQLite cannot open it.
        std::filesystem::create_directories(history::default_database_path());
        const std::filesystem::path document = base_dir.path() / "Nota.docx";
        docx_fixture::write_paragraphs(document, {"Nota breve"});
        prepare_run(document, QStringLiteral("ACME"), QStringLiteral("clave1"),
                    QStringLiteral("clave1"));
        google->clear_requests();
        run();

        const QStringList lines = log_lines();
        QCOMPARE(lines.size(), 17);
        QCOMPARE(lines.mid(0, 16), successful_log().mid(0, 16));
        QVERIFY2(lines[16].startsWith(
                     QStringLiteral("Error: No se pudo anotar el documento en el registro de "
                                    "documentos emitidos antes de subirlo, y no se envio nada")),
                 qPrintable(lines[16]));
        QCOMPARE(progress_window()->windowTitle(), QStringLiteral("Error"));
        for (const fake_google::RecordedRequest& request : google->requests())
            QCOMPARE(request.method, std::string("GET"));
        QVERIFY(documents_in_drive().empty());
        QVERIFY(no_output_named("Nota"));
        QVERIFY(!selloria->current_drive_link.has_value());
        close_progress_window();
        std::filesystem::remove_all(history::default_database_path());
    }
};

QTEST_MAIN(ControllerTest)
#include "controller_test.moc"
