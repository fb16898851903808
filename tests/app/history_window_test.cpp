// The "Documentos emitidos" window on the real main window: opening it, the table and its
// search, the local actions, the CSV export, and the Drive actions against the fake Google
// server, including their failures.
#include <QApplication>
#include <QDate>
#include <QDialog>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QPushButton>
#include <QTableWidget>
#include <QTest>
#include <filesystem>
#include <memory>
#include <vector>

#include "app/desktop_services.h"
#include "app/expiry_field.h"
#include "app/history_window.h"
#include "app/selloria_app.h"
#include "app/ui_style.h"
#include "config/config.h"
#include "drive_service/http_client.h"
#include "fake_google_server.h"
#include "history/history.h"
#include "issuing/expiry.h"
#include "issuing/file_digest.h"
#include "test_support.h"
#include "window_fixture.h"

namespace {

using window_fixture::MessageBoxShown;

QString qstring(const std::string& text) {
    return QString::fromStdString(text);
}

}  // namespace

// Each case follows one path: connect the fake Drive if needed, issue() documents, open the
// window, select a row, press a button, then compare the table, the register, the recorded message
// boxes and the fake server. Records are made before open_window() so that the new table shows
// them; a case that changes the register while the window is open calls reload() itself.
class HistoryWindowTest : public QObject, public window_fixture::MainWindowCase {
    Q_OBJECT

    std::vector<MessageBoxShown>& boxes = desktop.boxes;
    // These members are references, not copies: a case reads here what desktop recorded, and
    // setting answer or save_path changes what desktop holds for the next dialog.
    std::vector<QString>& opened_files = desktop.opened_files;
    std::vector<QUrl>& opened_urls = desktop.opened_urls;
    std::vector<QString>& clipboard = desktop.clipboard;
    bool& answer = desktop.answer;           // to the delete confirmation
    QString& save_path = desktop.save_path;  // chosen in the save dialog

    history::Register& issued() { return *selloria->issued_documents; }
    // Call this again after a close instead of keeping the pointer: closing destroys the window,
    // and the next opening makes another one.
    app::HistoryWindow* window() { return selloria->history_window.data(); }

    // A QVERIFY in a helper returns from the helper alone, so the calling case goes on after a
    // failed connection. Cases that must stop there put QVERIFY around
    // window_fixture::connect_drive themselves.
    void connect_drive() { QVERIFY(window_fixture::connect_drive(*selloria, *google)); }

    // A document as a run leaves it: its protected PDF uploaded and public, its printable copy
    // beside it, and its record.
    history::IssuedDocument issue(const std::string& name, const std::string& company,
                                  const std::string& issued_at) {
        // The name up to its last dot: "Contrato.docx" gives "Contrato", hence Contrato_final.pdf
        // and Contrato_para_imprimir.pdf in the output folder, and Contrato.pdf as the name in
        // Drive.
        const std::string base = name.substr(0, name.rfind('.'));
        history::IssuedDocument document;
        document.issued_at = issued_at;
        document.document_name = name;
        document.company = company;
        document.final_pdf = config::OUTPUT_DIR / (base + "_final.pdf");
        document.printable_pdf = config::OUTPUT_DIR / (base + "_para_imprimir.pdf");
        // The protected and the printable file get different bytes on purpose. The digest and the
        // size below are taken from the protected content, the one uploaded, so that "Verificar"
        // finds the Drive copy intact until a case changes it.
        const std::string content = "%PDF-1.7 " + name + " protegido";
        test_support::write_file(document.final_pdf, content);
        test_support::write_file(document.printable_pdf, "%PDF-1.7 " + name);
        document.sha256 = issuing::sha256_hex(content);
        document.size_bytes = static_cast<std::int64_t>(content.size());
        document.pages = 1;
        // With a connection the file really goes to the fake server, which supplies the id and the
        // link. Code that later asks the server about document.file_id therefore needs
        // connect_drive to have succeeded before issue().
        if (selloria->drive_connected()) {
            std::tie(document.file_id, document.link) =
                selloria->drive->upload_and_share(document.final_pdf, base + ".pdf");
        } else {
            // With no connection nothing is uploaded: "Informe.docx" gets the id
            // "1sin-conexion-Informe", unknown to the server, and a link formed from it. That is
            // enough for the cases that work on the table and the local actions.
            document.file_id = "1sin-conexion-" + base;
            document.link = selloria->drive->get_public_link(document.file_id);
        }
        document.state_changed_at = issued_at;
        // The register hands out the id, and row_of(), state_of() and the other helpers look
        // documents up by it. The returned document is a snapshot: later changes of state show in
        // the register, not in this copy.
        document.id = issued().add(document);
        return document;
    }

    void open_window() {
        QTest::mouseClick(selloria->btn_history, Qt::LeftButton);
        QVERIFY(window() != nullptr);
        QVERIFY(window()->isVisible());
    }

    // Finds the row by the register id kept under Qt::UserRole in the first column, because
    // sorting, searching and reloading change row numbers. Returns -1 when the document has no
    // visible row, so a row number should not be kept across such a change.
    int row_of(std::int64_t id) {
        for (int row = 0; row < window()->table->rowCount(); ++row) {
            if (window()->table->item(row, 0)->data(Qt::UserRole).toLongLong() == id)
                return row;
        }
        return -1;
    }

    // Selecting is what decides which action buttons are enabled. The check on the row keeps a
    // filtered out document from being passed on as row -1.
    void select(const history::IssuedDocument& document) {
        const int row = row_of(document.id);
        QVERIFY(row >= 0);
        window()->table->selectRow(row);
    }

    // Reads the "Estado" cell, while state_of() reads the register; cases check both so that a
    // table left behind by a change is noticed. The document must have a visible row, since the
    // cell is used without a check.
    QString state_text(const history::IssuedDocument& document) {
        return window()->table->item(row_of(document.id), 3)->text();
    }

    // Clicks a Drive action and waits for its outcome; returns the box it ended in.
    MessageBoxShown run_action(QPushButton* button) {
        // Boxes of earlier steps are dropped first, so that the count at the end belongs to this
        // press alone.
        boxes.clear();
        // QVERIFY cannot be used in a function that returns a value, so trouble comes back as a
        // box whose kind names it: "disabled", "timeout" or "boxes: N". The caller's comparison of
        // kind then fails with the reason in its output.
        if (!button->isEnabled())
            return {"disabled", nullptr, {}, {}};
        QTest::mouseClick(button, Qt::LeftButton);
        // An action that never takes the session passes this wait at once. That is how a cancelled
        // question ends in "boxes: 0" rather than in a timeout.
        if (!QTest::qWaitFor([&] { return !selloria->session->busy(); }, 20000))
            return {"timeout", nullptr, {}, {}};
        // One more pass over the event queue lets work already posted to this thread run before
        // the boxes are counted.
        QCoreApplication::processEvents();
        // A confirmation counts as a box too. Deleting shows a question and then the outcome,
        // which would come back as "boxes: 2", so the delete steps press their button directly
        // instead of using this helper.
        if (boxes.size() != 1)
            return {"boxes: " + QString::number(boxes.size()), nullptr, {}, {}};
        return boxes[0];
    }

    // What anyone with the link gets: a download with an API key and no authorization.
    int public_download_status(const std::string& file_id) {
        // The request carries no headers, only the API key in its address, so the answer depends
        // on the file's public permission: 200 while shared and 404 once revoked. The fake server
        // records this request as well, which matters where a case counts requests.
        return drive_service::send_request({"GET",
                                            google->base_url() + "/drive/v3/files/" + file_id +
                                                "?alt=media&key=" + google->api_key(),
                                            {},
                                            {}},
                                           std::chrono::seconds(10))
            .status;
    }

    // Where each button of the window stands, in the window's coordinates, once pending layout
    // work is done.
    std::vector<QPoint> button_positions() {
        // Layout changes are posted, not applied at once. Without handling them here, the
        // positions could be those from before the latest change and a moved button would go
        // unnoticed.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        std::vector<QPoint> positions;
        // Positions are mapped to the window because a button's own coordinates are relative to
        // its parent widget. Two calls list the buttons in the same order as long as none is added
        // or removed, so the vectors can be compared whole.
        for (QPushButton* button : window()->findChildren<QPushButton*>())
            positions.push_back(button->mapTo(window(), QPoint(0, 0)));
        return positions;
    }

    history::State state_of(const history::IssuedDocument& document) {
        return issued().find(document.id)->state;
    }

  private slots:
    void initTestCase() { set_up_folders(); }

    // Qt Test calls init() before each test function and before each row of a data driven one, and
    // cleanup() after it even when it failed, so no case builds on the records or boxes of
    // another.
    void init() { start_case(); }

    void cleanup() { end_case(std::chrono::seconds(20)); }

    // The status line is told to a screen reader when it changes (a search narrows the rows),
    // not each time it is written again.
    void status_line_changes_are_announced() {
        // Connected first, because without a connection selecting a row turns the status line into
        // the "Conecte con Google" hint. That would be a real change of text and would spoil the
        // count at the end.
        connect_drive();
        issue("Uno.docx", "ACME", "2026-01-02T10:00:00Z");
        issue("Dos.docx", "ACME", "2026-01-03T10:00:00Z");
        open_window();
        QVERIFY(QTest::qWaitForWindowExposed(window()));
        // Listening starts after the window is open, so the texts written while it was being
        // filled are not counted.
        window_fixture::Announcements heard;
        window()->search->setText(QStringLiteral("Uno"));
        QCOMPARE(window()->status_label->text(), QStringLiteral("1 de 2 documentos."));
        QCOMPARE(heard.said, QStringList{QStringLiteral("1 de 2 documentos.")});
        window()->table->selectRow(row_of(issued().documents().front().id));
        // Asks for the status line to be refreshed with nothing changed. The count must stay at 1,
        // the announcement made by the search.
        window()->update_actions();
        QCOMPARE(heard.said.size(), 1);
    }

    // The small header button and Ctrl+H open the one window; it sits above the main window.
    void opens_from_header_button_and_shortcut() {
        QCOMPARE(selloria->btn_history->text(), QStringLiteral("Documentos emi&tidos"));
        QCOMPARE(selloria->btn_history->parentWidget()->objectName(), QStringLiteral("header_bar"));
        QVERIFY(selloria->btn_history->isFlat());
        open_window();
        QCOMPARE(window()->windowTitle(), QStringLiteral("Documentos emitidos"));
        QCOMPARE(window()->parentWidget(), root.get());
        // A QPointer turns null when its object is destroyed, which lets the check after the close
        // tell a window that is gone from one that is only hidden.
        QPointer<app::HistoryWindow> first = window();
        // A shortcut reaches only the active window, and opening the history window may have moved
        // the activation there, so the main window is made active before the key press.
        QApplication::setActiveWindow(root.get());
        QTest::keyClick(root.get(), Qt::Key_H, Qt::ControlModifier);
        // The same pointer means that the shortcut found the open window instead of making a
        // second one.
        QCOMPARE(window(), first.data());

        QTest::mouseClick(window()->btn_close, Qt::LeftButton);
        QTRY_VERIFY(first.isNull());  // closed and gone
        QApplication::setActiveWindow(root.get());
        QTest::keyClick(root.get(), Qt::Key_H, Qt::ControlModifier);
        QVERIFY(window() != nullptr && window()->isVisible());
        // No document was issued in this case, so the reopened table is empty.
        QCOMPARE(window()->table->rowCount(), 0);
        QVERIFY(boxes.empty());
    }

    // Newest first; the search filters as one types, over every column, ignoring case; the
    // CSV holds the visible rows only.
    void table_search_and_export() {
        // The documents are issued in the order oldest, newest, middle, so neither insertion order
        // nor its reverse would pass for the newest first order checked below.
        const auto older = issue("Contrato.docx", "ACME S.A.", "2026-11-02T09:00:00Z");
        const auto newest = issue("Factura 12.docx", "Compañía Ñandú", "2026-12-15T17:30:00Z");
        const auto middle =
            issue("Acta, \"final\".docx", "Pérez y Asociados", "2026-12-01T12:00:00Z");
        // Changed in the register before the window opens, with no connection involved. It gives
        // one row a state text that differs from the others, used below by the search over the
        // "Estado" column.
        issued().set_state(middle.id, history::State::revoked);
        open_window();

        QTableWidget* table = window()->table;
        QCOMPARE(table->columnCount(), 5);
        QStringList headers;
        for (int column = 0; column < 5; ++column)
            headers << table->horizontalHeaderItem(column)->text();
        QCOMPARE(headers, QStringList({"Fecha", "Documento", "Empresa", "Estado", "Vence"}));
        QCOMPARE(table->rowCount(), 3);
        QCOMPARE(row_of(newest.id), 0);
        QCOMPARE(row_of(middle.id), 1);
        QCOMPARE(row_of(older.id), 2);
        QCOMPARE(table->item(0, 1)->text(), QStringLiteral("Factura 12.docx"));
        QCOMPARE(table->item(0, 2)->text(), QString::fromUtf8("Compañía Ñandú"));
        QCOMPARE(table->item(0, 3)->text(), QStringLiteral("Compartido"));
        QCOMPARE(table->item(1, 3)->text(), QStringLiteral("Acceso revocado"));
        // The cell shows local time, so the expected text comes from the same conversion and holds
        // in any time zone. The year in the next check holds too: 17:30 UTC on 15 December is at
        // most half a day or so away from that date anywhere.
        QCOMPARE(table->item(0, 0)->text(), app::local_time_text("2026-12-15T17:30:00Z"));
        QVERIFY(table->item(0, 0)->text().contains(QStringLiteral("/2026 ")));

        const auto visible_ids = [&] {
            std::vector<std::int64_t> ids;
            for (const auto& document : window()->visible_documents())
                ids.push_back(document.id);
            return ids;
        };
        // Typed key by key, so the filter runs for "a", "ac", "acm" and "acme" in turn; lower case
        // letters must find "ACME S.A.".
        QTest::keyClicks(window()->search, QStringLiteral("acme"));
        QCOMPARE(visible_ids(), std::vector<std::int64_t>{older.id});
        window()->search->clear();
        // Ignoring case has to work beyond ASCII: the capital Ñ typed here must match, and "ÑAN"
        // is found in "Ñandú" alone.
        QTest::keyClicks(window()->search, QString::fromUtf8("ÑAN"));
        QCOMPARE(visible_ids(), std::vector<std::int64_t>{newest.id});
        // Matches the text shown in the cell, "Acceso revocado", which appears in neither the name
        // nor the company of that document.
        window()->search->setText(QStringLiteral("revocado"));
        QCOMPARE(visible_ids(), std::vector<std::int64_t>{middle.id});
        window()->search->setText(QStringLiteral("docx"));
        QCOMPARE(visible_ids(), (std::vector<std::int64_t>{newest.id, middle.id, older.id}));
        window()->search->setText(QStringLiteral("nada de esto"));
        QVERIFY(visible_ids().empty());
        // With no visible row there is nothing to export, so the button goes off although the
        // register holds three documents.
        QVERIFY(!window()->btn_export->isEnabled());

        window()->search->setText(QStringLiteral("S.A."));
        QCOMPARE(visible_ids(), std::vector<std::int64_t>{older.id});
        // A filter that keeps some rows and drops others: "ACME" and "Pérez" contain an e, while
        // "Factura 12.docx", "Compañía Ñandú" and "Compartido" contain none. The message should
        // then speak of 2 documents; the count is taken from shown, not written out.
        window()->search->setText(QStringLiteral("e"));
        const std::vector<std::int64_t> shown = visible_ids();
        save_path = qstring((base_dir.path() / "exportado.csv").string());
        QTest::mouseClick(window()->btn_export, Qt::LeftButton);
        QCOMPARE(boxes.size(), size_t(1));
        QCOMPARE(boxes[0].kind, QStringLiteral("information"));
        QVERIFY(boxes[0].text.startsWith(QStringLiteral("Se exportaron ") +
                                         QString::number(shown.size()) +
                                         QStringLiteral(" documentos a:\n")));
        // The expected file is built from the visible ids, in their order, with the same to_csv.
        // This checks which rows are exported and in what order, not the CSV format itself. The
        // comma and the quotes in "Acta, "final".docx" make the content one that needs quoting.
        std::vector<history::IssuedDocument> expected;
        for (const std::int64_t id : shown)
            expected.push_back(*issued().find(id));
        QCOMPARE(test_support::read_file(base_dir.path() / "exportado.csv"),
                 history::to_csv(expected));

        // Cancelling the save dialog writes nothing.
        boxes.clear();
        // An empty path is how the save dialog reports that the user cancelled; no success or
        // error box may follow.
        save_path.clear();
        QTest::mouseClick(window()->btn_export, Qt::LeftButton);
        QVERIFY(boxes.empty());
    }

    // Printing, sharing and copying need no Drive; the Drive actions wait for a connection.
    void local_actions_and_disabled_drive_actions() {
        const auto document = issue("Informe.docx", "  Mi Empresa  ", "2026-12-10T10:00:00Z");
        open_window();
        const QList<QPushButton*> all = {window()->btn_open_print, window()->btn_share,
                                         window()->btn_copy,       window()->btn_revoke,
                                         window()->btn_reshare,    window()->btn_verify,
                                         window()->btn_delete};
        for (QPushButton* button : all)
            QVERIFY2(!button->isEnabled(), qPrintable(button->text()));  // nothing selected

        // One selected row is enough for the three local actions. The four Drive actions stay off
        // for lack of a connection, and the status line says so.
        select(document);
        QVERIFY(window()->btn_open_print->isEnabled());
        QVERIFY(window()->btn_share->isEnabled());
        QVERIFY(window()->btn_copy->isEnabled());
        for (QPushButton* button : {window()->btn_revoke, window()->btn_reshare,
                                    window()->btn_verify, window()->btn_delete})
            QVERIFY2(!button->isEnabled(), qPrintable(button->text()));
        QVERIFY(window()->status_label->text().startsWith(QStringLiteral("Conecte con Google")));

        QTest::mouseClick(window()->btn_open_print, Qt::LeftButton);
        QCOMPARE(opened_files, std::vector<QString>{qstring(document.printable_pdf.string())});
        // The record still names the printable file after it is removed from disk. The press must
        // end in a message, and opened_files staying at 1 shows that the missing path was not
        // handed to the desktop.
        std::filesystem::remove(document.printable_pdf);
        QTest::mouseClick(window()->btn_open_print, Qt::LeftButton);
        QCOMPARE(opened_files.size(), size_t(1));
        QCOMPARE(boxes.size(), size_t(1));
        QCOMPARE(boxes[0].title, QStringLiteral("Archivo no encontrado"));
        boxes.clear();

        QTest::mouseClick(window()->btn_copy, Qt::LeftButton);
        QCOMPARE(clipboard, std::vector<QString>{qstring(document.link)});
        QCOMPARE(boxes.size(), size_t(1));
        QCOMPARE(boxes[0].title, QStringLiteral("Enlace copiado"));

        // The share dialog of the main window, with this row's link and issuer.
        QTest::mouseClick(window()->btn_share, Qt::LeftButton);
        // Looked up under the main window, not the history window, since the dialog belongs to the
        // main window.
        auto* dialog = root->findChild<QDialog*>(QStringLiteral("share_dialog"));
        QVERIFY(dialog != nullptr && dialog->isVisible());
        QTest::mouseClick(dialog->findChild<QPushButton*>(QStringLiteral("share_email")),
                          Qt::LeftButton);
        QCOMPARE(opened_urls.size(), size_t(1));
        // The link and the issuer travel percent encoded inside the mail address, where ":" is
        // written %3A for instance, so the address is decoded before searching it for plain text.
        const QString mail = QUrl::fromPercentEncoding(opened_urls[0].toEncoded());
        QVERIFY2(mail.contains(qstring(document.link)), qPrintable(mail));
        QVERIFY2(mail.contains(QStringLiteral("Mi Empresa")), qPrintable(mail));

        // A connection made in the main window shows when the window is active again.
        QVERIFY(window_fixture::connect_drive(*selloria, *google));
        // Refreshing the buttons hangs on the window becoming active. Both calls are made because
        // a platform may ignore activateWindow(), while setActiveWindow() sets it within the
        // application.
        window()->activateWindow();
        QApplication::setActiveWindow(window());
        QTRY_VERIFY(window()->btn_verify->isEnabled());
        QVERIFY(window()->btn_revoke->isEnabled());
        QVERIFY(window()->btn_delete->isEnabled());
        QVERIFY(!window()->btn_reshare->isEnabled());  // already shared
        // A run under way keeps them off.
        {
            // Holding the lease makes the session count as in use, as a run would. It is given
            // back at the end of this block, and the buttons must then come on again without any
            // activation or reload.
            issuing::DriveLease run = selloria->session->acquire(issuing::DriveUse::single_run);
            QTRY_VERIFY(!window()->btn_verify->isEnabled());
        }
        QTRY_VERIFY(window()->btn_verify->isEnabled());
    }

    // Revoke closes the link for others, share again opens it; verify compares the Drive copy
    // with what was issued; delete, after a confirmation, removes the file.
    void drive_actions_against_the_fake() {
        QVERIFY(window_fixture::connect_drive(*selloria, *google));
        const auto kept = issue("Contrato.docx", "ACME", "2026-12-01T10:00:00Z");
        // A second document for the delete steps, because the first one is removed from Drive
        // while verifying.
        const auto removed = issue("Recibo.docx", "ACME", "2026-12-02T10:00:00Z");
        open_window();
        select(kept);
        QCOMPARE(public_download_status(kept.file_id), 200);

        // Drops the uploads and the public download above from the record, so that the count below
        // covers only what happens from the revocation on.
        google->clear_requests();
        MessageBoxShown box = run_action(window()->btn_revoke);
        QCOMPARE(box.kind, QStringLiteral("information"));
        QCOMPARE(box.text, QStringLiteral("Acceso revocado: el enlace ya no abre el documento."));
        QCOMPARE(state_of(kept), history::State::revoked);
        QCOMPARE(state_text(kept), QStringLiteral("Acceso revocado"));
        const auto permissions = google->file(kept.file_id)->permissions;
        QVERIFY(std::none_of(permissions.begin(), permissions.end(),
                             [](const auto& p) { return p.type == "anyone"; }));
        // Must come before the requests are read: this download is the third of the three counted
        // below.
        QCOMPARE(public_download_status(kept.file_id), 404);
        // The filter also takes in paths below the file's own, so the requests to its permissions
        // are listed along with the download.
        const auto requests = google->requests("/drive/v3/files/" + kept.file_id);
        QCOMPARE(requests.size(), size_t(3));  // list, delete, the public download
        QCOMPARE(requests[0].method, std::string("GET"));
        QCOMPARE(requests[1].method, std::string("DELETE"));
        QCOMPARE(requests[1].path,
                 "/drive/v3/files/" + kept.file_id + "/permissions/anyoneWithLink");
        QVERIFY(!window()->btn_revoke->isEnabled());

        box = run_action(window()->btn_reshare);
        QCOMPARE(box.kind, QStringLiteral("information"));
        QCOMPARE(state_of(kept), history::State::shared);
        QCOMPARE(public_download_status(kept.file_id), 200);

        box = run_action(window()->btn_verify);
        QCOMPARE(box.title, QStringLiteral("Verificar documento"));
        QVERIFY2(box.text.startsWith(QStringLiteral("Intacto")), qPrintable(box.text));
        // Changes the stored bytes behind the program's back. The digest in the register stays
        // that of the original content, so the same action now answers "Modificado".
        QVERIFY(google->set_file_content(kept.file_id, "%PDF-1.7 otro documento"));
        box = run_action(window()->btn_verify);
        QVERIFY2(box.text.startsWith(QStringLiteral("Modificado")), qPrintable(box.text));
        QVERIFY(google->remove_file(kept.file_id));
        box = run_action(window()->btn_verify);
        QVERIFY2(box.text.startsWith(QStringLiteral("No encontrado")), qPrintable(box.text));
        QCOMPARE(window()->status_label->text(), box.text);
        QCOMPARE(state_of(kept), history::State::shared);  // verifying changes nothing

        // Delete asks first; "no" sends nothing.
        select(removed);
        google->clear_requests();
        boxes.clear();
        // answer has not been set in this case, so the confirmation is declined: a single box, no
        // request, and the file still in Drive.
        QTest::mouseClick(window()->btn_delete, Qt::LeftButton);
        QCOMPARE(boxes.size(), size_t(1));
        QCOMPARE(boxes[0].kind, QStringLiteral("question"));
        QVERIFY(boxes[0].text.contains(QStringLiteral("Recibo.docx")));
        QVERIFY(google->requests().empty());
        QVERIFY(google->file(removed.file_id));
        answer = true;
        boxes.clear();
        QTest::mouseClick(window()->btn_delete, Qt::LeftButton);
        QTRY_VERIFY(!selloria->session->busy());
        // Two boxes are expected, the question first and the outcome second, which is why the next
        // line reads boxes[1].
        QTRY_COMPARE(boxes.size(), size_t(2));
        QCOMPARE(boxes[1].text, QStringLiteral("El documento se elimino de Google Drive."));
        QVERIFY(!google->file(removed.file_id));
        QCOMPARE(state_of(removed), history::State::deleted);
        QCOMPARE(state_text(removed), QStringLiteral("Eliminado de Drive"));
        for (QPushButton* button : {window()->btn_share, window()->btn_copy, window()->btn_revoke,
                                    window()->btn_reshare, window()->btn_delete})
            QVERIFY2(!button->isEnabled(), qPrintable(button->text()));
        // Verifying stays available for a deleted document, unlike the actions that need its link
        // or its file.
        QVERIFY(window()->btn_verify->isEnabled());
    }

    // "Reconstruir desde Drive" brings back a file of the program that the register lacks,
    // without local PDFs; "Cambiar vencimiento" changes the date in Drive and in the register;
    // "Volver a compartir" on an expired link asks for a new date (cancel: nothing is sent).
    void expiry_and_rebuild_from_drive() {
        QVERIFY(window_fixture::connect_drive(*selloria, *google));
        // Counted from today so that the date is still ahead whenever the test runs; a fixed date
        // would one day count as expired and change the states checked below.
        const QDate next_month = QDate::currentDate().addDays(30);
        const std::string next_month_text = next_month.toString(Qt::ISODate).toStdString();
        fake_google::DriveFile file;
        file.name = "Oferta.pdf";
        file.mime_type = "application/pdf";
        // Placed in the program's own folder and marked through its properties, as an upload of
        // the program would be, but without any record in the register: the situation rebuilding
        // is for.
        file.parents = {*selloria->drive->folder_id};
        file.content = "%PDF-1.7 oferta protegida";
        file.permissions.push_back({"anyone", "reader", ""});
        // These properties are what the record is rebuilt from. The file is called "Oferta.pdf",
        // yet the outcome names "Oferta.docx", the value of documento. The public permission added
        // above is what makes the state "Compartido".
        file.app_properties = {
            {"selloria", "1"}, {"documento", "Oferta.docx"},        {"emisor", "ACME"},
            {"paginas", "2"},  {"emitido", "2026-12-01T10:00:00Z"}, {"vence", next_month_text}};
        const std::string id = google->add_file(file);
        open_window();
        QVERIFY(window()->btn_rebuild->isEnabled());
        MessageBoxShown box = run_action(window()->btn_rebuild);
        QCOMPARE(box.kind, QStringLiteral("information"));
        QVERIFY2(box.text.contains(QStringLiteral("Oferta.docx (Compartido)")),
                 qPrintable(box.text));
        const std::optional<history::IssuedDocument> rebuilt = issued().find_by_file_id(id);
        QVERIFY(rebuilt.has_value());
        QCOMPARE(rebuilt->expires_on, next_month_text);
        const int row = row_of(rebuilt->id);
        // The register keeps the ISO form and the table shows day first: 2027-01-05 would read
        // 05/01/2027.
        QCOMPARE(window()->table->item(row, 4)->text(), next_month.toString("dd/MM/yyyy"));
        QVERIFY(window()->table->item(row, 1)->toolTip().contains(QStringLiteral("desconocido")));
        select(*rebuilt);
        // Rebuilding brings no local PDF, so there is nothing to print, while sharing needs only
        // the link.
        QVERIFY(!window()->btn_open_print->isEnabled());
        QVERIFY(window()->btn_share->isEnabled());

        std::vector<std::string> asked_with;
        // The answer given to the date question has three meanings: an empty text removes the
        // expiry, a date sets it, and no value at all means that the user cancelled. It starts as
        // "remove the expiry", and the lambda reads it at the time of each question.
        std::optional<std::string> chosen = "";
        const app::ExpiryQuestion original = app::ask_expiry();
        // Replaces the date dialog, which would otherwise wait for a user. It notes the date it
        // was offered, so the case can check that the question starts from the document's current
        // expiry.
        app::ask_expiry() = [&](QWidget*, const QString&, const QString&,
                                const std::string& current) {
            asked_with.push_back(current);
            return chosen;
        };
        box = run_action(window()->btn_expiry);
        QCOMPARE(box.text, QStringLiteral("El documento ya no tiene vencimiento."));
        QCOMPARE(asked_with, std::vector<std::string>{next_month_text});
        QCOMPARE(issued().find(rebuilt->id)->expires_on, std::string());
        // The property is taken away in Drive, not left with an empty value.
        QCOMPARE(google->file(id)->app_properties.count("vence"), std::size_t(0));
        QCOMPARE(window()->table->item(row_of(rebuilt->id), 4)->text(), QString());

        // Expired: its date set back, then revoked as every start and connection does.
        issued().set_expiry(rebuilt->id, "2001-01-01");
        issuing::revoke_expired(*selloria->drive, issued());
        // The register was changed directly, not through the window, so the table has to be read
        // again before its cells can be compared.
        window()->reload();
        select(*rebuilt);
        QCOMPARE(state_text(*rebuilt), QStringLiteral("Vencido"));
        QCOMPARE(public_download_status(id), 404);
        chosen.reset();
        // Cleared after the public download, so an empty list shows that cancelling sent nothing.
        google->clear_requests();
        box = run_action(window()->btn_reshare);
        QCOMPARE(box.kind, QStringLiteral("boxes: 0"));  // cancelled: nothing happens
        QVERIFY(google->requests().empty());
        chosen = next_month_text;
        // The same press with a date chosen: the state, the date in the register, the property in
        // Drive and the public access must all follow.
        box = run_action(window()->btn_reshare);
        QCOMPARE(box.kind, QStringLiteral("information"));
        QCOMPARE(state_of(*rebuilt), history::State::shared);
        QCOMPARE(issued().find(rebuilt->id)->expires_on, next_month_text);
        QCOMPARE(google->file(id)->app_properties.at("vence"), next_month_text);
        QCOMPARE(public_download_status(id), 200);
        app::ask_expiry() = original;
    }

    // Revoking takes two requests, first the list of permissions and then the removal, so it has a
    // row for each of them failing. An empty path aims the fault at the file itself; there the
    // method tells the download of "verify" from the removal of "delete".
    void drive_failures_leave_the_state_data() {
        QTest::addColumn<QString>("action");
        QTest::addColumn<QString>("method");
        QTest::addColumn<QString>("path");  // after /drive/v3/files/<id>
        QTest::addColumn<QString>("message");
        QTest::newRow("revoke, list refused")
            << "revoke"
            << "GET"
            << "/permissions"
            << "No se pudo consultar los permisos del documento en Google Drive";
        QTest::newRow("revoke, delete refused")
            << "revoke"
            << "DELETE"
            << "/permissions/anyoneWithLink"
            << "No se pudo quitar el acceso publico al documento en Google Drive";
        QTest::newRow("share again") << "reshare"
                                     << "POST"
                                     << "/permissions"
                                     << "No se pudo compartir el documento en Google Drive";
        QTest::newRow("verify") << "verify"
                                << "GET"
                                << ""
                                << "No se pudo descargar el documento de Google Drive";
        QTest::newRow("delete") << "delete"
                                << "DELETE"
                                << ""
                                << "No se pudo eliminar el documento de Google Drive";
    }

    // Each Drive failure ends in an error box with its reason and leaves the record as it was.
    void drive_failures_leave_the_state() {
        QFETCH(QString, action);
        QFETCH(QString, method);
        QFETCH(QString, path);
        QFETCH(QString, message);
        QVERIFY(window_fixture::connect_drive(*selloria, *google));
        const auto document = issue("Contrato.docx", "ACME", "2026-12-01T10:00:00Z");
        // Sharing again is offered only for a document that is not shared, so both Drive and the
        // register are brought to the revoked state first. The snapshot below has to be taken
        // after this step.
        if (action == "reshare") {
            selloria->drive->revoke_public_access(document.file_id);
            issued().set_state(document.id, history::State::revoked);
        }
        const auto before = *issued().find(document.id);
        open_window();
        select(document);
        answer = true;
        // Taken with the row already selected, so that only the error text written by the action
        // can make a difference.
        const std::vector<QPoint> positions_before = button_positions();

        fake_google::Fault fault;
        fault.method = method.toStdString();
        fault.path = "/drive/v3/files/" + document.file_id + path.toStdString();
        fault.status = 403;
        // One refusal is enough: a request sent again would be answered normally, so the error box
        // also shows that a 403 is not tried a second time.
        fault.count = 1;
        google->add_fault(fault);
        QPushButton* button = action == "revoke"    ? window()->btn_revoke
                              : action == "reshare" ? window()->btn_reshare
                              : action == "verify"  ? window()->btn_verify
                                                    : window()->btn_delete;
        // run_action() expects a single box, and deleting shows two. The question is removed here
        // so that boxes[0] is the outcome for every action.
        if (action == "delete") {
            QTest::mouseClick(button, Qt::LeftButton);
            QTRY_VERIFY(!selloria->session->busy());
            QTRY_COMPARE(boxes.size(), size_t(2));
            boxes.erase(boxes.begin());
        } else {
            const MessageBoxShown box = run_action(button);
            // Puts back the returned box, which may be one of run_action()'s own markers. The
            // check of kind below then reports "disabled" or "timeout" instead of reading an empty
            // list.
            boxes = {box};
        }
        QCOMPARE(boxes[0].kind, QStringLiteral("error"));
        // The reason, then the state Drive was found in, which the record keeps.
        const QString ending =
            action == "verify" ? QString()
                               : QStringLiteral(" El documento sigue en estado \"") +
                                     QString::fromStdString(history::state_label(before.state)) +
                                     QStringLiteral("\".");
        // For the refused removal the text runs: "No se pudo quitar el acceso publico al documento
        // en Google Drive. ", anything in between, " Detalle: HTTP 403, insufficientPermissions."
        // and then " El documento sigue en estado "Compartido".". For the reshare row the state
        // named is "Acceso revocado".
        QVERIFY2(
            boxes[0].text.startsWith(message + ". ") &&
                boxes[0].text.endsWith(" Detalle: HTTP 403, insufficientPermissions." + ending),
            qPrintable(boxes[0].text));
        auto after = *issued().find(document.id);
        // The time of the last change may move when a state is set and put back, so it is left out
        // of the comparison; every other field the comparison covers must be as before.
        after.state_changed_at = before.state_changed_at;
        QCOMPARE(after, before);
        QVERIFY(google->file(document.file_id));
        QCOMPARE(window()->status_label->text(), boxes[0].text);
        QVERIFY(button->isEnabled());  // ready to try again
        // The error's text in the status line moves no button.
        QCOMPARE(button_positions(), positions_before);
        // Whether the text fits depends on the font and the width, so both outcomes are allowed:
        // the whole text as tooltip when it is cut short, none otherwise.
        QCOMPARE(window()->status_label->toolTip(),
                 window()->status_label->elided() ? boxes[0].text : QString());
        // Closing the message box activates the window again: the reason stays in view until
        // the user moves on.
        QEvent activate(QEvent::WindowActivate);
        // Activation is also what refreshes the buttons after a connection made in the main
        // window; that refresh must not overwrite the reason.
        QCoreApplication::sendEvent(window(), &activate);
        QCOMPARE(window()->status_label->text(), boxes[0].text);
        window()->search->setText(QStringLiteral("Contrato"));
        QCOMPARE(window()->status_label->text(), QStringLiteral("1 de 1 documentos."));
    }

    // "Revocar acceso" whose permission list Drive keeps refusing: no change was sent, so the
    // record stays as it was (not pending), the error says so, and the actions stay available.
    void revoke_that_never_left_keeps_the_record() {
        QVERIFY(window_fixture::connect_drive(*selloria, *google));
        const auto document = issue("Contrato.docx", "ACME", "2026-12-01T10:00:00Z");
        open_window();
        select(document);
        fake_google::Fault fault;
        fault.method = "GET";
        fault.path = "/drive/v3/files/" + document.file_id + "/permissions";
        fault.status = 500;
        // Unlike the single 403 above, the fault is set to last, so that a request sent again
        // after a server error meets it too and the action really ends in failure.
        fault.count = 50;
        google->add_fault(fault);

        const MessageBoxShown box = run_action(window()->btn_revoke);
        google->clear_faults();
        QCOMPARE(box.kind, QStringLiteral("error"));
        QVERIFY2(box.text.endsWith(QStringLiteral("El documento sigue en estado \"Compartido\".")),
                 qPrintable(box.text));
        QCOMPARE(state_of(document), history::State::shared);
        // A pending state such as revoking is set together with an owner. An empty owner shows
        // that the failed action left no claim on the record.
        QCOMPARE(issued().find(document.id)->owner, std::string());
        QCOMPARE(state_text(document), QStringLiteral("Compartido"));
        QVERIFY(window()->btn_revoke->isEnabled());
        QVERIFY(window()->btn_delete->isEnabled());
    }

    // Google refusing the authorization during a register action: the main window is back to
    // "Conectar con Google Drive", and the record is as it was.
    void a_lost_authorization_brings_back_the_connect_button() {
        QVERIFY(window_fixture::connect_drive(*selloria, *google));
        const auto document = issue("Contrato.docx", "ACME", "2026-12-01T10:00:00Z");
        open_window();
        select(document);
        // Both steps are needed: an expired access token alone could be renewed, and with only the
        // refresh token revoked the current access token would still work.
        google->expire_access_tokens();
        google->revoke_refresh_tokens();

        const MessageBoxShown box = run_action(window()->btn_revoke);
        QCOMPARE(box.kind, QStringLiteral("error"));
        QTRY_VERIFY(!selloria->btn_connect->isHidden());
        QCOMPARE(selloria->drive_status->text(), QStringLiteral("Drive: No conectado"));
        QVERIFY(root->findChild<QLabel*>(QStringLiteral("drive_badge")) == nullptr);
        QVERIFY(!selloria->drive_connected());
        QCOMPARE(state_of(document), history::State::shared);
        QVERIFY(!window()->btn_revoke->isEnabled());
        // Either text is accepted, because the status line may keep the error or already show the
        // hint about connecting.
        QVERIFY(window()->status_label->text().startsWith(QStringLiteral("Conecte con Google")) ||
                window()->status_label->text() == box.text);
    }

    // However long the status text, and whatever lines it has, the status line stays one line
    // high and the window as wide as it was; a text cut short is whole in the tooltip and in
    // what a screen reader reads.
    void status_line_keeps_one_height() {
        open_window();
        app::OneLineLabel* status = window()->status_label;
        const std::vector<QPoint> positions = button_positions();
        const int height = status->height();
        const int width = window()->width();
        // Compared with the font's own line height, so the check holds for any font and leaves no
        // room for a second line.
        QCOMPARE(height, status->fontMetrics().height());
        QVERIFY(!status->elided());
        QVERIFY(status->toolTip().isEmpty());

        QString long_text;
        for (int line = 1; line <= 4; ++line) {
            long_text += QStringLiteral(
                             "No se pudo completar la accion en Google Drive (linea %1)."
                             " Detalle: HTTP 503, backendError.\n")
                             .arg(line);
        }
        // The text has four lines, each ending in a line break, so it would stretch a plain label
        // in height as well as in width. text() and the tooltip must still return it whole, line
        // breaks included.
        status->setText(long_text);
        QCOMPARE(button_positions(), positions);
        QCOMPARE(status->height(), height);
        QCOMPARE(window()->width(), width);
        QVERIFY(status->elided());
        QCOMPARE(status->toolTip(), long_text);
        QCOMPARE(status->text(), long_text);

        // A narrower line cuts short a text that fitted before, and the tooltip follows.
        status->setText(QStringLiteral("3 de 3 documentos."));
        QVERIFY(!status->elided());
        QVERIFY(status->toolTip().isEmpty());
        // Half the width the text needs in the current font, so it cannot fit whatever the font
        // is. The text is not set again: the resize alone must bring the tooltip.
        status->resize(status->fontMetrics().horizontalAdvance(status->text()) / 2, height);
        QVERIFY(status->elided());
        QCOMPARE(status->toolTip(), status->text());
    }

    // A run that did not finish reads as such: its state, the whole row in grey italics with a
    // tooltip, and no action that would hand out or touch its dead link. A row under way shows
    // its pending state and offers no Drive action either.
    void interrupted_and_pending_rows_stand_apart() {
        QVERIFY(window_fixture::connect_drive(*selloria, *google));
        const auto interrupted = issue("Roto.docx", "ACME", "2026-12-01T10:00:00Z");
        issued().set_state(interrupted.id, history::State::interrupted);
        const auto revoking = issue("Pendiente.docx", "ACME", "2026-12-02T10:00:00Z");
        issued().set_state(revoking.id, history::State::revoking, "999999-0badf00d");
        const auto shared = issue("Bueno.docx", "ACME", "2026-12-03T10:00:00Z");
        open_window();

        QTableWidget* table = window()->table;
        // Looks rows up by document name and hides the member function of the same name in this
        // case; select() still uses the member, by id.
        const auto row_of = [table](const QString& name) {
            for (int row = 0; row < table->rowCount(); ++row)
                if (table->item(row, 1)->text() == name)
                    return row;
            return -1;
        };
        const int broken = row_of(QStringLiteral("Roto.docx"));
        const int good = row_of(QStringLiteral("Bueno.docx"));
        QVERIFY(broken >= 0 && good >= 0);
        QCOMPARE(table->item(broken, 3)->text(), QStringLiteral("Emision interrumpida"));
        for (int column = 0; column < table->columnCount(); ++column) {
            QVERIFY(table->item(broken, column)->font().italic());
            QVERIFY(!table->item(good, column)->font().italic());
            QVERIFY(table->item(broken, column)->toolTip().contains(QStringLiteral("elimino")));
        }
        // Compared with the row of a normal document instead of a fixed colour, so a change of
        // palette does not break the case.
        QVERIFY(table->item(broken, 1)->foreground().color() !=
                table->item(good, 1)->foreground().color());
        QCOMPARE(table->item(row_of(QStringLiteral("Pendiente.docx")), 3)->text(),
                 QStringLiteral("Revocando acceso"));

        for (const auto& document : {interrupted, revoking}) {
            select(document);
            for (QPushButton* button :
                 {window()->btn_share, window()->btn_copy, window()->btn_revoke,
                  window()->btn_reshare, window()->btn_delete, window()->btn_verify})
                QVERIFY2(!button->isEnabled(), qPrintable(button->text()));
        }
        // The counterpart of the loop above, in the same connected window: the buttons were off
        // because of the state of those rows, not for lack of a connection.
        select(shared);
        QVERIFY(window()->btn_share->isEnabled());
        QVERIFY(window()->btn_revoke->isEnabled());
    }

    // A damaged register is moved aside and the window says so once.
    void damaged_register_is_told_once() {
        std::filesystem::create_directories(config::CREDENTIALS_FILE.parent_path());
        // Written before anything in this case uses the register. The window's first reading of it
        // is what meets the damaged file.
        test_support::write_file(history::default_database_path(), "esto no es una base de datos");
        open_window();
        QCOMPARE(boxes.size(), size_t(1));
        QCOMPARE(boxes[0].kind, QStringLiteral("warning"));
        QCOMPARE(boxes[0].title, QStringLiteral("Registro recuperado"));
        QVERIFY(boxes[0].text.contains(QStringLiteral("selloria.sqlite3.danado-")));
        QCOMPARE(window()->table->rowCount(), 0);
        // The list of boxes is not cleared from here on, so the final count of 1 covers the reload
        // and the second opening as well.
        window()->reload();
        QTest::mouseClick(window()->btn_close, Qt::LeftButton);
        open_window();
        QCOMPARE(boxes.size(), size_t(1));
    }
};

// Makes a main() that creates the QApplication widgets need and runs the private slots. The moc
// file is included after it because a class with Q_OBJECT defined in a .cpp file needs its
// generated code in the same translation unit.
QTEST_MAIN(HistoryWindowTest)
#include "history_window_test.moc"
