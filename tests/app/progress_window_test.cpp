// The progress window on the real main window: position, look, its running and finished
// states, the input grab, and the activity log from the interface thread and a worker thread.
#include <QAccessible>
#include <QApplication>
#include <QCheckBox>
#include <QDialog>
#include <QFontInfo>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QTextCursor>
#include <QTextDocument>
#include <QThread>
#include <memory>
#include <thread>

#include "app/desktop_services.h"
#include "app/selloria_app.h"
#include "config/config.h"
#include "test_support.h"

namespace {

// Inside the 2-pixel ring a focused button draws at its edge.
QColor drawn_background(QWidget* widget) {
    // grab() renders the widget to a pixmap, so callers compare the colour really painted and not
    // the one the palette names. At (3, 3) the sample is past the ring's pixels 0 and 1, yet still
    // short of the log's text, which starts at (12, 10).
    return widget->grab().toImage().pixelColor(3, 3);
}

}  // namespace

// Each test, and each data row, gets a new main window and application from init(). The tests open
// the progress window with open(), drive it through the application's own members and read the
// widgets back, so they depend on those members and on the object names.
class ProgressWindowTest : public QObject {
    Q_OBJECT

    test_support::TemporaryDirectory base_dir;
    // Declared before selloria, which is built on a raw pointer to it, so that the window also
    // outlives the application when members are destroyed in reverse order.
    std::unique_ptr<QMainWindow> root;
    std::unique_ptr<app::SelloriaApp> selloria;

    // Waits for the window to be exposed because the tests send it mouse and key events. The
    // result of the wait is dropped, so a timeout does not fail here; the pointer is null if the
    // application made no window.
    QDialog* open() {
        selloria->_open_progress_modal();
        QDialog* dialog = selloria->progress_modal;
        if (dialog != nullptr)
            (void)QTest::qWaitForWindowExposed(dialog);
        return dialog;
    }

    // Needs a window to have been opened first, since log_text is null until then. Some tests call
    // it after the close and so rely on the text area outliving it.
    QString log() const { return selloria->log_text->toPlainText(); }

  private slots:
    // Loads the configuration from a temporary directory before the first SelloriaApp is built.
    // base_dir is a member, so the directory stays for the whole run.
    void initTestCase() { config::load(base_dir.path()); }

    void init() {
        root = std::make_unique<QMainWindow>();
        // Size and position are fixed because the expected place of the progress window is worked
        // out from them.
        root->resize(620, 650);
        root->move(100, 50);
        selloria = std::make_unique<app::SelloriaApp>(root.get());
        root->show();
        QVERIFY(QTest::qWaitForWindowExposed(root.get()));
    }

    void cleanup() {
        // The application goes first, while the main window it points to still exists.
        selloria.reset();
        root.reset();
    }

    void running_window_over_the_main_window() {
        QDialog* dialog = open();
        QVERIFY(dialog != nullptr);
        QVERIFY(dialog->isVisible());
        QCOMPARE(dialog->parentWidget(), root.get());
        // Centred over the main window: 100 + (620 - 460) / 2 = 180 and 50 + (650 - 300) / 2 =
        // 225. A change to the geometry in init() or to the window's size changes these numbers.
        QCOMPARE(dialog->pos(), QPoint(180, 225));
        QCOMPARE(dialog->size(), QSize(460, 300));
        // Equal minimum and maximum sizes mean the user cannot resize the window.
        QCOMPARE(dialog->minimumSize(), dialog->maximumSize());
        QCOMPARE(dialog->windowTitle(), QStringLiteral("Procesando documento..."));
        QCOMPARE(dialog->palette().color(QPalette::Window), QColor("#0f172a"));

        auto* heading = dialog->findChild<QLabel*>(QStringLiteral("progress_heading"));
        QVERIFY(heading != nullptr);
        QCOMPARE(heading->text(), QStringLiteral("Procesando documento..."));
        QCOMPARE(heading->font().pointSize(), 12);
        QVERIFY(heading->font().bold());
        QCOMPARE(heading->palette().color(QPalette::WindowText), QColor("white"));

        QPlainTextEdit* text = selloria->log_text;
        QVERIFY(text != nullptr);
        // window() gives the top-level ancestor, so this proves the log sits in the progress
        // window and not in the main one.
        QCOMPARE(text->window(), dialog);
        QVERIFY(text->isReadOnly());
        QVERIFY(text->toPlainText().isEmpty());
        QCOMPARE(text->lineWrapMode(), QPlainTextEdit::WidgetWidth);
        QCOMPARE(text->font().family(), QStringLiteral("Consolas"));
        QCOMPARE(text->font().pointSize(), 9);
        // font() reports the font asked for, QFontInfo the one found. Where Consolas is not
        // installed, its substitute must still be fixed-pitch.
        QVERIFY(QFontInfo(text->font()).fixedPitch());
        QCOMPARE(drawn_background(text), QColor("#1e293b"));
        // Text starts 12 x 10 pixels inside the area.
        QCOMPARE(text->viewport()->geometry().topLeft(), QPoint(12, 10));
        // With no margin in the document, the 12 x 10 offset of the viewport is the whole inset of
        // the text.
        QCOMPARE(text->document()->documentMargin(), 0.0);
        QCOMPARE(text->viewport()->width(), text->width() - 2 * 12);
        // 12 pixels from the window's sides and from the button below it.
        const QRect area(text->mapTo(dialog, QPoint(0, 0)), text->size());
        QCOMPARE(area.left(), 12);
        // QRect::right() is the last pixel inside, hence the extra 1: an area from 12 to 447 in a
        // window 460 wide leaves 460 - 447 - 1 = 12. The bottom() sums below work the same way.
        QCOMPARE(dialog->width() - area.right() - 1, 12);

        QPushButton* button = selloria->progress_close_btn;
        QVERIFY(button != nullptr);
        QCOMPARE(button->text(), QStringLiteral("Procesando..."));
        QVERIFY(!button->isEnabled());
        QCOMPARE(drawn_background(button), QColor("#475569"));
        const QRect button_area(button->mapTo(dialog, QPoint(0, 0)), button->size());
        QCOMPARE(button_area.top() - area.bottom() - 1, 12);
        QCOMPARE(dialog->height() - button_area.bottom() - 1, 12);
        // center() rounds to whole pixels; for a width of 460 it is x = 229.
        QCOMPARE(button_area.center().x(), dialog->rect().center().x());
    }

    void close_box_and_button_do_nothing_while_running() {
        QDialog* dialog = open();
        // close() returns false when the window ignores the close event.
        QVERIFY(!dialog->close());
        // QDialog answers Escape with reject(), not close(), so this is a separate way out that
        // has to be blocked too.
        QTest::keyClick(dialog, Qt::Key_Escape);
        QTest::mouseClick(selloria->progress_close_btn, Qt::LeftButton);
        QVERIFY(dialog->isVisible());
        QCOMPARE(dialog->windowTitle(), QStringLiteral("Procesando documento..."));
    }

    // Crosses both outcomes with both ways of closing. Colour, title and heading depend on the
    // outcome alone.
    void finished_states_data() {
        QTest::addColumn<bool>("success");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QColor>("colour");
        QTest::addColumn<bool>("by_button");
        QTest::addColumn<QString>("heading");
        const QString generated = QStringLiteral("Documento generado");
        const QString failed = QStringLiteral("No se pudo generar el documento");
        QTest::newRow("success, closed by button")
            << true << "Documento generado" << QColor("#3b82f6") << true << generated;
        QTest::newRow("success, closed by close box")
            << true << "Documento generado" << QColor("#3b82f6") << false << generated;
        QTest::newRow("error, closed by button")
            << false << "Error" << QColor("#dc2626") << true << failed;
        QTest::newRow("error, closed by close box")
            << false << "Error" << QColor("#dc2626") << false << failed;
    }

    void finished_states() {
        QFETCH(bool, success);
        QFETCH(QString, title);
        QFETCH(QColor, colour);
        QFETCH(bool, by_button);
        QFETCH(QString, heading);
        // The checks after the close still use the dialog, so closing must hide it without
        // deleting it on the spot. QPointer turns null if it is deleted.
        QPointer<QDialog> dialog = open();
        // The log is read under a name of its own.
        QCOMPARE(QAccessible::queryAccessibleInterface(selloria->log_text)->text(QAccessible::Name),
                 QStringLiteral("Registro del proceso"));
        selloria->_log("paso uno");
        // This ends the run but does not close the window: it stays visible, with its button
        // enabled, until the user closes it.
        selloria->_close_progress_modal(success);

        QCOMPARE(dialog->windowTitle(), title);
        QPushButton* button = selloria->progress_close_btn;
        QCOMPARE(button->text(), QStringLiteral("Cerrar"));
        QVERIFY(button->isEnabled());
        QCOMPARE(drawn_background(button), colour);
        QCOMPARE(button->palette().color(QPalette::ButtonText), QColor("white"));
        // The heading says how the run ended, and the focused button carries it to a screen
        // reader.
        QCOMPARE(dialog->findChild<QLabel*>(QStringLiteral("progress_heading"))->text(), heading);
        QCOMPARE(dialog->focusWidget(), button);
        QCOMPARE(button->accessibleDescription(), heading);
        // A failed run's cause goes with it.
        if (!success) {
            // Finishing again while the window is still open is allowed and updates the
            // description. The log compared below still holds one line, so the cause is not
            // written there.
            selloria->_close_progress_modal(false, QStringLiteral("el motivo"));
            QCOMPARE(button->accessibleDescription(), heading + QStringLiteral(": el motivo"));
            selloria->_close_progress_modal(false);
        }
        // Each logged text gets two spaces in front and a newline behind.
        QCOMPARE(log(), QStringLiteral("  paso uno\n"));
        QVERIFY(dialog->isVisible());

        if (by_button) {
            QTest::mouseClick(button, Qt::LeftButton);
        } else {
            // The same call returned false while the run was going on.
            QVERIFY(dialog->close());
        }
        QVERIFY(!dialog->isVisible());
        // The main window takes input again.
        QTest::keyClicks(selloria->company_var, "ACME");
        QCOMPARE(selloria->company_var->text(), QStringLiteral("ACME"));

        // A closed window takes no more lines and no second finish.
        selloria->_log("tarde");
        // The opposite outcome is passed so that a late finish would show: after a success the
        // title would turn from "Documento generado" to "Error".
        selloria->_close_progress_modal(!success);
        QCOMPARE(log(), QStringLiteral("  paso uno\n"));
        QCOMPARE(dialog->windowTitle(), title);
    }

    void main_window_takes_no_input_while_open() {
        int dialogs = 0;
        const app::DesktopServices original = app::desktop();
        // Counts the file dialogs asked for in place of opening one, which would block the test.
        app::desktop().open_file_name = [&dialogs](QWidget*, const QString&, const QString&,
                                                   const QString&) {
            ++dialogs;
            return QString();
        };
        // Known text set beforehand, so that a single typed letter getting through shows.
        selloria->company_var->setText("ACME");
        QPointer<QDialog> dialog = open();

        // Running, then finished: the grab holds until the window closes.
        for (bool finished : {false, true}) {
            if (finished)
                selloria->_close_progress_modal(true);
            QTest::mouseClick(selloria->btn_browse, Qt::LeftButton);
            QTest::keyClicks(selloria->company_var, "xyz");
            QTest::mouseClick(selloria->show_pw, Qt::LeftButton);
            QCOMPARE(dialogs, 0);
            QCOMPARE(selloria->company_var->text(), QStringLiteral("ACME"));
            QVERIFY(!selloria->show_pw->isChecked());
        }
        // The progress window itself still takes input.
        QTest::mouseClick(selloria->progress_close_btn, Qt::LeftButton);
        QVERIFY(!dialog->isVisible());

        // The same click and typing now work, which proves that the grab held them back before and
        // not that the widgets were dead.
        QTest::mouseClick(selloria->btn_browse, Qt::LeftButton);
        QTest::keyClicks(selloria->company_var, "xyz");
        QCOMPARE(dialogs, 1);
        QCOMPARE(selloria->company_var->text(), QStringLiteral("ACMExyz"));
        // Put back because the replacement refers to this method's local counter.
        app::desktop() = original;
    }

    void log_lines_are_indented_and_unchanged() {
        open();
        selloria->_log("Convirtiendo documento...");
        selloria->_log("");
        // The indent is added once per call, not per line, so "linea dos" starts at the margin.
        selloria->_log("linea uno\nlinea dos");
        // Spaces already in the text are kept: two of its own and two added make four.
        selloria->_log(QString::fromUtf8("  ya con espacios, ñandú"));
        QCOMPARE(log(), QString::fromUtf8("  Convirtiendo documento...\n"
                                          "  \n"
                                          "  linea uno\nlinea dos\n"
                                          "    ya con espacios, ñandú\n"));
        // The end of the log is in view.
        QTextCursor cursor = selloria->log_text->textCursor();
        QVERIFY(cursor.atEnd());
    }

    // Nothing calls open() here. Both calls must cope with null pointers and must not create a
    // window.
    void log_without_a_window_is_dropped() {
        selloria->_log("nadie lo ve");
        selloria->_close_progress_modal(true);
        QVERIFY(!selloria->progress_modal);
        QVERIFY(!selloria->log_text);
        QVERIFY(!selloria->progress_close_btn);
    }

    void worker_lines_arrive_once_in_order() {
        open();
        selloria->_log("inicio");
        constexpr int lines = 300;
        // lines needs no capture because it is a constexpr read only for its value.
        std::thread worker([this] {
            for (int i = 0; i < lines; ++i)
                selloria->_log(QStringLiteral("linea %1").arg(i));
            // The end of a run travels the same queue after the lines.
            QMetaObject::invokeMethod(
                root.get(), [this] { selloria->_log("fin"); }, Qt::QueuedConnection);
        });
        // The interface thread runs no events while it waits in join(), so the worker's lines are
        // still queued when the log is compared next.
        worker.join();
        // Handed over, not yet written: the worker touches no widget.
        QCOMPARE(log(), QStringLiteral("  inicio\n"));

        QString expected = QStringLiteral("  inicio\n");
        for (int i = 0; i < lines; ++i)
            expected += QStringLiteral("  linea %1\n").arg(i);
        expected += QStringLiteral("  fin\n");
        // Runs the event loop until the log matches or the time runs out. Comparing the whole text
        // catches a lost, doubled or misplaced line, and "fin" last shows the queue kept its
        // order.
        QTRY_COMPARE(log(), expected);
    }

    void worker_line_is_dropped_when_window_closed_before_it_arrives() {
        QPointer<QDialog> dialog = open();
        std::thread worker([this] { selloria->_log("despues de cerrar"); });
        worker.join();
        // A running window refuses to close, so the run has to be finished first.
        selloria->_close_progress_modal(false);
        QVERIFY(dialog->close());
        // Delivers the line the worker queued before the close; it must be dropped now, not when
        // it was sent.
        QCoreApplication::processEvents();
        QCOMPARE(log(), QString());
    }

    void next_window_starts_empty() {
        QPointer<QDialog> first = open();
        selloria->_log("primera");
        selloria->_close_progress_modal(true);
        first->close();

        QDialog* second = open();
        // If the first dialog has been deleted, first is null, so a second one placed at the same
        // address is not mistaken for it.
        QVERIFY(second != first.data());
        QVERIFY(second->isVisible());
        QCOMPARE(log(), QString());
        selloria->_log("segunda");
        QCOMPARE(log(), QStringLiteral("  segunda\n"));
        // The button is back in its running state, with nothing left from the finished run.
        QCOMPARE(selloria->progress_close_btn->text(), QStringLiteral("Procesando..."));
        QCOMPARE(second->pos(), QPoint(180, 225));
    }
};

// Supplies main() with a QApplication. The .moc include after it is needed because the Q_OBJECT
// class is defined in a .cpp file.
QTEST_MAIN(ProgressWindowTest)
#include "progress_window_test.moc"
