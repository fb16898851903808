// Conveniences of the real main window: a Word document dropped on it, the line under the
// password entries past 32 bytes, the toolkit's own texts in Spanish, the program's icon, and,
// after a whole run against the fake Google server, where the focus goes and the progress
// window's "Abrir carpeta".
#include <QDialog>
#include <QDialogButtonBox>
#include <QDropEvent>
#include <QFileDialog>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QMessageBox>
#include <QMimeData>
#include <QPushButton>
#include <QTest>
#include <QUrl>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "app/application.h"
#include "app/desktop_services.h"
#include "app/selloria_app.h"
#include "config/config.h"
#include "docx_fixture.h"
#include "fake_google_server.h"
#include "test_support.h"
#include "window_fixture.h"

namespace {

// Drives the main window with synthesized drags, keys and clicks, then reads its widgets and
// fields to see how it reacted. Each table function fills the rows that the test of the same name
// fetches one at a time, and every row runs between a start and an end of the fixture's case. The
// files to drop are created once and shared by the rows. One helper sends the drag steps for both
// the short drop checks and the full run, where a dropped document goes on through typing,
// processing, closing the progress window and the final focus checks.
QString without_mnemonic(QString text) {
    return text.remove(QLatin1Char('&'));
}

// Types text into widget one key at a time, each key carrying its character (QTest::keyClicks
// takes ASCII only).
void type_text(QWidget* widget, const QString& text) {
    // The character travels in the event's text, which is what a line edit inserts, so the key
    // code can stay unknown. One event is sent per UTF-16 unit, which is a whole character for
    // letters such as the n with tilde.
    for (const QChar character : text)
        QTest::sendKeyEvent(QTest::Click, widget, Qt::Key_unknown, QString(character),
                            Qt::NoModifier);
}

}  // namespace

// QObject has to stay the first base, as moc requires. The fixture base is constructed before the
// members below, so they can be initialised from it.
class WindowConveniencesTest : public QObject, public window_fixture::MainWindowCase {
    Q_OBJECT

    test_support::TemporaryDirectory files;
    // Both references are aliases of the lists kept by desktop, so entries recorded later show up
    // here without copying anything back.
    std::vector<window_fixture::MessageBoxShown>& boxes = desktop.boxes;
    std::vector<QString>& opened_files = desktop.opened_files;

    // Also gives the expected value of selected_file, which is compared as text and not as a path,
    // so the spelling matters.
    QString file_in(const char* name) const {
        return QString::fromStdString((files.path() / name).string());
    }

    // Sends one drag-and-drop step to target as the window system would (a drop follows an
    // entry); whether it was taken.
    static bool send_drag(QWidget* target, QEvent::Type type, const QMimeData& data,
                          Qt::DropActions actions, Qt::DropAction* action = nullptr) {
        // The position is in the target's own coordinates, at its middle.
        const QPointF centre(target->width() / 2.0, target->height() / 2.0);
        // The enter and move events both derive from QDropEvent, so one pointer holds any of the
        // three. Their constructors take whole-pixel points, hence toPoint(), while the drop takes
        // the fractional one.
        std::unique_ptr<QDropEvent> event;
        if (type == QEvent::DragEnter)
            event = std::make_unique<QDragEnterEvent>(centre.toPoint(), actions, &data,
                                                      Qt::LeftButton, Qt::NoModifier);
        else if (type == QEvent::DragMove)
            event = std::make_unique<QDragMoveEvent>(centre.toPoint(), actions, &data,
                                                     Qt::LeftButton, Qt::NoModifier);
        else
            event = std::make_unique<QDropEvent>(centre, actions, &data, Qt::LeftButton,
                                                 Qt::NoModifier);
        // Cleared before sending, so that a true result comes from a widget accepting the step and
        // not from the event's initial state.
        event->setAccepted(false);
        // Delivery is synchronous and leaves ownership with the caller, so the event and the
        // borrowed data need only outlive this call.
        QCoreApplication::sendEvent(target, event.get());
        if (action != nullptr)
            *action = event->dropAction();
        return event->isAccepted();
    }

    void connect_with_saved_authorization() {
        QVERIFY(window_fixture::connect_drive(*selloria, *google));
    }

  private slots:
    // Runs once, before the first case; the files written here are shared by every row and must
    // not be changed by one of them.
    void initTestCase() {
        set_up_folders();
        // The same document issued again in a later case: a second copy is what these runs want.
        app::desktop().question = [](QWidget*, const QString&, const QString&) { return true; };
        for (const char* name : {"Contrato.docx", "Acta.DOC", "Factura.pdf", "Otro.docx"})
            test_support::write_file(files.path() / name, "not opened by these checks");
        // A folder whose name ends like a document's, so its refusal cannot come from the
        // extension.
        std::filesystem::create_directories(files.path() / "Carpeta.docx");
    }

    // Qt Test calls init and cleanup around each data row, not just each function: the eight rows
    // of dropped_files make eight start and end pairs.
    void init() { start_case(); }

    void cleanup() { end_case(); }

    // Each refused row differs from the first, accepted one in a single respect: extension, number
    // of files, folder instead of file, remote address, run in progress or actions offered. A
    // failing row therefore points at the condition that broke.
    void dropped_files_data() {
        QTest::addColumn<QString>("target");  // "window" or "entry"
        QTest::addColumn<QStringList>("names");
        QTest::addColumn<bool>("copy_offered");
        QTest::addColumn<bool>("running");
        QTest::addColumn<bool>("taken");

        QTest::newRow("docx on the window")
            << QString("window") << QStringList{"Contrato.docx"} << true << false << true;
        QTest::newRow("doc on an entry")
            << QString("entry") << QStringList{"Acta.DOC"} << true << false << true;
        QTest::newRow("pdf") << QString("window") << QStringList{"Factura.pdf"} << true << false
                             << false;
        QTest::newRow("two documents")
            << QString("window") << QStringList{"Contrato.docx", "Otro.docx"} << true << false
            << false;
        QTest::newRow("folder") << QString("window") << QStringList{"Carpeta.docx"} << true << false
                                << false;
        // The address ends in .docx, so only its not being a local file sets it apart.
        QTest::newRow("web address")
            << QString("window") << QStringList{"https://example.com/a.docx"} << true << false
            << false;
        QTest::newRow("during a run")
            << QString("window") << QStringList{"Contrato.docx"} << true << true << false;
        QTest::newRow("move only")
            << QString("window") << QStringList{"Contrato.docx"} << false << false << false;
    }

    void dropped_files() {
        QFETCH(QString, target);
        QFETCH(QStringList, names);
        QFETCH(bool, copy_offered);
        QFETCH(bool, running);
        QFETCH(bool, taken);

        QList<QUrl> urls;
        for (const QString& name : names)
            urls.push_back(name.startsWith("https:")
                               ? QUrl(name)
                               : QUrl::fromLocalFile(file_in(qPrintable(name))));
        QMimeData data;
        data.setUrls(urls);
        // With both actions offered, a move is available and the window still has to settle on the
        // copy. With the move alone there is no copy to settle on, and the drag has to be refused.
        const Qt::DropActions actions =
            copy_offered ? Qt::CopyAction | Qt::MoveAction : Qt::DropActions(Qt::MoveAction);
        QWidget* widget =
            target == "entry" ? static_cast<QWidget*>(selloria->company_var) : root.get();
        // Known text put in beforehand, so that an entry inserting the dropped address itself
        // would be noticed at the end.
        selloria->company_var->setText(QStringLiteral("ACME"));
        // A run under way holds Drive.
        std::optional<issuing::DriveLease> run;
        // The lease is kept in the outer optional so that it lasts through all three drag steps; a
        // narrower scope would end it before the first.
        if (running)
            run = selloria->session->acquire(issuing::DriveUse::single_run);

        Qt::DropAction action = Qt::IgnoreAction;
        // The enter step has to come first, because Qt directs the later move and drop to the
        // widget that accepted it. The refused rows expect all three steps to come back
        // unaccepted.
        QCOMPARE(send_drag(widget, QEvent::DragEnter, data, actions, &action), taken);
        QCOMPARE(send_drag(widget, QEvent::DragMove, data, actions), taken);
        if (taken)
            QCOMPARE(action, Qt::CopyAction);  // never a move of the user's file
        QCOMPARE(send_drag(widget, QEvent::Drop, data, actions), taken);
        // Gives up the lease before the checks, which may return early; on rows without a run the
        // optional is empty and this does nothing.
        run.reset();

        if (taken) {
            // The field holds the full path while the label shows the bare name.
            QCOMPARE(selloria->selected_file, file_in(qPrintable(names.front())));
            QCOMPARE(selloria->file_label->text(), names.front());
        } else {
            // A refused drop must leave the window as it was, with no file and the initial label.
            QVERIFY(!selloria->selected_file.has_value());
            QCOMPARE(selloria->file_label->text(), QStringLiteral("Ningun archivo seleccionado"));
        }
        QCOMPARE(selloria->company_var->text(), QStringLiteral("ACME"));  // nothing pasted
    }

    // Plain text carries no file addresses, so the entry has to accept the offer itself. Only the
    // enter step is sent, so nothing is inserted.
    void dragged_text_is_left_to_the_entry() {
        QMimeData data;
        data.setText(QStringLiteral("ACME S.A."));
        QVERIFY(send_drag(selloria->company_var, QEvent::DragEnter, data, Qt::CopyAction));
        QVERIFY(!selloria->selected_file.has_value());
    }

    // The rows sit on both sides of the limit, counted in UTF-8 bytes: 16 two-byte letters make 32
    // and stay silent, one more "a" makes 33 and shows the line, and 31 "a" plus one such letter
    // are 32 characters but 33 bytes.
    void long_password_line_data() {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<bool>("shown");
        const QString enye = QString::fromUtf8("\xC3\xB1");  // two bytes in UTF-8
        QTest::newRow("empty") << QString() << false;
        QTest::newRow("32 bytes") << QString(32, u'a') << false;
        QTest::newRow("33 bytes") << QString(33, u'a') << true;
        QTest::newRow("16 enyes, 32 bytes") << enye.repeated(16) << false;
        QTest::newRow("17 characters, 33 bytes") << enye.repeated(16) + "a" << true;
        QTest::newRow("32 characters, 33 bytes") << QString(31, u'a') + enye << true;
        // 36 bytes are typed, but the two spaces on each side do not count, which leaves 32.
        QTest::newRow("32 bytes and spaces around") << "  " + QString(32, u'a') + "  " << false;
    }

    void long_password_line() {
        QFETCH(QString, typed);
        QFETCH(bool, shown);
        QLabel* line = root->findChild<QLabel*>(QStringLiteral("password_length_hint"));
        QVERIFY(line != nullptr);
        QVERIFY(line->isHidden());
        type_text(selloria->entry_password, typed);
        // Makes sure every key arrived, spaces and non-ASCII letters included, before the line is
        // judged by them.
        QCOMPARE(selloria->entry_password->text(), typed);
        // isVisible() also needs the window itself to be shown, unlike the isHidden() used above,
        // which reads only the label's own state.
        QCOMPARE(line->isVisible(), shown);
        if (!shown)
            return;

        QCOMPARE(line->text(),
                 QStringLiteral("Con mas de 32 bytes, algunos visores de PDF no aceptan esta "
                                "contrasena."));
        QCOMPARE(line->palette().color(QPalette::WindowText), QColor("#475569"));
        QCOMPARE(line->font().pointSize(), 8);
        QWidget* confirmation_row = root->findChild<QWidget*>(QStringLiteral("password2_row"));
        // Positions are relative to the parent, so the comparison below means something only when
        // both widgets share one.
        QCOMPARE(line->parentWidget(), confirmation_row->parentWidget());
        QVERIFY(line->y() > confirmation_row->geometry().bottom());

        // The run is not refused for it.
        selloria->entry_password2->setText(typed);
        connect_with_saved_authorization();
        selloria->selected_file = file_in("Contrato.docx");
        QVERIFY(selloria->_validate());
        // A message box would count as an objection too, even with _validate returning true.
        QVERIFY(boxes.empty());

        // Shortened again, the line goes.
        selloria->entry_password->setText(QStringLiteral("clave1"));
        QVERIFY(line->isHidden());
    }

    // The translations go in before the box and the dialog are built, so both are created with the
    // Spanish texts. Neither is shown; the texts are read from their child widgets.
    void toolkit_speaks_spanish() {
        QVERIFY(app::install_toolkit_translations());
        QMessageBox box(QMessageBox::Information, QStringLiteral("Titulo"), QStringLiteral("Texto"),
                        QMessageBox::Ok | QMessageBox::Cancel);
        QCOMPARE(without_mnemonic(box.button(QMessageBox::Ok)->text()), QStringLiteral("Aceptar"));
        QCOMPARE(without_mnemonic(box.button(QMessageBox::Cancel)->text()),
                 QStringLiteral("Cancelar"));

        QFileDialog dialog(root.get());
        // A native dialog would have no Qt child widgets to search. The option is set before the
        // other properties, as Qt asks.
        dialog.setOption(QFileDialog::DontUseNativeDialog);
        dialog.setFileMode(QFileDialog::ExistingFile);
        auto* buttons = dialog.findChild<QDialogButtonBox*>();
        QCOMPARE(without_mnemonic(buttons->button(QDialogButtonBox::Open)->text()),
                 QStringLiteral("Abrir"));
        // The object name belongs to Qt's own file dialog, not to this program, so it follows the
        // toolkit.
        QCOMPARE(
            without_mnemonic(dialog.findChild<QLabel*>(QStringLiteral("fileNameLabel"))->text()),
            QStringLiteral("Nombre de fichero:"));
    }

    void program_icon_is_drawn() {
        const QIcon icon = app::program_icon();
        QVERIFY(!icon.isNull());
        // Checks the sizes the icon really holds, since pixmap() alone could hide a missing one by
        // scaling another.
        for (const int side : {16, 32, 48, 256})
            QVERIFY(icon.availableSizes().contains(QSize(side, side)));
        // The sampled points are positions in the 256-pixel drawing, so changing its layout means
        // choosing them again. rgb() leaves transparency out of the two colour comparisons.
        const QImage image = icon.pixmap(256, 256).toImage();
        QCOMPARE(image.pixelColor(0, 0).alpha(), 0);                          // rounded corner
        QCOMPARE(image.pixelColor(128, 20).rgb(), QColor("#0f172a").rgb());   // background
        QCOMPARE(image.pixelColor(200, 190).rgb(), QColor("#fbbf24").rgb());  // the seal
    }

    // After a run the focus waits on the first result button (or the process button after a
    // failure) and no entry is left with its text selected; after a success the progress window
    // opens the printable copy's folder.
    void after_a_run_data() {
        QTest::addColumn<bool>("succeeds");
        QTest::newRow("success") << true;
        QTest::newRow("failure") << false;
    }

    void after_a_run() {
        QFETCH(bool, succeeds);
        connect_with_saved_authorization();
        // A real document, unlike the placeholder files, because this case carries the run through
        // to its end.
        const std::filesystem::path document = files.path() / "Informe.docx";
        docx_fixture::write_paragraphs(document, {"Informe mensual"});
        // The failure is set up before the run starts, so both rows follow the same steps up to
        // the upload.
        if (!succeeds)
            google->fail_next("/upload/drive/v3/files", 500, 10);
        QMimeData data;
        data.setUrls({QUrl::fromLocalFile(QString::fromStdString(document.string()))});
        for (const QEvent::Type step : {QEvent::DragEnter, QEvent::DragMove, QEvent::Drop})
            QVERIFY(send_drag(root.get(), step, data, Qt::CopyAction));

        // Keyboard focus exists only in an active window, so activation is awaited before typing.
        root->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(root.get()));
        selloria->company_var->setFocus();
        QTest::keyClicks(selloria->company_var, QStringLiteral("ACME S.A."));
        for (QLineEdit* entry : {selloria->entry_password, selloria->entry_password2})
            entry->setText(QStringLiteral("clave1"));
        QTest::mouseClick(selloria->btn_process, Qt::LeftButton);
        // Checked straight after the click, so that the wait below cannot pass merely because the
        // run never began.
        QVERIFY(selloria->session->busy());
        // Keeps the event loop turning while it polls, for up to three minutes (180000 ms).
        QTRY_VERIFY_WITH_TIMEOUT(!selloria->session->busy(), 180000);
        // Handles what is still queued when the session stops being busy, so the progress window
        // is examined after those events.
        QCoreApplication::processEvents();

        auto* open_folder =
            selloria->progress_modal->findChild<QPushButton*>(QStringLiteral("btn_open_folder"));
        QVERIFY(open_folder != nullptr);
        QCOMPARE(open_folder->isVisible(), succeeds);
        if (succeeds) {
            QCOMPARE(open_folder->text(), QStringLiteral("Abrir carpeta"));
            QTest::mouseClick(open_folder, Qt::LeftButton);
            // Comparing the whole list also proves that the click opened one folder and nothing
            // else did.
            QCOMPARE(opened_files,
                     std::vector<QString>{QString::fromStdString(config::OUTPUT_DIR.string())});
        }

        QTest::mouseClick(selloria->progress_close_btn, Qt::LeftButton);
        QTRY_VERIFY(!selloria->progress_modal->isVisible());
        // The window manager hands the activation back to the main window.
        root->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(root.get()));
        QWidget* expected = succeeds ? selloria->btn_open_print : selloria->btn_process;
        // Retried, because the focus may settle only after the window has become active.
        QTRY_COMPARE(QApplication::focusWidget(), expected);
        for (QLineEdit* entry : root->findChildren<QLineEdit*>())
            QVERIFY2(!entry->hasSelectedText(), qPrintable(entry->objectName()));

        // The next key goes to the button, not into the issuer's name.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_A);
        QCOMPARE(selloria->company_var->text(), QStringLiteral("ACME S.A."));
    }
};

// Creates the QApplication before the test object, which the fixture's widgets need. The moc
// include follows because the Q_OBJECT class is defined in this source and not in a header.
QTEST_MAIN(WindowConveniencesTest)
#include "window_conveniences_test.moc"
