// The windows as an office user meets them: by keyboard alone (tables one Tab stop, Enter where
// it belongs, mnemonics without clashes, a visible focus), on small and scaled screens (the main
// window fitted and scrolling, the header's texts whole), read aloud (states named by their
// text), in colours a weak eye can read (4.5:1), and the program started without a display or
// with an argument it does not know.
#include <QAbstractButton>
#include <QAccessible>
#include <QCalendarWidget>
#include <QCheckBox>
#include <QDate>
#include <QDateEdit>
#include <QDialog>
#include <QDir>
#include <QFontMetrics>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QTableWidget>
#include <QTest>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/batch_window.h"
#include "app/credentials_assistant.h"
#include "app/desktop_services.h"
#include "app/expiry_field.h"
#include "app/history_window.h"
#include "app/selloria_app.h"
#include "app/ui_style.h"
#include "config/config.h"
#include "history/history.h"
#include "issuing/expiry.h"
#include "pdf_processor/office_converter.h"
#include "test_support.h"
#include "window_fixture.h"

namespace {

QColor colour_of(const QString& name) {
    return QColor(name);
}

// The colour a widget's own background shows: its own filled palette or the nearest filled
// ancestor's.
QColor background_of(const QWidget* widget) {
    for (const QWidget* at = widget; at != nullptr; at = at->parentWidget()) {
        if (at->autoFillBackground() || at->isWindow())
            return at->palette().color(QPalette::Window);
    }
    return Qt::white;
}

// A register row of a document issued now.
history::IssuedDocument record(const std::string& name, const std::string& file_id,
                               history::State state) {
    history::IssuedDocument document;
    document.issued_at = history::utc_now();
    document.document_name = name;
    document.company = "ACME";
    document.file_id = file_id;
    document.link = "https://example.test/" + file_id;
    document.final_pdf = "/nowhere/" + file_id + "_final.pdf";
    document.printable_pdf = "/nowhere/" + file_id + "_para_imprimir.pdf";
    document.state = state;
    return document;
}

// The letter after the single "&" of a text, lower case; none without one.
QChar mnemonic(const QString& text) {
    for (int i = 0; i + 1 < text.size(); ++i) {
        if (text[i] == QLatin1Char('&')) {
            if (text[i + 1] == QLatin1Char('&')) {
                ++i;
                continue;
            }
            return text[i + 1].toLower();
        }
    }
    return {};
}

}  // namespace

class WindowAccessTest : public QObject {
    Q_OBJECT

    test_support::TemporaryDirectory base_dir;
    test_support::TemporaryDirectory home;
    QByteArray original_home;
    app::DesktopServices original_services;
    std::unique_ptr<QMainWindow> root;
    std::unique_ptr<app::SelloriaApp> selloria;
    QStringList boxes;  // titles of the message boxes shown
    int file_dialogs = 0;

    app::BatchWindow* open_batch_window() {
        auto* button = root->findChild<QPushButton*>(QStringLiteral("btn_batch"));
        button->click();
        auto* window = root->findChild<app::BatchWindow*>(QStringLiteral("batch_window"));
        if (window != nullptr)
            (void)QTest::qWaitForWindowActive(window);
        return window;
    }

    // Presses Tab on the focused widget of window until want has the focus; false when the
    // chain comes round without it.
    static bool tab_to(QWidget* window, QWidget* want) {
        for (int i = 0; i < 60; ++i) {
            QWidget* focused = window->focusWidget();
            if (focused == want)
                return true;
            QTest::keyClick(focused != nullptr ? focused : window, Qt::Key_Tab);
        }
        return window->focusWidget() == want;
    }

  private slots:
    void initTestCase() {
        config::load(base_dir.path());
        pdf_processor::set_office_converter(nullptr);
        original_home = qgetenv("HOME");
        qputenv("HOME", QByteArray::fromStdString(home.path().string()));
        original_services = app::desktop();
        const auto record = [this](QWidget*, const QString& title, const QString&) {
            boxes << title;
        };
        app::desktop().warning = record;
        app::desktop().error = record;
        app::desktop().information = record;
        app::desktop().question = [this](QWidget*, const QString& title, const QString&) {
            boxes << title;
            return false;
        };
        app::desktop().open_file_name = [this](QWidget*, const QString&, const QString&,
                                               const QString&) {
            ++file_dialogs;
            return QString();
        };
        app::desktop().open_file_names = [this](QWidget*, const QString&, const QString&,
                                                const QString&) {
            ++file_dialogs;
            return QStringList();
        };
    }

    void cleanupTestCase() {
        app::desktop() = original_services;
        qputenv("HOME", original_home);
    }

    void init() {
        boxes.clear();
        file_dialogs = 0;
        root = std::make_unique<QMainWindow>();
        root->move(0, 0);
        selloria = std::make_unique<app::SelloriaApp>(root.get());
        root->show();
        QVERIFY(QTest::qWaitForWindowActive(root.get()));
    }

    void cleanup() {
        selloria.reset();
        root.reset();
    }

    // Text the layout does not colour, and the focus rings against the fills they sit on.
    void contrast_of_the_colours_in_use_data() {
        using namespace app::colour;
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("background");
        QTest::addColumn<double>("minimum");
        const auto row = [](const char* what, const QString& text, const QString& background,
                            double minimum) {
            QTest::newRow(what) << text << background << minimum;
        };
        row("status lines, notes", QUIET_TEXT, BACKGROUND, 4.5);
        row("disabled button", QUIET_TEXT, BACKGROUND, 4.5);
        row("light button", TEXT, LIGHT, 4.5);
        row("light button, active", TEXT, BORDER, 4.5);
        row("header button", LIGHT, TEXT, 4.5);
        row("header button, active", WHITE, MUTED, 4.5);
        row("selected row", WHITE, PRIMARY_ACTIVE, 4.5);
        for (const QString& rows : {WHITE, ROW_ALTERNATE}) {
            for (const QString& state :
                 {SUCCESS_ACTIVE, PRIMARY_ACTIVE, WARNING_ACTIVE, FAILURE_ACTIVE, QUIET_TEXT, TEXT})
                QTest::newRow(qPrintable("state " + state + " on " + rows)) << state << rows << 4.5;
        }
        row("queue progress, on the bar", TEXT, CONNECTED, 4.5);
        row("queue progress, beside it", TEXT, WHITE, 4.5);
        row("credentials file's place", NEUTRAL, BACKGROUND, 4.5);
        // Not text: a ring 2 pixels wide, 3:1 against the button it is drawn on.
        for (const QString& fill : {PRIMARY, SUCCESS, FAILURE, WARNING, NEUTRAL, LIGHT, TEXT, MUTED,
                                    BACKGROUND, WHATSAPP, EMAIL, TELEGRAM})
            QTest::newRow(qPrintable("focus ring on " + fill))
                << app::focus_ring_colour(fill) << fill << 3.0;
    }

    void contrast_of_the_colours_in_use() {
        QFETCH(QString, text);
        QFETCH(QString, background);
        QFETCH(double, minimum);
        const double ratio = app::contrast_ratio(colour_of(text), colour_of(background));
        QVERIFY2(ratio >= minimum, qPrintable(QString::number(ratio, 'f', 2)));
    }

    void contrast_formula_matches_known_pairs() {
        QCOMPARE(app::contrast_ratio(Qt::black, Qt::white), 21.0);
        QCOMPARE(app::contrast_ratio(Qt::white, Qt::white), 1.0);
        // The layout's hint grey on its window: what the layout asks for, below AA.
        QVERIFY(qAbs(app::contrast_ratio(QColor("#94a3b8"), QColor("#f8fafc")) - 2.46) < 0.01);
    }

    // Every label of the register's and the queue's windows (the layout colours the main
    // window's): 4.5:1 against what it stands on; the table states too.
    void labels_of_the_other_windows_read_at_aa() {
        selloria->issued_documents->add(
            record("Interrumpido.docx", "id1", history::State::interrupted));
        selloria->_open_history();
        app::BatchWindow* batch = open_batch_window();
        batch->add_documents({QStringLiteral("/nowhere/Uno.docx")});
        for (QWidget* window : std::initializer_list<QWidget*>{selloria->history_window, batch}) {
            for (QLabel* label : window->findChildren<QLabel*>()) {
                if (label->text().isEmpty() || !label->isVisibleTo(window))
                    continue;
                const double ratio = app::contrast_ratio(
                    label->palette().color(label->foregroundRole()), background_of(label));
                QVERIFY2(ratio >= 4.5,
                         qPrintable(label->objectName() + ": " + QString::number(ratio, 'f', 2)));
            }
        }
        for (QTableWidget* table :
             {selloria->history_window->table, static_cast<QTableWidget*>(batch->table)}) {
            for (int row = 0; row < table->rowCount(); ++row) {
                for (int column = 0; column < table->columnCount(); ++column) {
                    QTableWidgetItem* item = table->item(row, column);
                    if (item == nullptr || !item->foreground().style())
                        continue;
                    const double ratio =
                        app::contrast_ratio(item->foreground().color(), QColor("#f1f5f9"));
                    QVERIFY2(ratio >= 4.5, qPrintable(item->text()));
                }
            }
        }
    }

    // A disabled button shows no fill (it cannot pass for one to press) and reads at 4.5:1.
    void disabled_buttons_look_disabled() {
        selloria->_open_history();
        // Revoking needs Drive, which is not connected.
        QPushButton* button = selloria->history_window->btn_revoke;
        QVERIFY(!button->isEnabled());
        // Drawn with what lies under it (the button alone would be transparent).
        const auto drawn = [button] {
            return button->parentWidget()
                ->grab(button->geometry())
                .toImage()
                .pixelColor(button->width() / 2, 3);
        };
        QCOMPARE(drawn(), QColor(app::colour::BACKGROUND));
        button->setEnabled(true);
        QCOMPARE(drawn(), QColor(app::colour::WARNING));
    }

    // Tab draws a 2-pixel ring inside the focused button, in place of its pad: the button keeps
    // its size.
    void focus_ring_on_every_flat_button_data() {
        QTest::addColumn<QString>("name");
        QTest::newRow("connect") << "btn_connect";
        QTest::newRow("browse") << "btn_browse";
        QTest::newRow("process") << "btn_process";
        QTest::newRow("queue") << "btn_batch";
        QTest::newRow("register") << "btn_history";
    }

    void focus_ring_on_every_flat_button() {
        QFETCH(QString, name);
        auto* button = root->findChild<QPushButton*>(name);
        QVERIFY(button != nullptr);
        const QSize size = button->size();
        const QColor fill = button->grab().toImage().pixelColor(1, 1);
        selloria->company_var->setFocus();
        QVERIFY(tab_to(root.get(), button));
        const QImage focused = button->grab().toImage();
        QCOMPARE(focused.pixelColor(1, 1), QColor(app::focus_ring_colour(fill.name())));
        QCOMPARE(button->size(), size);
        QVERIFY(app::contrast_ratio(focused.pixelColor(1, 1), fill) >= 3.0);
    }

    // The header's texts whole, with the fonts this machine has (DejaVu for Segoe UI), in the
    // window at full size and fitted to small screens; after connecting too.
    void header_texts_fit_data() {
        QTest::addColumn<QSize>("size");
        QTest::newRow("620x650") << QSize(620, 650);
        QTest::newRow("1024x600 screen") << QSize(620, 520);
        QTest::newRow("1.5 scale on 1366x768") << QSize(620, 450);
    }

    void header_texts_fit() {
        QFETCH(QSize, size);
        root->setFixedSize(size);
        for (const QString& state :
             {QStringLiteral("Drive: No conectado"), QStringLiteral("Drive: Conectado")}) {
            selloria->drive_status->setText(state);
            QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
            auto* header = root->findChild<QWidget*>(QStringLiteral("header_bar"));
            QCOMPARE(header->width(), size.width());
            for (QWidget* widget : header->findChildren<QWidget*>()) {
                if (!widget->isVisible())
                    continue;
                QVERIFY2(widget->sizeHint().width() <= widget->width() &&
                             widget->sizeHint().height() <= widget->height(),
                         qPrintable(widget->objectName()));
                QVERIFY2(header->rect().contains(
                             QRect(widget->mapTo(header, QPoint(0, 0)), widget->size())),
                         qPrintable(widget->objectName()));
            }
        }
        // The labels and buttons of the main area, whole at any of these sizes (they scroll).
        for (QWidget* widget :
             root->findChild<QWidget*>(QStringLiteral("main_area"))->findChildren<QWidget*>()) {
            if (!widget->isVisible() || (qobject_cast<QLabel*>(widget) == nullptr &&
                                         qobject_cast<QAbstractButton*>(widget) == nullptr))
                continue;
            QVERIFY2(widget->sizeHint().width() <= widget->width(),
                     qPrintable(widget->objectName()));
        }
    }

    // Where the screen's free area is smaller than the window, the window shrinks to fit, its
    // title bar included, and the content scrolls; Tab brings each control into view.
    void fits_small_screens_data() {
        QTest::addColumn<QRect>("available");
        QTest::addColumn<QSize>("expected");
        QTest::newRow("1920x1080") << QRect(0, 0, 1920, 1050) << QSize(620, 650);
        QTest::newRow("1024x600 with a panel") << QRect(0, 0, 1024, 570) << QSize(620, 570);
        QTest::newRow("1366x768 at 1.5") << QRect(0, 24, 910, 488) << QSize(620, 488);
        QTest::newRow("a narrow screen") << QRect(0, 0, 600, 500) << QSize(600, 500);
    }

    void fits_small_screens() {
        QFETCH(QRect, available);
        QFETCH(QSize, expected);
        root->move(available.width() / 2 - 310, available.height() / 2 - 325);
        app::fit_on_screen(root.get(), QSize(620, 650), available);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        // The platform's frame around the window takes its share of the screen.
        const QSize frame = root->frameGeometry().size() - root->geometry().size();
        QCOMPARE(root->size(), expected.boundedTo(available.size() - frame));
        QVERIFY(available.contains(root->frameGeometry()));

        auto* scroll = root->findChild<QScrollArea*>(QStringLiteral("main_scroll"));
        QVERIFY(scroll != nullptr);
        selloria->company_var->setFocus();
        for (QWidget* control :
             std::initializer_list<QWidget*>{selloria->btn_connect, selloria->btn_browse,
                                             selloria->entry_password2, selloria->btn_process}) {
            QVERIFY(tab_to(root.get(), control));
            const QRect shown(control->mapTo(scroll->viewport(), QPoint(0, 0)), control->size());
            QVERIFY2(scroll->viewport()->rect().contains(shown), qPrintable(control->objectName()));
        }
    }

    // The register's and the queue's windows start no larger than the screen leaves them
    // (1366x768 at a 1.5 scale), and on it.
    void other_windows_fit_small_screens() {
        const QRect available(0, 24, 910, 488);
        app::desktop().available_geometry = [available] { return available; };
        selloria->_open_history();
        app::BatchWindow* batch = open_batch_window();
        app::desktop().available_geometry = original_services.available_geometry;
        for (QWidget* window : std::initializer_list<QWidget*>{selloria->history_window, batch}) {
            QVERIFY2(
                window->width() <= available.width() && window->height() + 40 <= available.height(),
                qPrintable(window->objectName()));
        }
        QVERIFY(available.contains(
            QRect(selloria->history_window->pos(), selloria->history_window->size())));
    }

    void placing_keeps_the_frame_on_screen_data() {
        QTest::addColumn<QPoint>("wanted");
        QTest::addColumn<QSize>("frame");
        QTest::addColumn<QRect>("available");
        QTest::addColumn<QPoint>("placed");
        QTest::newRow("fits: stays")
            << QPoint(373, 59) << QSize(620, 680) << QRect(0, 0, 1366, 740) << QPoint(373, 59);
        QTest::newRow("too low: up")
            << QPoint(202, -25) << QSize(620, 600) << QRect(0, 30, 1024, 570) << QPoint(202, 30);
        QTest::newRow("below a top panel")
            << QPoint(100, 0) << QSize(620, 400) << QRect(0, 28, 800, 572) << QPoint(100, 28);
        QTest::newRow("off the right")
            << QPoint(700, 10) << QSize(620, 400) << QRect(0, 0, 1024, 600) << QPoint(404, 10);
    }

    void placing_keeps_the_frame_on_screen() {
        QFETCH(QPoint, wanted);
        QFETCH(QSize, frame);
        QFETCH(QRect, available);
        QFETCH(QPoint, placed);
        QCOMPARE(app::placed_within(wanted, frame, available), placed);
    }

    // The Drive state and the chosen file are read by their text, and follow it.
    void states_are_read_by_their_text() {
        QAccessibleInterface* status =
            QAccessible::queryAccessibleInterface(selloria->drive_status);
        QVERIFY(status != nullptr);
        QCOMPARE(status->text(QAccessible::Name), QStringLiteral("Drive: No conectado"));
        selloria->drive_status->setText(QStringLiteral("Drive: Conectado"));
        QCOMPARE(status->text(QAccessible::Name), QStringLiteral("Drive: Conectado"));
        QAccessibleInterface* file = QAccessible::queryAccessibleInterface(selloria->file_label);
        QCOMPARE(file->text(QAccessible::Name), QStringLiteral("Ningun archivo seleccionado"));
        selloria->_choose_file(QDir(QString::fromStdString(home.path().string()))
                                   .filePath(QStringLiteral("Contrato.docx")));
        QCOMPARE(file->text(QAccessible::Name), QStringLiteral("Contrato.docx"));
    }

    // What changes away from the focus is said through the window's alert: the Drive state,
    // the chosen file. A window not on screen says nothing.
    void changes_away_from_the_focus_are_announced() {
        window_fixture::Announcements heard;
        selloria->_show_connected();
        selloria->_drive_authorization_lost();
        selloria->_choose_file(QDir(QString::fromStdString(home.path().string()))
                                   .filePath(QStringLiteral("Contrato.docx")));
        QCOMPARE(heard.said, QStringList({QStringLiteral("Drive: Conectado"),
                                          QStringLiteral("Drive: No conectado"),
                                          QStringLiteral("Archivo seleccionado: Contrato.docx")}));
        // The alert draws nothing and takes no focus.
        auto* alert = root->findChild<QLabel*>(QStringLiteral("announcement"));
        QVERIFY(alert != nullptr);
        QCOMPARE(alert->size(), QSize(0, 0));
        QCOMPARE(alert->focusPolicy(), Qt::NoFocus);
        // Hidden and shown again, the window does not repeat its last news.
        heard.said.clear();
        root->hide();
        selloria->_show_connected();
        root->show();
        QVERIFY(QTest::qWaitForWindowExposed(root.get()));
        QVERIFY(heard.said.isEmpty());
    }

    // A table row is read as its document and its state together, whichever cell has focus.
    void table_rows_read_document_and_state() {
        selloria->issued_documents->add(record("Uno.docx", "id1", history::State::revoked));
        selloria->_open_history();
        app::BatchWindow* batch = open_batch_window();
        batch->add_documents({QStringLiteral("/nowhere/Dos.docx")});
        const auto cell_name = [](QTableWidget* table, int column) {
            QAccessibleTableInterface* cells =
                QAccessible::queryAccessibleInterface(table)->tableInterface();
            return cells->cellAt(0, column)->text(QAccessible::Name);
        };
        for (int column : {int(app::BatchWindow::DOCUMENT), int(app::BatchWindow::STATE)})
            QCOMPARE(cell_name(batch->table, column), QStringLiteral("Dos.docx: En cola"));
        for (int column : {1, 3}) {
            QCOMPARE(cell_name(selloria->history_window->table, column),
                     QStringLiteral("Uno.docx: ") +
                         QString::fromStdString(history::state_label(history::State::revoked)));
        }
    }

    // "Vence el" is read by its label and its date as a date; Tab into the date takes it whole,
    // so a date typed whole replaces it; F4 and Alt+Down open the calendar.
    void expiry_date_by_keyboard_and_reader() {
        app::ExpiryField* field = selloria->expiry_field;
        QCOMPARE(QAccessible::queryAccessibleInterface(field->enabled)->text(QAccessible::Name),
                 QStringLiteral("Vence el"));
        QAccessibleInterface* date = QAccessible::queryAccessibleInterface(field->date);
        QCOMPARE(date->text(QAccessible::Name), QStringLiteral("Vence el"));
        const QDate day = QDate::currentDate().addDays(40);
        field->date->setDate(day);
        QCOMPARE(date->text(QAccessible::Value), day.toString(QStringLiteral("dd/MM/yyyy")));
        QVERIFY(date->valueInterface() == nullptr);
        QVERIFY(date->textInterface() != nullptr);

        QTest::keyClick(field->enabled, Qt::Key_Space);
        QVERIFY(field->enabled->isChecked());
        const QDate wanted = QDate::currentDate().addYears(1).addDays(3);
        for (const QString& format : {QStringLiteral("dd/MM/yyyy"), QStringLiteral("ddMMyyyy")}) {
            // The year edited last: Tab in still takes the whole date.
            field->date->setFocus(Qt::MouseFocusReason);
            field->date->setSelectedSection(QDateTimeEdit::YearSection);
            field->enabled->setFocus();
            QTest::keyClick(field->enabled, Qt::Key_Tab);
            QCOMPARE(root->focusWidget(), static_cast<QWidget*>(field->date));
            auto* entry = field->date->findChild<QLineEdit*>();
            QCOMPARE(entry->selectedText(), field->date->text());
            QTest::keyClicks(field->date, wanted.toString(format));
            QCOMPARE(field->date->date(), wanted);
            field->date->setDate(day);
        }

        for (const auto& [key, modifiers] :
             {std::pair{Qt::Key_F4, Qt::KeyboardModifiers()},
              std::pair{Qt::Key_Down, Qt::KeyboardModifiers(Qt::AltModifier)}}) {
            field->date->setFocus();
            QTest::keyClick(field->date, key, modifiers);
            QCalendarWidget* calendar = field->date->calendarWidget();
            QVERIFY(calendar != nullptr);
            QTRY_VERIFY(calendar->isVisible());
            QCOMPARE(calendar->selectedDate(), field->date->date());
            QTest::keyClick(calendar, Qt::Key_Escape);
            QTRY_VERIFY(!calendar->isVisible());
        }
        QCOMPARE(field->date->date(), day);
    }

    // A date in the past or beyond five years is kept as typed, and the field says why in the
    // words the run refuses it with; a date that can be used clears it.
    void expiry_date_out_of_range_says_why_data() {
        QTest::addColumn<int>("days");
        QTest::addColumn<QString>("said");
        QTest::newRow("yesterday") << -1 << "ya paso.";
        QTest::newRow("five years and two days on") << 5 * 366 + 2 << "esta a mas de 5 anos";
    }

    void expiry_date_out_of_range_says_why() {
        QFETCH(int, days);
        QFETCH(QString, said);
        window_fixture::Announcements heard;
        app::ExpiryField* field = selloria->expiry_field;
        field->enabled->setChecked(true);
        const QDate refused = QDate::currentDate().addDays(days);
        field->date->setFocus();
        field->date->setDate(refused);
        selloria->btn_process->setFocus();  // leaving the field
        QCOMPARE(field->date->date(), refused);
        const QString problem = QString::fromStdString(
            issuing::expiry_problem(refused.toString(Qt::ISODate).toStdString()));
        QVERIFY2(problem.contains(said), qPrintable(problem));
        QVERIFY(problem.contains(refused.toString(QStringLiteral("dd/MM/yyyy"))));
        QCOMPARE(field->problem(), problem);
        QCOMPARE(field->date->toolTip(), problem);
        QCOMPARE(field->date->accessibleDescription(), problem);
        QCOMPARE(heard.said, QStringList{problem});

        field->date->setDate(QDate::currentDate().addDays(3));
        QVERIFY(field->problem().isEmpty());
        QVERIFY(field->date->toolTip().isEmpty());
    }

    // 1366x768 at a 1.5 scale with a top panel: the window framed after it was fitted is
    // fitted again, so its frame too lies on the screen.
    void the_frame_counts_when_it_comes_after_the_fit() {
        const QRect available(0, 24, 910, 488);
        selloria.reset();
        root = std::make_unique<QMainWindow>();
        selloria = std::make_unique<app::SelloriaApp>(root.get());
        root->move(145, -57);  // centred for 620x650
        app::keep_on_screen(root.get(), QSize(620, 650), [available] { return available; });
        root->show();
        QVERIFY(QTest::qWaitForWindowExposed(root.get()));
        QCoreApplication::processEvents();
        const QSize frame = root->frameGeometry().size() - root->geometry().size();
        QVERIFY2(frame.height() > 0, "the platform frames no window: nothing to check");
        QVERIFY2(available.contains(root->frameGeometry()),
                 qPrintable(QStringLiteral("frame %1,%2 %3x%4")
                                .arg(root->frameGeometry().x())
                                .arg(root->frameGeometry().y())
                                .arg(root->frameGeometry().width())
                                .arg(root->frameGeometry().height())));
        QCOMPARE(root->height(), available.height() - frame.height());
    }

    // Every control of the queue window has a name, and its table, bar and entries say what
    // they are.
    void queue_window_is_named() {
        app::BatchWindow* batch = open_batch_window();
        for (QWidget* widget : batch->findChildren<QWidget*>()) {
            if (!widget->isVisibleTo(batch) || widget->focusPolicy() == Qt::NoFocus)
                continue;
            QAccessibleInterface* face = QAccessible::queryAccessibleInterface(widget);
            if (face == nullptr || face->role() == QAccessible::Client ||
                face->role() == QAccessible::ScrollBar)
                continue;
            QVERIFY2(!face->text(QAccessible::Name).trimmed().isEmpty() ||
                         widget == batch->summary_label,
                     qPrintable(widget->objectName()));
            QVERIFY2(!face->text(QAccessible::Name).contains(QLatin1Char('&')),
                     qPrintable(widget->objectName()));
        }
        for (QWidget* widget : std::initializer_list<QWidget*>{
                 batch->password, batch->password2, static_cast<QWidget*>(batch->table),
                 static_cast<QWidget*>(batch->progress)}) {
            QVERIFY2(
                !QAccessible::queryAccessibleInterface(widget)->text(QAccessible::Name).isEmpty(),
                qPrintable(widget->objectName()));
        }
    }

    // Tables are one Tab stop: Tab leaves them for the buttons below, the arrows move inside.
    void tables_are_one_tab_stop() {
        selloria->issued_documents->add(record("Uno.docx", "id1", history::State::shared));
        selloria->issued_documents->add(record("Dos.docx", "id2", history::State::shared));
        selloria->_open_history();
        app::HistoryWindow* history = selloria->history_window;
        QVERIFY(QTest::qWaitForWindowActive(history));
        history->table->setFocus();
        history->table->selectRow(0);
        QTest::keyClick(history->table, Qt::Key_Down);
        QCOMPARE(history->table->currentRow(), 1);
        QTest::keyClick(history->table, Qt::Key_Tab);
        QCOMPARE(history->focusWidget(), history->btn_open_print);
        QTest::keyClick(history->btn_open_print, Qt::Key_Backtab);
        QCOMPARE(history->focusWidget(), history->table);
        // Enter in the search field goes on to the table, opening nothing.
        int opened = 0;
        app::desktop().open_file = [&opened](const QString&) { ++opened; };
        history->table->clearSelection();
        history->search->setFocus();
        QTest::keyClick(history->search, Qt::Key_Return);
        QCOMPARE(history->focusWidget(), history->table);
        QCOMPARE(opened, 0);
        QVERIFY(boxes.isEmpty());
        app::desktop().open_file = original_services.open_file;
        // Every action reachable from the search field by Tab alone.
        history->search->setFocus();
        for (QPushButton* button : {history->btn_open_print, history->btn_share, history->btn_copy,
                                    history->btn_export, history->btn_close}) {
            QVERIFY2(tab_to(history, button), qPrintable(button->objectName()));
        }
        history->close();

        app::BatchWindow* batch = open_batch_window();
        batch->add_documents(
            {QStringLiteral("/nowhere/Uno.docx"), QStringLiteral("/nowhere/Dos.docx")});
        batch->table->setFocus();
        batch->table->selectRow(0);
        QTest::keyClick(batch->table, Qt::Key_Tab);
        QVERIFY(batch->focusWidget() != batch->table);
        QVERIFY(tab_to(batch, batch->btn_start));
        QVERIFY(tab_to(batch, batch->btn_close));
    }

    // Enter in the queue's password entries presses "Emitir todos", not the file dialog.
    void enter_in_queue_password_starts_the_run() {
        app::BatchWindow* batch = open_batch_window();
        batch->add_documents({QStringLiteral("/nowhere/Uno.docx")});
        QVERIFY(batch->btn_start->isEnabled());
        for (QLineEdit* entry : {batch->password, batch->password2}) {
            boxes.clear();
            entry->setFocus();
            QTest::keyClick(entry, Qt::Key_Return);
            QCOMPARE(file_dialogs, 0);
            // The run starts and stops at its first check: Drive is not connected.
            QCOMPARE(boxes, QStringList{QStringLiteral("Sin conexion")});
        }
    }

    // Within each window no two buttons share a mnemonic, and the register's and the queue's
    // actions each have one.
    void mnemonics_do_not_clash() {
        selloria->_open_history();
        app::BatchWindow* batch = open_batch_window();
        for (QWidget* window :
             std::initializer_list<QWidget*>{root.get(), selloria->history_window, batch}) {
            std::map<QChar, QString> taken;
            const auto take = [&](const QString& text) {
                const QChar letter = mnemonic(text);
                if (letter.isNull())
                    return;
                QVERIFY2(taken.find(letter) == taken.end(),
                         qPrintable(text + " and " + taken[letter]));
                taken[letter] = text;
            };
            // The windows' own controls: the main window is the others' parent.
            for (QAbstractButton* button : window->findChildren<QAbstractButton*>()) {
                if (button->window() == window)
                    take(button->text());
            }
            for (QLabel* label : window->findChildren<QLabel*>()) {
                if (label->window() == window && label->buddy() != nullptr)
                    take(label->text());
            }
        }
        for (QAbstractButton* button : std::initializer_list<QAbstractButton*>{
                 selloria->btn_connect, selloria->btn_browse, selloria->show_pw,
                 selloria->btn_process, selloria->btn_open_print, selloria->btn_share,
                 selloria->btn_new, selloria->btn_history,
                 root->findChild<QPushButton*>(QStringLiteral("btn_batch")),
                 root->findChild<QPushButton*>(QStringLiteral("btn_seal"))}) {
            QVERIFY2(!mnemonic(button->text()).isNull(), qPrintable(button->objectName()));
        }
        // A mnemonic takes the user to its control.
        root->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(root.get()));
        selloria->btn_process->setFocus();
        QTest::keyClick(selloria->btn_process, Qt::Key_S, Qt::AltModifier);
        QTRY_COMPARE(file_dialogs, 1);  // "Seleccionar archivo" pressed
        QTest::keyClick(root->focusWidget(), Qt::Key_E, Qt::AltModifier);
        QCOMPARE(root->focusWidget(), selloria->company_var);
        for (QPushButton* button :
             {selloria->history_window->btn_open_print, selloria->history_window->btn_share,
              selloria->history_window->btn_copy, selloria->history_window->btn_revoke,
              selloria->history_window->btn_reshare, selloria->history_window->btn_verify,
              selloria->history_window->btn_delete, selloria->history_window->btn_export,
              batch->btn_add, batch->btn_list, batch->btn_remove, batch->btn_start,
              batch->btn_cancel, batch->btn_retry, batch->btn_export}) {
            QVERIFY2(!mnemonic(button->text()).isNull(), qPrintable(button->text()));
        }
    }

    // The queue: rows go with Supr or "Quitar"; "Emitir todos" only while one is left to issue;
    // closing with nothing issued asks nothing.
    void queue_rows_are_removed() {
        app::BatchWindow* batch = open_batch_window();
        QVERIFY(!batch->btn_start->isEnabled());
        batch->add_documents({QStringLiteral("/nowhere/Uno.docx"),
                              QStringLiteral("/nowhere/Dos.docx"),
                              QStringLiteral("/nowhere/Tres.docx")});
        QCOMPARE(batch->table->rowCount(), 3);
        QCOMPARE(batch->summary(), QStringLiteral("3 en cola"));
        batch->table->setFocus();
        batch->table->selectRow(1);
        QTest::keyClick(batch->table, Qt::Key_Delete);
        QCOMPARE(batch->table->rowCount(), 2);
        QCOMPARE(batch->table->item(0, 0)->text(), QStringLiteral("Uno.docx"));
        QCOMPARE(batch->table->item(1, 0)->text(), QStringLiteral("Tres.docx"));
        batch->table->selectAll();
        batch->btn_remove->click();
        QCOMPARE(batch->table->rowCount(), 0);
        QVERIFY(!batch->btn_start->isEnabled());
        QVERIFY(!batch->btn_remove->isEnabled());
        QVERIFY(batch->close());
        QVERIFY(boxes.isEmpty());
    }

    // The assistant for the Google client file opens on its main action.
    void credentials_assistant_focuses_its_main_action() {
        app::show_credentials_assistant(root.get(), {});
        auto* dialog = root->findChild<QDialog*>(QStringLiteral("credentials_assistant"));
        QVERIFY(dialog != nullptr);
        QVERIFY(QTest::qWaitForWindowActive(dialog));
        QCOMPARE(dialog->focusWidget()->objectName(), QStringLiteral("btn_choose_credentials"));
        dialog->reject();
    }

    // Without a display the program says so in Spanish and ends with 69, not the toolkit's
    // abort; an argument it does not know is named.
    void program_without_display_or_with_unknown_argument_data() {
        QTest::addColumn<QStringList>("command");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("message");
        const QStringList no_display{
            "env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", "-u", "QT_QPA_PLATFORM"};
        QTest::newRow("no display")
            << (no_display + QStringList{SELLORIA_PROGRAM}) << 69 << "no hay pantalla grafica";
        QTest::newRow("display unreachable")
            << QStringList{"env",
                           "-u",
                           "WAYLAND_DISPLAY",
                           "-u",
                           "QT_QPA_PLATFORM",
                           "DISPLAY=:4711",
                           SELLORIA_PROGRAM}
            << 69 << "no se pudo abrir la pantalla grafica (DISPLAY=:4711)";
        QTest::newRow("unknown option")
            << QStringList{SELLORIA_PROGRAM, "--bogus"} << 64 << "argumento no reconocido: --bogus";
        QTest::newRow("unknown word")
            << QStringList{SELLORIA_PROGRAM, "emitirr"} << 64 << "argumento no reconocido: emitirr";
    }

    void program_without_display_or_with_unknown_argument() {
        QFETCH(QStringList, command);
        QFETCH(int, status);
        QFETCH(QString, message);
        std::vector<std::string> arguments;
        for (const QString& argument : command)
            arguments.push_back(argument.toStdString());
        const test_support::CommandResult result = test_support::run_command(arguments);
        QCOMPARE(result.exit_code, status);
        QVERIFY2(QString::fromStdString(result.error).contains(message), result.error.c_str());
    }
};

QTEST_MAIN(WindowAccessTest)
#include "window_access_test.moc"
