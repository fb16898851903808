// The share dialog on the real main window: its texts, the exact URLs that reach the opener,
// the clipboard, and when it opens and closes.
#include <QApplication>
#include <QClipboard>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QUrlQuery>
#include <memory>
#include <vector>

#include "app/desktop_services.h"
#include "app/selloria_app.h"
#include "app/share_messages.h"
#include "config/config.h"
#include "test_support.h"

namespace {

// Checks how a Drive link is shared from the main window, by clicking real buttons and recording
// what would leave the program. Each test gets a fresh window and app object, opens the dialog
// through the share button and presses one of its buttons. The replaced desktop services append
// URLs and information boxes to two vectors, which the tests then compare with exact expected
// values. The encoding and message functions are also tested alone, without the dialog. Setup must
// supply a link first, because the dialog does not open without one.
const QString drive_link =
    QStringLiteral("https://drive.google.com/file/d/1AbC-x_y/view?usp=sharing");

// One recorded call of the information service. The parent is kept only to compare pointers, which
// shows that the box belongs to the share dialog and not to the main window.
struct InformationBox {
    QWidget* parent;
    QString title;
    QString text;
};

}  // namespace

// QtTest runs the private slots: initTestCase and cleanupTestCase once, init and cleanup around
// each test or data row. A slot ending in _data fills the table for the test of the same name, and
// QFETCH reads a column by its exact name and type.
class ShareDialogTest : public QObject {
    Q_OBJECT

    test_support::TemporaryDirectory base_dir;
    // Copy of the shared services taken before they are replaced, so that cleanupTestCase can put
    // them all back.
    app::DesktopServices original_services;
    // Declared before selloria, which holds a raw pointer to this window; members are destroyed in
    // reverse order, so the app object goes first here too.
    std::unique_ptr<QMainWindow> root;
    std::unique_ptr<app::SelloriaApp> selloria;
    std::vector<QByteArray> opened_urls;
    std::vector<InformationBox> information_boxes;

    // Looks the dialog up again on each call and gives null when there is none. A closed dialog
    // still waiting for deletion would also be found, so a test that opens a second one must first
    // let gone() run.
    QDialog* dialog() const { return root->findChild<QDialog*>(QStringLiteral("share_dialog")); }

    // Opens the dialog through the "Compartir" button with the given issuer entry.
    QDialog* open_dialog(const QString& company) {
        selloria->company_var->setText(company);
        selloria->btn_share->click();
        return dialog();
    }

    // Finds the button by object name, not by its visible text. It returns void because a failing
    // QVERIFY returns without a value, and that return ends this helper, not the calling test.
    void press(QDialog* shown, const char* button_name) {
        auto* button = shown->findChild<QPushButton*>(QLatin1String(button_name));
        QVERIFY(button != nullptr);
        QTest::mouseClick(button, Qt::LeftButton);
    }

    // A closed dialog is deleted once deferred deletions run.
    static bool gone(QPointer<QDialog>& shown) {
        // Naming the DeferredDelete type delivers pending deletions now, without going back to the
        // event loop; the null receiver covers all objects. The QPointer turns null by itself when
        // its dialog is destroyed.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return shown.isNull();
    }

  private slots:
    void initTestCase() {
        // Configuration comes from a temporary directory, and is loaded before init() builds the
        // first window.
        config::load(base_dir.path());
        original_services = app::desktop();
        // Keeps the encoded bytes instead of starting a browser or mail program. A decoded string
        // would hide differences in escaping, which is what share_urls compares.
        app::desktop().open_url = [this](const QUrl& url) {
            opened_urls.push_back(url.toEncoded());
        };
        app::desktop().information = [this](QWidget* parent, const QString& title,
                                            const QString& text) {
            information_boxes.push_back({parent, title, text});
        };
    }

    // The replacement functions capture this test object, so they must not stay in the shared
    // services after it is gone.
    void cleanupTestCase() { app::desktop() = original_services; }

    void init() {
        root = std::make_unique<QMainWindow>();
        // Size and position are fixed because dialog_layout_and_position computes the dialog's
        // place from them.
        root->resize(620, 650);
        root->move(100, 50);
        selloria = std::make_unique<app::SelloriaApp>(root.get());
        root->show();
        // Stands for a document that already has a link; no_link_opens_nothing takes it away
        // again.
        selloria->current_drive_link = drive_link;
        opened_urls.clear();
        information_boxes.clear();
    }

    void cleanup() {
        // The app object works on the window through a raw pointer, so it is released before the
        // window.
        selloria.reset();
        root.reset();
    }

    void percent_encoding_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QByteArray>("encoded");
        QTest::newRow("unreserved and slash stay") << "AZaz09_.-~/" << QByteArray("AZaz09_.-~/");
        // Each of these characters has a role in a URL or would break it, so all must be escaped.
        // A literal % becomes %25, otherwise it would read as the start of another escape.
        QTest::newRow("delimiters")
            << " \n,:?=&#+%" << QByteArray("%20%0A%2C%3A%3F%3D%26%23%2B%25");
        QTest::newRow("carriage return") << "\r" << QByteArray("%0D");
        // Letters beyond ASCII are escaped per UTF-8 byte, in upper-case hex: ñ is C3 B1 and gives
        // %C3%B1.
        QTest::newRow("accents") << "ñÁ" << QByteArray("%C3%B1%C3%81");
        QTest::newRow("four-byte character")
            << QString::fromUtf8("\xF0\x9F\x98\x80") << QByteArray("%F0%9F%98%80");
        // Colon, question mark and equals sign are escaped but slashes stay, so the link fits
        // inside one query parameter.
        QTest::newRow("drive link")
            << drive_link
            << QByteArray("https%3A//drive.google.com/file/d/1AbC-x_y/view%3Fusp%3Dsharing");
        QTest::newRow("empty") << "" << QByteArray();
    }

    void percent_encoding() {
        QFETCH(QString, text);
        QFETCH(QByteArray, encoded);
        QCOMPARE(app::percent_encode(text), encoded);
    }

    void company_text_data() {
        QTest::addColumn<QString>("entry");
        QTest::addColumn<QString>("company");
        QTest::newRow("empty") << ""
                               << "el emisor";
        // Trimming comes before the test for emptiness, so an entry of blanks and tabs gets the
        // same fallback as an empty one.
        QTest::newRow("spaces only") << " \t  "
                                     << "el emisor";
        QTest::newRow("trimmed") << "  ACME S.A.  "
                                 << "ACME S.A.";
    }

    void company_text() {
        QFETCH(QString, entry);
        QFETCH(QString, company);
        QCOMPARE(app::share_company(entry), company);
    }

    void messages_are_exact() {
        const QString company = QStringLiteral("ACME");
        QCOMPARE(app::whatsapp_message(drive_link, company),
                 QStringLiteral("Buenos dias,\n\nACME le ha compartido un documento protegido a "
                                "traves de Selloria.\n\nPara visualizarlo, acceda al siguiente "
                                "enlace e ingrese la contrasena que le fue proporcionada.\n\nSi "
                                "no posee la contrasena, solicitela a ACME.\n\n") +
                     drive_link);
        QCOMPARE(app::email_subject(company), QStringLiteral("Documento protegido - ACME"));
        QCOMPARE(app::email_body(drive_link, company),
                 QStringLiteral("Buenos dias,\n\nACME le ha compartido un documento protegido a "
                                "traves de Selloria.\n\nPara visualizarlo, acceda al siguiente "
                                "enlace e ingrese la contrasena que le fue proporcionada.\n\n"
                                "Enlace al documento:\n") +
                     drive_link +
                     QStringLiteral("\n\nSi no posee la contrasena, solicitela a ACME.\n\n"
                                    "Saludos cordiales."));
        // This text takes no link, unlike the other two messages: Telegram's URL carries the link
        // in a parameter of its own.
        QCOMPARE(
            app::telegram_text(company),
            QStringLiteral("Buenos dias, ACME le ha compartido un documento protegido a traves "
                           "de Selloria. Para abrirlo ingrese la contrasena proporcionada. Si "
                           "no la posee, solicitela a ACME."));
    }

    void dialog_layout_and_position() {
        QDialog* shown = open_dialog(QStringLiteral("ACME"));
        QVERIFY(shown != nullptr);
        QVERIFY(shown->isVisible());
        QCOMPARE(shown->windowTitle(), QStringLiteral("Compartir documento"));
        QCOMPARE(shown->size(), QSize(380, 420));
        // Equal minimum and maximum sizes mean that the user cannot resize the dialog.
        QCOMPARE(shown->minimumSize(), shown->maximumSize());
        // Centred on the main window: x is 100 + (620 - 380) / 2 = 220 and y is 50 + (650 - 420) /
        // 2 = 165.
        QCOMPARE(shown->pos(), QPoint(220, 165));
        QCOMPARE(shown->windowModality(), Qt::ApplicationModal);
        QCOMPARE(shown->parentWidget(), root.get());

        // The four share buttons from top to bottom, then "Cerrar" below the note.
        const char* names[] = {"share_whatsapp", "share_email", "share_telegram", "share_copy",
                               "share_close"};
        const QString texts[] = {"  WhatsApp", "  Email", "  Telegram", "  Copiar enlace",
                                 "Cerrar"};
        int previous_bottom = 0;
        for (int i = 0; i < 5; ++i) {
            auto* button = shown->findChild<QPushButton*>(QLatin1String(names[i]));
            QVERIFY2(button != nullptr, names[i]);
            QCOMPARE(button->text(), texts[i]);
            QVERIFY(button->isVisible());
            // Mapped to the dialog's coordinates, so tops can be compared even if buttons sit in
            // different containers. Each top must reach the previous bottom, which checks both
            // order and absence of overlap.
            const int top = button->mapTo(shown, QPoint(0, 0)).y();
            QVERIFY(top >= previous_bottom);
            previous_bottom = top + button->height();
        }
        auto* note = shown->findChild<QLabel*>(QStringLiteral("share_note"));
        QVERIFY(note != nullptr);
        QCOMPARE(note->text(), QStringLiteral("El destinatario necesitara la contrasena\n"
                                              "para poder abrir el documento."));
        // Only the dialog takes input while it is open.
        QCOMPARE(QApplication::activeModalWidget(), shown);
    }

    void no_link_opens_nothing_data() {
        QTest::addColumn<bool>("absent");
        QTest::newRow("absent") << true;
        QTest::newRow("empty") << false;
    }

    // The link is optional, so it can be missing or present but empty; both must leave the dialog
    // unopened.
    void no_link_opens_nothing() {
        QFETCH(bool, absent);
        if (absent)
            selloria->current_drive_link.reset();
        else
            selloria->current_drive_link = QString();
        QCOMPARE(open_dialog(QStringLiteral("ACME")), nullptr);
        QVERIFY(opened_urls.empty());
    }

    void share_urls_data() {
        QTest::addColumn<QString>("company");
        QTest::addColumn<QByteArray>("button");
        QTest::addColumn<QByteArray>("url");
        // The blanks around the name must vanish, and its ampersand must arrive as %26, since a
        // bare one would end the text parameter. Adjacent literals join, so an escape such as %AD
        // may be split over two source lines.
        QTest::newRow("whatsapp, accents and ampersand")
            << " José & Cía " << QByteArray("share_whatsapp")
            << QByteArray(
                   "https://web.whatsapp.com/"
                   "send?text=Buenos%20dias%2C%0A%0AJos%C3%A9%20%26%20C%C3%"
                   "ADa%20le%20ha%20compartido%20un%20documento%20protegido%20a%20traves%20de%"
                   "20Selloria.%0A%0APara%20visualizarlo%2C%20acceda%20al%20siguiente%20enlace%20e%"
                   "20ingrese%20la%20contrasena%20que%20le%20fue%20proporcionada.%0A%0ASi%20no%"
                   "20posee%20la%20contrasena%2C%20solicitela%20a%20Jos%C3%A9%20%26%20C%C3%ADa.%0A%"
                   "0Ahttps%3A//drive.google.com/file/d/1AbC-x_y/view%3Fusp%3Dsharing");
        // A blank name must give the fallback in the subject and in the body alike. The bare
        // ampersand before body separates the two mailto fields.
        QTest::newRow("email, empty name")
            << "   " << QByteArray("share_email")
            << QByteArray(
                   "mailto:?subject=Documento%20protegido%20-%20el%20emisor&body=Buenos%20dias%2C%"
                   "0A%0Ael%20emisor%20le%20ha%20compartido%20un%20documento%20protegido%20a%"
                   "20traves%20de%20Selloria.%0A%0APara%20visualizarlo%2C%20acceda%20al%"
                   "20siguiente%20enlace%20e%20ingrese%20la%20contrasena%20que%20le%20fue%"
                   "20proporcionada.%0A%0AEnlace%20al%20documento%3A%0Ahttps%3A//"
                   "drive.google.com/file/d/1AbC-x_y/view%3Fusp%3Dsharing%0A%0ASi%20no%20posee%"
                   "20la%20contrasena%2C%20solicitela%20a%20el%20emisor.%0A%0ASaludos%"
                   "20cordiales.");
        QTest::newRow("telegram, accents and ampersand")
            << "José & Cía" << QByteArray("share_telegram")
            << QByteArray(
                   "https://t.me/share/url?url=https%3A//drive.google.com/file/d/1AbC-x_y/"
                   "view%3Fusp%3Dsharing&text=Buenos%20dias%2C%20Jos%C3%A9%20%26%20C%C3%ADa%20le%"
                   "20ha%20compartido%20un%20documento%20protegido%20a%20traves%20de%20Selloria.%"
                   "20Para%20abrirlo%20ingrese%20la%20contrasena%20proporcionada.%20Si%20no%20la%"
                   "20posee%2C%20solicitela%20a%20Jos%C3%A9%20%26%20C%C3%ADa.");
    }

    // The opener receives the URL byte for byte as built, and the dialog closes.
    void share_urls() {
        QFETCH(QString, company);
        QFETCH(QByteArray, button);
        QFETCH(QByteArray, url);
        // A QPointer is needed because the dialog is destroyed during the test; a plain pointer
        // would dangle by the time of gone().
        QPointer<QDialog> shown = open_dialog(company);
        QVERIFY(shown);
        press(shown, button.constData());
        QCOMPARE(opened_urls.size(), size_t(1));
        QCOMPARE(opened_urls.front(), url);
        QVERIFY(!opened_urls.front().contains('\r'));
        QVERIFY(gone(shown));
        QVERIFY(information_boxes.empty());
    }

    // The company is read when the dialog opens: a later edit of the entry changes nothing in
    // that dialog, and the next opening takes the edited name.
    void company_taken_when_dialog_opens() {
        QPointer<QDialog> shown = open_dialog(QStringLiteral("Primera"));
        selloria->company_var->setText(QStringLiteral("Segunda"));
        press(shown, "share_telegram");
        // Telegram's message ends with the company name, so the tail of the URL shows which name
        // was used.
        QVERIFY(opened_urls.back().endsWith("solicitela%20a%20Primera."));
        // Also clears the way for the next opening, since dialog() searches by object name and
        // could return the closed dialog.
        QVERIFY(gone(shown));

        shown = open_dialog(QStringLiteral("Tercera"));
        press(shown, "share_email");
        // The closing ampersand marks the end of the subject, so a longer name would not match.
        QVERIFY(
            opened_urls.back().startsWith("mailto:?subject=Documento%20protegido%20-%20Tercera&"));
    }

    void telegram_holds_link_once() {
        QPointer<QDialog> shown = open_dialog(QStringLiteral("ACME"));
        press(shown, "share_telegram");
        const QByteArray url = opened_urls.back();
        QCOMPARE(url.count("drive.google.com"), 1);
        const QUrlQuery query(QUrl::fromEncoded(url, QUrl::StrictMode));
        // Full decoding must give back the original link, which proves that its own question mark
        // and equals sign did not split the query.
        QCOMPARE(query.queryItemValue(QStringLiteral("url"), QUrl::FullyDecoded), drive_link);
    }

    void copy_puts_link_on_clipboard() {
        QPointer<QDialog> shown = open_dialog(QStringLiteral("ACME"));
        // Other text is put there first, so a match after the press can only come from the button.
        QApplication::clipboard()->setText(QStringLiteral("anterior"));
        // The second press shows that the dialog stays usable after copying and that each press
        // gives exactly one box.
        for (int press_count = 1; press_count <= 2; ++press_count) {
            press(shown, "share_copy");
            QCOMPARE(QApplication::clipboard()->text(), drive_link);
            QCOMPARE(information_boxes.size(), size_t(press_count));
            const InformationBox& box = information_boxes.back();
            QCOMPARE(box.parent, shown.data());
            QCOMPARE(box.title, QStringLiteral("Enlace copiado"));
            QCOMPARE(box.text, QStringLiteral("El enlace fue copiado al portapapeles."));
            // Runs pending deletions before checking, so a dialog that was closed but not yet
            // deleted would be noticed.
            QVERIFY(!gone(shown));
            QVERIFY(shown->isVisible());
        }
        QVERIFY(opened_urls.empty());
    }

    void close_button_closes() {
        QPointer<QDialog> shown = open_dialog(QStringLiteral("ACME"));
        press(shown, "share_close");
        QVERIFY(gone(shown));
        QVERIFY(opened_urls.empty());
        // With no modal widget left, the main window takes input again.
        QCOMPARE(QApplication::activeModalWidget(), nullptr);
    }
};

// Creates the QApplication that widgets and clipboard need, then runs the slots. The moc include
// after it is required because the Q_OBJECT class is defined in a source file, not in a header.
QTEST_MAIN(ShareDialogTest)
#include "share_dialog_test.moc"
