// The real main window on the offscreen platform: its widgets by name, their texts, fonts,
// colours and geometry as drawn, the restored issuer name, the password toggle and the file
// chooser with an injected dialog.
#include <QAccessible>
#include <QCheckBox>
#include <QDialog>
#include <QDir>
#include <QFontInfo>
#include <QFontMetrics>
#include <QGroupBox>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <memory>
#include <vector>

#include "app/desktop_services.h"
#include "app/expiry_field.h"
#include "app/selloria_app.h"
#include "config/config.h"
#include "pdf_processor/office_converter.h"
#include "test_support.h"

namespace {

// Reads the palette rather than drawn pixels, so the answer is exact and blended glyph edges play
// no part.
QColor text_colour(const QWidget* widget) {
    return widget->palette().color(QPalette::WindowText);
}

// Whether the widget, as drawn, holds at least one pixel of exactly this colour.
bool draws_colour(QWidget* widget, const QColor& colour) {
    const QImage image = widget->grab().toImage();
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            if (image.pixelColor(x, y).rgb() == colour.rgb())
                return true;
        }
    }
    return false;
}

// Samples the pixel one step in from the top left corner. This gives the background only while no
// text, icon or child is drawn there, which holds for the padded widgets tested here.
QColor drawn_background(QWidget* widget) {
    return widget->grab().toImage().pixelColor(1, 1);
}

// The arguments of one request for a file dialog, in the order the injected function receives
// them. That function fills the struct by position, so the field order must match. The parent
// pointer is only compared and owns nothing.
struct FileDialogCall {
    QWidget* parent;
    QString title;
    QString folder;
    QString filters;
};

}  // namespace

// Qt Test runs the private slots in the order they are declared. initTestCase and cleanupTestCase
// run once around them all, while init and cleanup run around each test and again around each data
// row. Every row therefore starts with a new window, no settings file and an empty dialog record,
// and no test may rely on what an earlier one left in the window.
class MainWindowTest : public QObject {
    Q_OBJECT

    test_support::TemporaryDirectory base_dir;
    // Takes the place of HOME for the run, so the browse test can add and remove a Documents
    // folder without touching the real home directory.
    test_support::TemporaryDirectory home;
    QByteArray original_home;
    // A copy of the whole services object, taken before the file chooser is replaced and assigned
    // back at the end.
    app::DesktopServices original_services;
    // Declared before selloria because members are destroyed in reverse order. The app object is
    // built on this window's raw pointer, so it has to go first.
    std::unique_ptr<QMainWindow> root;
    std::unique_ptr<app::SelloriaApp> selloria;
    // One entry for each dialog request since init, oldest first.
    std::vector<FileDialogCall> dialog_calls;
    // What the injected dialog returns next. An empty string stands for a cancelled dialog, which
    // is the state init leaves.
    QString dialog_answer;

    // Builds a window and its app object and waits until the window is exposed, since the geometry
    // and drawing checks need a finished layout. QVERIFY returns only from this helper: on failure
    // the test is marked as failed, but a caller such as saved_issuer_name_is_restored still runs
    // its next line.
    void open_window() {
        root = std::make_unique<QMainWindow>();
        // An unusual position set before the app object is built.
        // window_is_fixed_and_keeps_its_position compares against it to show that building the app
        // does not move the window.
        root->move(37, 41);
        selloria = std::make_unique<app::SelloriaApp>(root.get());
        root->show();
        QVERIFY(QTest::qWaitForWindowExposed(root.get()));
    }

    // Finds a descendant of the window at any depth by object name and type. A missing name or a
    // wrong type gives null and a warning with the name, so when a caller that uses the result
    // directly crashes, the output still says which widget was wanted.
    template <typename T>
    T* child(const char* name) {
        T* found = root->findChild<T*>(QLatin1String(name));
        if (found == nullptr)
            qWarning("no widget named %s", name);
        return found;
    }

    // Gives the widget's rectangle in window coordinates, so that widgets with different parents
    // can be compared. QRect counts right() and bottom() as the last pixel inside: a width of 620
    // from 0 has right() 619. That is why the gap checks below add or subtract 1.
    QRect in_window(QWidget* widget) const {
        return QRect(widget->mapTo(root.get(), QPoint(0, 0)), widget->size());
    }

  private slots:
    void initTestCase() {
        config::load(base_dir.path());
        // The layout needs no office suite. Choosing a file warms one up, which would still be
        // starting on its own thread when this program exits (the program's run closes it
        // first; this test has no such run).
        pdf_processor::set_office_converter(nullptr);
        original_home = qgetenv("HOME");
        qputenv("HOME", QByteArray::fromStdString(home.path().string()));
        // The copy must be taken before the next statement. Taken later, it would hold the test's
        // own function and cleanupTestCase would restore nothing.
        original_services = app::desktop();
        // The function captures this test object, so it may stay installed only while the object
        // lives; cleanupTestCase takes it out. It never opens a dialog: it records the request and
        // returns dialog_answer at once.
        app::desktop().open_file_name = [this](QWidget* parent, const QString& title,
                                               const QString& folder, const QString& filters) {
            dialog_calls.push_back({parent, title, folder, filters});
            return dialog_answer;
        };
    }

    void cleanupTestCase() {
        app::desktop() = original_services;
        qputenv("HOME", original_home);
    }

    // Everything is reset before the window is built, because the saved issuer name is read during
    // construction. Removing a settings file that does not exist is not an error.
    void init() {
        std::filesystem::remove(config::SETTINGS_FILE);
        dialog_calls.clear();
        dialog_answer.clear();
        open_window();
    }

    // The app object goes before the window it was built on. Resetting an empty pointer does
    // nothing, so a test may call this itself to close the window early, and the later automatic
    // call does no harm.
    void cleanup() {
        selloria.reset();
        root.reset();
    }

    // Half of the space left over on each axis, rounded down. For 1920x1080 that is (1920 - 620) /
    // 2 = 650 and (1080 - 650) / 2 = 215. The odd sizes of the last row fix the rounding: 745 / 2
    // gives 372 and 117 / 2 gives 58.
    void centring_formula_data() {
        QTest::addColumn<QSize>("screen");
        QTest::addColumn<QPoint>("position");
        QTest::newRow("1920x1080") << QSize(1920, 1080) << QPoint(650, 215);
        QTest::newRow("1366x768") << QSize(1366, 768) << QPoint(373, 59);
        QTest::newRow("1365x767") << QSize(1365, 767) << QPoint(372, 58);
    }

    // The formula takes the screen size as an argument, so it is checked for several screens
    // without needing any of them.
    void centring_formula() {
        QFETCH(QSize, screen);
        QFETCH(QPoint, position);
        QCOMPARE(app::centred_position(screen, QSize(620, 650)), position);
    }

    void window_is_fixed_and_keeps_its_position() {
        QCOMPARE(root->windowTitle(),
                 QStringLiteral("Selloria DEMO - Documentos Verificables con QR"));
        // The size is fixed by making minimum and maximum equal, so all three are checked. The
        // size alone would not show that resizing is prevented.
        QCOMPARE(root->size(), QSize(620, 650));
        QCOMPARE(root->minimumSize(), QSize(620, 650));
        QCOMPARE(root->maximumSize(), QSize(620, 650));
        QCOMPARE(root->pos(), QPoint(37, 41));
        // The palette holds the colour that was set; the next check samples the main area as
        // drawn, where a child or a style could still cover it.
        QCOMPARE(root->palette().color(QPalette::Window), QColor("#f8fafc"));
        QCOMPARE(drawn_background(child<QWidget>("main_area")), QColor("#f8fafc"));

        // The state before any action: a drive object exists but has no service or folder, no file
        // is chosen, no run is active, and the progress window and its log do not exist yet.
        QVERIFY(selloria->drive != nullptr);
        QVERIFY(selloria->drive->service == nullptr);
        QVERIFY(!selloria->drive->folder_id);
        QVERIFY(!selloria->drive_connected());
        QVERIFY(!selloria->selected_file);
        QVERIFY(!selloria->current_drive_link);
        QVERIFY(!selloria->session->busy());
        QVERIFY(!selloria->printable_path);
        QVERIFY(!selloria->progress_modal);
        QVERIFY(!selloria->log_text);
        QVERIFY(!selloria->result_buttons_visible);
        // Building the window writes nothing.
        QVERIFY(!std::filesystem::exists(config::SETTINGS_FILE));
    }

    // One row for each named widget. The ampersands belong to the expected text, because text()
    // and title() return the mnemonic marker as it was set. "Contr&asena:" therefore answers to
    // Alt+A and is drawn without the sign.
    void widgets_texts_and_fonts_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("points");
        QTest::addColumn<bool>("bold");
        QTest::addColumn<QString>("colour");  // text colour of a label; empty for others
        // The widget's object name also serves as the row's name, so a failure names the widget
        // directly.
        auto row = [](const char* name, const char* text, int points, bool bold,
                      const char* colour) {
            QTest::newRow(name) << name << text << points << bold << colour;
        };
        row("title_label", "Selloria DEMO", 16, true, "#fbbf24");
        row("drive_status", "Drive: No conectado", 9, false, "#f87171");
        row("section_1", " 1. Datos del emisor ", 10, true, "#1e293b");
        row("company_label", "&Empresa:", 9, true, "#1e293b");
        row("company_var", "", 10, false, "");
        row("company_hint", "Nombre de la empresa o persona que emite los documentos", 8, false,
            "#94a3b8");
        row("section_2", " 2. Conexion a Google Drive ", 10, true, "#1e293b");
        row("btn_connect", "&Conectar con Google Drive", 10, false, "");
        row("drive_hint", "Se abre el navegador para autorizar (solo la primera vez)", 8, false,
            "#94a3b8");
        row("section_3", " 3. Documento Word ", 10, true, "#1e293b");
        row("file_label", "Ningun archivo seleccionado", 9, false, "#94a3b8");
        row("btn_browse", "&Seleccionar archivo", 9, false, "");
        row("section_4", " 4. Contrasena del documento ", 10, true, "#1e293b");
        row("password_label", "Contr&asena:", 9, true, "#1e293b");
        row("entry_password", "", 10, false, "");
        row("show_pw", "&Ver", 8, false, "");
        row("password2_label", "Con&firmar:", 9, true, "#1e293b");
        row("entry_password2", "", 10, false, "");
        row("btn_process", "&Procesar documento", 12, true, "");
        row("btn_open_print", "&Imprimir documento", 12, true, "");
        row("btn_share", "C&ompartir", 12, true, "");
        row("btn_new", "&Nuevo documento", 11, false, "");
    }

    // The text is read through whichever of the four classes the widget belongs to. The classes
    // exclude one another, so at most one cast succeeds, and a widget of another kind leaves the
    // text empty and fails wherever a text is expected.
    void widgets_texts_and_fonts() {
        QFETCH(QString, name);
        QFETCH(QString, text);
        QFETCH(int, points);
        QFETCH(bool, bold);
        QFETCH(QString, colour);
        // The temporary byte array lives until the end of this statement, which is long enough for
        // the lookup to use its data.
        QWidget* widget = child<QWidget>(name.toLatin1().constData());
        QVERIFY(widget != nullptr);

        QString shown;
        if (auto* label = qobject_cast<QLabel*>(widget))
            shown = label->text();
        if (auto* button = qobject_cast<QAbstractButton*>(widget))
            shown = button->text();
        if (auto* entry = qobject_cast<QLineEdit*>(widget))
            shown = entry->text();
        if (auto* group = qobject_cast<QGroupBox*>(widget))
            shown = group->title();
        QCOMPARE(shown, text);

        // font() reports the family that was asked for, even where it is not installed. The
        // QFontInfo check further down looks at the family really matched.
        QCOMPARE(widget->font().family(), QStringLiteral("Segoe UI"));
        QCOMPARE(widget->font().pointSize(), points);
        QCOMPARE(widget->font().bold(), bold);
        // Without the Windows font the stand-in draws the text.
        const QString drawn_family = QFontInfo(widget->font()).family();
        QVERIFY2(drawn_family == "Segoe UI" || drawn_family == "DejaVu Sans",
                 qPrintable(drawn_family));
        if (!colour.isEmpty())
            QCOMPARE(text_colour(widget), QColor(colour));
    }

    void header_bar_geometry_and_colours() {
        QWidget* header = child<QWidget>("header_bar");
        QCOMPARE(in_window(header), QRect(0, 0, 620, 56));
        QCOMPARE(drawn_background(header), QColor("#0f172a"));

        auto* title = child<QLabel>("title_label");
        auto* status = child<QLabel>("drive_status");
        QCOMPARE(in_window(title).left(), 20);
        // right() is the last pixel inside, so adding 1 gives the edge. 600 of 620 leaves 20
        // pixels on the right, the same margin as the title has on the left.
        QCOMPARE(in_window(status).right() + 1, 600);
        QVERIFY(draws_colour(title, QColor("#fbbf24")));
        QVERIFY(draws_colour(status, QColor("#f87171")));
        QCOMPARE(drawn_background(title), QColor("#0f172a"));
        QCOMPARE(drawn_background(status), QColor("#0f172a"));
        // The bar keeps its height whatever the labels need.
        QCOMPARE(header->minimumHeight(), 56);
        QCOMPARE(header->maximumHeight(), 56);
    }

    void main_area_stacks_sections_with_their_pads() {
        const QRect section_1 = in_window(child<QWidget>("section_1"));
        const QRect section_2 = in_window(child<QWidget>("section_2"));
        const QRect section_3 = in_window(child<QWidget>("section_3"));
        const QRect section_4 = in_window(child<QWidget>("section_4"));
        const QRect process = in_window(selloria->btn_process);
        const QRect result = in_window(selloria->result_row);

        // The first section starts 15 pixels below the 56 pixel header, at 71.
        QCOMPARE(section_1.top(), 56 + 15);
        for (const QRect& full_width :
             {section_1, section_2, section_3, section_4, process, result}) {
            QCOMPARE(full_width.left(), 20);
            // The window's 620 pixels less 20 on each side.
            QCOMPARE(full_width.width(), 580);
        }
        // The free pixels between two widgets are top - bottom - 1. If one ends at row 200 and the
        // next starts at row 211, rows 201 to 210 lie between them, which makes 10.
        QCOMPARE(section_2.top() - section_1.bottom() - 1, 10);
        QCOMPARE(section_3.top() - section_2.bottom() - 1, 10);
        QCOMPARE(section_4.top() - section_3.bottom() - 1, 10);
        // The usual gap of 10 plus 5 more that set the process button apart. The same sum applies
        // between that button and the result row.
        QCOMPARE(process.top() - section_4.bottom() - 1, 10 + 5);
        QCOMPARE(result.top() - process.bottom() - 1, 10 + 5);
        // Nothing in the result row before the first run.
        QCOMPARE(result.height(), 0);
        for (QPushButton* button :
             {selloria->btn_open_print, selloria->btn_share, selloria->btn_new}) {
            QCOMPARE(button->parentWidget(), selloria->result_row);
            // isHidden() asks about the button itself. isVisible() would also be false because of
            // a hidden parent and would prove less.
            QVERIFY(button->isHidden());
        }
    }

    // Checks margins and gaps inside the sections by comparing edges, so no text height or font
    // width is written down as a number and the test holds with either font.
    void rows_inside_sections() {
        // Section contents start 12 pixels inside each frame's sides.
        auto* section_1 = child<QGroupBox>("section_1");
        const QRect inside = section_1->contentsRect();
        // geometry() is relative to the parent and contentsRect() to the section itself, so the
        // two can be compared only while the row is a direct child of the section.
        const QRect company_row = child<QWidget>("company_row")->geometry();
        QCOMPARE(company_row.left() - inside.left(), 12);
        QCOMPARE(inside.right() - company_row.right(), 12);
        QCOMPARE(company_row.top() - inside.top(), 8);

        // The field labels are twelve characters wide and the entries take the rest.
        const int label_width =
            12 * QFontMetrics(child<QLabel>("company_label")->font()).horizontalAdvance('0');
        // One measured width serves all three labels because they share the same 9 point bold
        // font. With a digit 7 pixels wide each label would be 84 pixels.
        for (const char* name : {"company_label", "password_label", "password2_label"})
            QCOMPARE(child<QLabel>(name)->width(), label_width);
        const QRect company = in_window(selloria->company_var);
        QCOMPARE(company.left(), in_window(child<QLabel>("company_label")).right() + 1);
        // "Sello digital" stands 6 pixels after the company entry, at the row's end.
        const QRect seal = in_window(child<QPushButton>("btn_seal"));
        // The 1 makes up for right() being the last pixel inside: an entry ending at 500 and a
        // button starting at 507 leave pixels 501 to 506 free, which is 6.
        QCOMPARE(seal.left() - company.right(), 1 + 6);
        QCOMPARE(seal.right(), in_window(child<QWidget>("company_row")).right());
        // The expiry date stands 6 pixels after the confirmation, at the row's end.
        QCOMPARE(
            in_window(selloria->expiry_field).left() - in_window(selloria->entry_password2).right(),
            1 + 6);
        QCOMPARE(in_window(selloria->expiry_field).right(),
                 in_window(child<QWidget>("password2_row")).right());
        // No expiry unless asked for; ticked, the date field opens with a date to edit.
        QCOMPARE(selloria->expiry_field->expires_on(), std::string());
        QVERIFY(!selloria->expiry_field->date->isEnabled());
        selloria->expiry_field->enabled->click();
        QVERIFY(selloria->expiry_field->date->isEnabled());
        // The result is the date shown in the field, in ISO form such as 2030-01-31. Comparing
        // with the field itself keeps the test independent of the day it runs.
        QCOMPARE(selloria->expiry_field->expires_on(),
                 selloria->expiry_field->date->date().toString(Qt::ISODate).toStdString());
        // Unticking must bring back the empty result even though the date field has already been
        // given a date.
        selloria->expiry_field->enabled->click();
        QCOMPARE(selloria->expiry_field->expires_on(), std::string());
        // "Ver" stands 6 pixels after the password entry, at the row's end.
        QCOMPARE(in_window(selloria->show_pw).left() - in_window(selloria->entry_password).right(),
                 1 + 6);
        QCOMPARE(in_window(selloria->show_pw).right(),
                 in_window(child<QWidget>("password_row")).right());

        // Hints under their rows, and the rows of section 4 with their gaps.
        QCOMPARE(in_window(child<QLabel>("company_hint")).top() - company.bottom() - 1, 2);
        QCOMPARE(in_window(child<QLabel>("drive_hint")).top() -
                     in_window(selloria->btn_connect).bottom() - 1,
                 4);
        QCOMPARE(in_window(child<QWidget>("password2_row")).top() -
                     in_window(child<QWidget>("password_row")).bottom() - 1,
                 6);

        // Connect button on the left, browse button on the right, file label between.
        QCOMPARE(in_window(selloria->btn_connect).left(),
                 in_window(child<QWidget>("drive_hint")).left());
        QCOMPARE(in_window(selloria->btn_browse).right(),
                 in_window(child<QWidget>("file_row")).right());
        // No gap here: the label fills all the space up to the button. Its rectangle thus says
        // nothing about where the text stands, so the alignment is checked separately, with the
        // vertical flags masked out.
        QCOMPARE(in_window(selloria->file_label).right() + 1,
                 in_window(selloria->btn_browse).left());
        QCOMPARE(selloria->file_label->alignment() & Qt::AlignHorizontal_Mask, Qt::AlignLeft);
    }

    void entries_have_border_and_pad() {
        // One pixel of border and 3 pixels above and below the text.
        for (QLineEdit* entry :
             {selloria->company_var, selloria->entry_password, selloria->entry_password2}) {
            const int text_height = QFontMetrics(entry->font()).height();
            // With text 16 pixels high this gives 16 + 6 + 2 = 24. Taking the height from the font
            // keeps the check valid for both fonts.
            QCOMPARE(entry->height(), text_height + 2 * 3 + 2 * 1);
        }
    }

    // The pad is the space on each side of the text, horizontal first. For browse and new document
    // the active colour equals the background, so those rows check that pressing and hovering
    // change nothing.
    void buttons_are_flat_with_active_colours_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QColor>("background");
        QTest::addColumn<QColor>("text");
        QTest::addColumn<QColor>("active");
        QTest::addColumn<QSize>("pad");
        QTest::newRow("connect") << "btn_connect" << QColor("#3b82f6") << QColor("white")
                                 << QColor("#2563eb") << QSize(16, 6);
        QTest::newRow("browse") << "btn_browse" << QColor("#e2e8f0") << QColor("#1e293b")
                                << QColor("#e2e8f0") << QSize(12, 4);
        QTest::newRow("process") << "btn_process" << QColor("#3b82f6") << QColor("white")
                                 << QColor("#2563eb") << QSize(20, 10);
        QTest::newRow("print") << "btn_open_print" << QColor("#059669") << QColor("white")
                               << QColor("#047857") << QSize(20, 10);
        QTest::newRow("share") << "btn_share" << QColor("#3b82f6") << QColor("white")
                               << QColor("#2563eb") << QSize(20, 10);
        QTest::newRow("new document") << "btn_new" << QColor("#e2e8f0") << QColor("#1e293b")
                                      << QColor("#e2e8f0") << QSize(16, 10);
    }

    void buttons_are_flat_with_active_colours() {
        QFETCH(QString, name);
        QFETCH(QColor, background);
        QFETCH(QColor, text);
        QFETCH(QColor, active);
        QFETCH(QSize, pad);
        auto* button = child<QPushButton>(name.toLatin1().constData());
        QVERIFY(button != nullptr);
        button->show();  // the result buttons are drawn only when shown
        QCOMPARE(button->cursor().shape(), Qt::PointingHandCursor);

        QCOMPARE(drawn_background(button), background);
        QVERIFY(draws_colour(button, text));
        // Flat: no border, the background reaches the very edge.
        const QImage image = button->grab().toImage();
        // Two opposite corners are enough to rule out a frame or rounded corners, since either
        // would change the corner pixels.
        QCOMPARE(image.pixelColor(0, 0), background);
        QCOMPARE(image.pixelColor(image.width() - 1, image.height() - 1), background);
        // The inner pad around the text.
        const QFontMetrics metrics(button->font());
        // The pad counts twice, once for each side: 20x10 adds 40 to the width and 20 to the
        // height. TextShowMnemonic leaves the ampersand out of the measured text, as drawing does;
        // without it the expected width would be too large.
        QCOMPARE(button->sizeHint(), metrics.size(Qt::TextShowMnemonic, button->text()) +
                                         QSize(2 * pad.width(), 2 * pad.height()));

        // setDown() gives the pressed look without emitting clicked(), so no button starts its
        // real work during the test.
        button->setDown(true);
        QCOMPARE(drawn_background(button), active);
        QVERIFY(draws_colour(button, text));
        button->setDown(false);
        QTest::mouseMove(button, button->rect().center());
        // The hover colour depends on events handled by the event loop, so the check is repeated
        // until it holds or times out. Moving to (1, 1), inside the header bar, then takes the
        // pointer off the button.
        QTRY_COMPARE(drawn_background(button), active);
        QTest::mouseMove(root.get(), QPoint(1, 1));
        QTRY_COMPARE(drawn_background(button), background);
    }

    void passwords_show_as_stars() {
        selloria->entry_password->setText("abc");
        selloria->show_pw->setChecked(false);
        QCOMPARE(selloria->entry_password->echoMode(), QLineEdit::Password);
        QCOMPARE(selloria->entry_password2->echoMode(), QLineEdit::Password);
        QCOMPARE(selloria->entry_password->displayText(), QStringLiteral("***"));

        // The masked entry draws exactly what a plain entry showing "***" draws.
        QLineEdit plain(selloria->entry_password->parentWidget());
        plain.setFont(selloria->entry_password->font());
        plain.setGeometry(selloria->entry_password->geometry());
        plain.setText("***");
        plain.show();
        selloria->company_var->setFocus();  // neither draws a text cursor
        // Each widget is rendered by itself, so it does not matter that the plain entry lies on
        // top of the masked one. Equal images show that the mask character is a star in the same
        // font and position.
        QCOMPARE(selloria->entry_password->grab().toImage(), plain.grab().toImage());
    }

    // The second entry starts empty and is filled while the passwords are visible, so the second
    // click must also mask text that was typed in plain view. The final checks show that toggling
    // changes only the display and never the stored text.
    void ver_toggles_both_entries() {
        selloria->entry_password->setText("uno");
        selloria->entry_password2->clear();
        QVERIFY(!selloria->show_pw->isChecked());

        QTest::mouseClick(selloria->show_pw, Qt::LeftButton, {},
                          selloria->show_pw->rect().center());
        QVERIFY(selloria->show_pw->isChecked());
        QCOMPARE(selloria->entry_password->echoMode(), QLineEdit::Normal);
        QCOMPARE(selloria->entry_password2->echoMode(), QLineEdit::Normal);

        selloria->entry_password2->setText("dos");
        QTest::mouseClick(selloria->show_pw, Qt::LeftButton, {},
                          selloria->show_pw->rect().center());
        QCOMPARE(selloria->entry_password->echoMode(), QLineEdit::Password);
        QCOMPARE(selloria->entry_password2->echoMode(), QLineEdit::Password);
        QCOMPARE(selloria->entry_password2->displayText(), QStringLiteral("***"));
        QCOMPARE(selloria->password_var(), QStringLiteral("uno"));
        QCOMPARE(selloria->password2_var(), QStringLiteral("dos"));
    }

    // The masking follows the box's state however it changes: a screen reader's toggle action,
    // the box's mnemonic, a change made by the program. Box and entries never disagree.
    void masking_follows_the_box_state() {
        selloria->entry_password->setText("uno");
        QAccessibleInterface* box = QAccessible::queryAccessibleInterface(selloria->show_pw);
        // The order matters: a null interface stops the condition before actionInterface() is
        // called on it.
        QVERIFY(box != nullptr && box->actionInterface() != nullptr);
        const QString toggle = QAccessibleActionInterface::toggleAction();
        QVERIFY(box->actionInterface()->actionNames().contains(toggle));
        const auto shown = [this] {
            return selloria->entry_password->echoMode() == QLineEdit::Normal &&
                   selloria->entry_password2->echoMode() == QLineEdit::Normal;
        };
        const auto hidden = [this] {
            return selloria->entry_password->echoMode() == QLineEdit::Password &&
                   selloria->entry_password2->echoMode() == QLineEdit::Password;
        };
        // A second round starts from a box that has already been switched on and off, so masking
        // that worked only once would fail here. Each round ends with the box clear.
        for (int round = 0; round < 2; ++round) {
            box->actionInterface()->doAction(toggle);
            QVERIFY(selloria->show_pw->isChecked());
            QVERIFY(shown());
            box->actionInterface()->doAction(toggle);
            QVERIFY(!selloria->show_pw->isChecked());
            QVERIFY(hidden());
        }
        root->activateWindow();
        // Shortcuts reach only the active window, so the key press below would be lost if it came
        // before the activation.
        QVERIFY(QTest::qWaitForWindowActive(root.get()));
        selloria->entry_password->setFocus();
        QTest::keyClick(selloria->entry_password, Qt::Key_V, Qt::AltModifier);
        // A mnemonic triggers an animated click, which takes effect a moment after the key press,
        // hence the repeated check.
        QTRY_VERIFY(selloria->show_pw->isChecked());
        QVERIFY(shown());
        // setChecked() emits toggled() but not clicked(), so masking tied to clicks alone would
        // leave the entries readable here.
        selloria->show_pw->setChecked(false);
        QVERIFY(hidden());
    }

    // On a small screen (1366x768 at a 1.5 scale leaves the window 450 pixels high) the result
    // button that takes the focus after a run is scrolled into sight.
    void focused_result_is_scrolled_into_view() {
        // Replaces the fixed 620x650 size, making the window too short for all its content, so
        // there is something to scroll.
        root->setFixedSize(620, 450);
        // Delivers the pending layout events now, for every widget. Otherwise the scroll area
        // could still have the range that belonged to the taller window.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        auto* scroll = root->findChild<QScrollArea*>(QStringLiteral("main_scroll"));
        QVERIFY(scroll != nullptr);
        // Scrolling to the top and focusing the first entry put the result buttons away from the
        // view, so the test passes only if the success step itself moves both the focus and the
        // view.
        scroll->verticalScrollBar()->setValue(0);
        selloria->company_var->setFocus();

        selloria->_on_success();
        QCOMPARE(root->focusWidget(), selloria->btn_open_print);
        // The button's rectangle in viewport coordinates. contains() then demands that the whole
        // button is in sight, not just a part of it.
        const QRect shown(selloria->btn_open_print->mapTo(scroll->viewport(), QPoint(0, 0)),
                          selloria->btn_open_print->size());
        QVERIFY2(scroll->viewport()->rect().contains(shown),
                 qPrintable(QStringLiteral("%1,%2 in %3 high")
                                .arg(shown.top())
                                .arg(shown.bottom())
                                .arg(scroll->viewport()->height())));
    }

    // Only a JSON object with a company member gives a name. A missing file, a missing member,
    // broken JSON and a valid array all leave the entry empty, and the window still opens. The
    // accented name covers reading the file as UTF-8.
    void saved_issuer_name_is_restored_data() {
        QTest::addColumn<QByteArray>("file");  // empty: no settings file
        QTest::addColumn<QString>("company");
        QTest::newRow("no file") << QByteArray() << "";
        QTest::newRow("empty name") << QByteArray("{\n  \"company\": \"\"\n}") << "";
        QTest::newRow("no member") << QByteArray("{\n  \"other\": 1\n}") << "";
        QTest::newRow("saved name") << QByteArray("{\n  \"company\": \"Compañía Ñandú\"\n}")
                                    << QString::fromUtf8("Compañía Ñandú");
        QTest::newRow("not json") << QByteArray("{ company") << "";
        QTest::newRow("not an object") << QByteArray("[\"ACME\"]") << "";
    }

    void saved_issuer_name_is_restored() {
        QFETCH(QByteArray, file);
        QFETCH(QString, company);
        // init has already opened a window without a settings file. The name is read only while a
        // window is being built, so that window is closed, the file written and a new one opened.
        cleanup();
        if (!file.isEmpty()) {
            // The settings folder may not exist yet, and the file cannot be written without it.
            std::filesystem::create_directories(config::SETTINGS_FILE.parent_path());
            test_support::write_file(config::SETTINGS_FILE, file.toStdString());
        }
        open_window();
        QCOMPARE(selloria->company_var->text(), company);
        std::filesystem::remove(config::SETTINGS_FILE);
    }

    // The dialog starts in Documents when that folder exists and in the home folder otherwise. The
    // empty dialog_answer makes both calls count as cancelled, so only the requests matter. The
    // first goes through the button, which also proves that the button is connected.
    void browse_opens_documents_or_home() {
        const QString home_path = QString::fromStdString(home.path().string());
        selloria->btn_browse->click();
        QCOMPARE(dialog_calls.size(), size_t(1));
        QCOMPARE(dialog_calls[0].parent, root.get());
        QCOMPARE(dialog_calls[0].title, QStringLiteral("Seleccionar documento Word"));
        QCOMPARE(dialog_calls[0].folder, home_path);
        QCOMPARE(dialog_calls[0].filters,
                 QStringLiteral("Documentos Word (*.docx);;Documentos Word 97-2003 (*.doc);;"
                                "Todos los archivos (*.*)"));

        std::filesystem::create_directory(home.path() / "Documents");
        selloria->_browse_file();
        // Removed before the comparisons, because a failing QCOMPARE leaves the test at once and
        // the folder would stay for the tests that follow.
        std::filesystem::remove(home.path() / "Documents");
        QCOMPARE(dialog_calls.size(), size_t(2));
        // cleanPath() evens out separators, so only the folder itself is compared.
        QCOMPARE(QDir::cleanPath(dialog_calls[1].folder), home_path + "/Documents");
    }

    void browse_choice_and_cancel() {
        // The test never creates this file; choosing only stores the path and shows its last part.
        // The space and the extra dot check that the name is not cut at either of them.
        const QString chosen = QStringLiteral("/srv/docs/Informe final.v2.docx");
        dialog_answer = chosen;
        selloria->_browse_file();  // no progress window: the log line goes nowhere
        // QCOMPARE needs the same type on both sides, so the expected path is wrapped in an
        // optional.
        QCOMPARE(selloria->selected_file, std::optional<QString>(chosen));
        QCOMPARE(selloria->file_label->text(), QStringLiteral("Informe final.v2.docx"));
        QCOMPARE(text_colour(selloria->file_label), QColor("#1e293b"));

        // Cancelling after a choice keeps the choice.
        dialog_answer.clear();
        selloria->_browse_file();
        QCOMPARE(selloria->selected_file, std::optional<QString>(chosen));
        QCOMPARE(selloria->file_label->text(), QStringLiteral("Informe final.v2.docx"));
        QCOMPARE(text_colour(selloria->file_label), QColor("#1e293b"));

        // With a progress window open the choice is logged.
        selloria->_open_progress_modal();
        dialog_answer = QStringLiteral("/srv/docs/carta.doc");
        selloria->_browse_file();
        // The whole log is compared, so this also shows that the earlier choice, made with no
        // progress window, was not kept and added later.
        QCOMPARE(selloria->log_text->toPlainText(),
                 QStringLiteral("  Archivo seleccionado: carta.doc\n"));
    }

    // Unlike the cancel after a choice, here there is nothing to keep: the placeholder text and
    // its grey colour must stay.
    void cancel_without_choice_changes_nothing() {
        selloria->_browse_file();
        QVERIFY(!selloria->selected_file);
        QCOMPARE(selloria->file_label->text(), QStringLiteral("Ningun archivo seleccionado"));
        QCOMPARE(text_colour(selloria->file_label), QColor("#94a3b8"));
    }
};

// Supplies main() with the application object that widgets need. The class is declared in a source
// file, so the moc output has to be included after it for its slots to be found and linked.
QTEST_MAIN(MainWindowTest)
#include "main_window_test.moc"
