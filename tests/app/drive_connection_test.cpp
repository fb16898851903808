// The connect control of section 2 on the real main window, against the fake Google server:
// its two states, and the three kinds of message box with the error's whole text.
#include <QDialog>
#include <QGroupBox>
#include <QLabel>
#include <QMainWindow>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/desktop_services.h"
#include "app/selloria_app.h"
#include "config/config.h"
#include "drive_service/drive_service.h"
#include "fake_google_server.h"
#include "test_support.h"

namespace {

struct ShownBox {
    QWidget* parent;
    QString title;
    QString text;
};

using Fault = std::function<void(fake_google::FakeGoogleServer&)>;

}  // namespace

class DriveConnectionTest : public QObject {
    Q_OBJECT

    test_support::TemporaryDirectory base_dir;
    app::DesktopServices original_services;
    std::unique_ptr<fake_google::FakeGoogleServer> google;
    std::unique_ptr<QMainWindow> root;
    std::unique_ptr<app::SelloriaApp> selloria;
    std::vector<ShownBox> boxes;
    std::vector<std::string> opened_urls;

    void write_credentials() {
        test_support::write_file(config::CREDENTIALS_FILE, google->credentials_json());
    }

    void write_valid_token_file() {
        test_support::write_file(
            config::TOKEN_FILE,
            google->token_file_json(google->issue_access_token(), google->issue_refresh_token(),
                                    std::chrono::system_clock::now() + std::chrono::hours(1)));
    }

    // The user presses the connect button.
    void press_connect() {
        QTest::mouseClick(selloria->btn_connect, Qt::LeftButton);
        // Connecting runs on a worker: wait for it (and its settling) to end.
        QTRY_VERIFY_WITH_TIMEOUT(!selloria->session->busy(), 30000);
        QCoreApplication::processEvents();
    }

    QLabel* badge() const { return root->findChild<QLabel*>(QStringLiteral("drive_badge")); }

    // Everything the Not connected state shows.
    void verify_not_connected() {
        QVERIFY(!selloria->drive_connected());
        QCOMPARE(selloria->drive_status->text(), QStringLiteral("Drive: No conectado"));
        QCOMPARE(selloria->drive_status->palette().color(QPalette::WindowText), QColor("#f87171"));
        QVERIFY(selloria->btn_connect->isVisible());
        QVERIFY(badge() == nullptr);
    }

    // A DriveService of its own meets the same fault; its error text is what the box must show.
    std::string error_text_for(const Fault& fault) {
        fault(*google);
        drive_service::DriveService other(google->base_url());
        other.set_browser_opener(google->browser_opener());
        try {
            other.authenticate();
        } catch (const std::exception& error) {
            return error.what();
        }
        return {};
    }

  private slots:
    void initTestCase() {
        config::load(base_dir.path());
        original_services = app::desktop();
        app::desktop().error = [this](QWidget* parent, const QString& title, const QString& text) {
            boxes.push_back({parent, title, text});
        };
    }

    void cleanupTestCase() { app::desktop() = original_services; }

    void init() {
        std::filesystem::remove_all(config::CREDENTIALS_FILE.parent_path());
        std::filesystem::create_directories(config::CREDENTIALS_FILE.parent_path());
        google = std::make_unique<fake_google::FakeGoogleServer>();
        root = std::make_unique<QMainWindow>();
        root->move(100, 50);
        selloria = std::make_unique<app::SelloriaApp>(root.get(), google->base_url());
        selloria->drive->set_browser_opener([this](const std::string& url) {
            opened_urls.push_back(url);
            google->visit(url);
        });
        selloria->drive->set_authorization_timeout(std::chrono::seconds(20));
        root->show();
        QVERIFY(QTest::qWaitForWindowExposed(root.get()));
        boxes.clear();
        opened_urls.clear();
    }

    void cleanup() {
        selloria.reset();
        root.reset();
        google.reset();
    }

    void missing_credentials_then_connect_through_the_browser() {
        // The client file assistant (credentials_assistant_test) stands in for an error box;
        // here the user cancels it.
        press_connect();
        QVERIFY(boxes.empty());
        auto* assistant = root->findChild<QDialog*>(QStringLiteral("credentials_assistant"));
        QVERIFY(assistant != nullptr);
        QTRY_VERIFY(assistant->isVisible());
        assistant->reject();
        QVERIFY(opened_urls.empty());
        verify_not_connected();

        // With the file in place the next press proceeds.
        write_credentials();
        press_connect();
        QVERIFY(boxes.empty());
        QCOMPARE(opened_urls.size(), size_t(1));
        QVERIFY(selloria->drive_connected());
        QVERIFY(selloria->drive->folder_id.has_value());
    }

    void connected_state() {
        write_credentials();
        write_valid_token_file();
        QGroupBox* section = root->findChild<QGroupBox*>(QStringLiteral("section_2"));
        QLabel* hint = section->findChild<QLabel*>(QStringLiteral("drive_hint"));
        const QColor header_background = selloria->drive_status->palette().color(QPalette::Window);
        const QFont status_font = selloria->drive_status->font();
        const int top = selloria->btn_connect->y();

        press_connect();
        QVERIFY(boxes.empty());
        QVERIFY(opened_urls.empty());  // a usable token file needs no browser
        QVERIFY(selloria->drive_connected());
        QCOMPARE(selloria->drive_status->text(), QStringLiteral("Drive: Conectado"));
        QCOMPARE(selloria->drive_status->palette().color(QPalette::WindowText), QColor("#4ade80"));
        QCOMPARE(selloria->drive_status->palette().color(QPalette::Window), header_background);
        QCOMPARE(selloria->drive_status->font(), status_font);

        // The button leaves the layout but stays; the badge stands below the hint.
        QVERIFY(selloria->btn_connect->isHidden());
        QCOMPARE(selloria->btn_connect->parentWidget(), section);
        QLabel* shown = badge();
        QVERIFY(shown != nullptr);
        QCOMPARE(shown->parentWidget(), section);
        QCOMPARE(shown->text(), QStringLiteral("  Conectado  "));
        QCOMPARE(shown->font().family(), QStringLiteral("Segoe UI"));
        QCOMPARE(shown->font().pointSize(), 10);
        QVERIFY(shown->font().bold());
        QCOMPARE(shown->palette().color(QPalette::WindowText), QColor("white"));
        QTRY_VERIFY(shown->isVisible());
        QCOMPARE(hint->y(), top + 4);  // the hint moved up to the top, its pad above it
        QCOMPARE(shown->y(), hint->geometry().bottom() + 1);
        QCOMPARE(shown->x(), hint->x());
        QCOMPARE(shown->size(), shown->sizeHint());  // not stretched
        QCOMPARE(shown->sizeHint(),
                 QFontMetrics(shown->font()).size(0, shown->text()) + QSize(2 * 16, 2 * 6));
        const QImage image = shown->grab().toImage();
        QCOMPARE(image.pixelColor(0, 0), QColor("#059669"));
        QCOMPARE(image.pixelColor(image.width() - 1, image.height() - 1), QColor("#059669"));

        // Section 2 offers no control any more.
        for (QPushButton* button : section->findChildren<QPushButton*>())
            QVERIFY(!button->isVisible());
    }

    void failed_connection_data() {
        QTest::addColumn<Fault>("fault");
        QTest::addColumn<bool>("with_token");
        QTest::addColumn<QString>("begins");
        QTest::newRow("refused in the browser")
            << Fault([](auto& g) { g.set_consent(false); }) << false
            << "No se pudo completar la autorizacion.\n";
        QTest::newRow("folder lookup 403")
            << Fault([](auto& g) { g.fail_next("/drive/v3/files", 403, 2); }) << true << "";
        QTest::newRow("folder lookup 500")
            << Fault([](auto& g) { g.fail_next("/drive/v3/files", 500, 2); }) << true << "";
        QTest::newRow("folder lookup dropped")
            << Fault([](auto& g) { g.drop_next("/drive/v3/files", 10); }) << true << "";
        QTest::newRow("unusable credentials file")
            << Fault([](auto&) { test_support::write_file(config::CREDENTIALS_FILE, "{"); })
            << false << "";
    }

    void failed_connection() {
        QFETCH(Fault, fault);
        QFETCH(bool, with_token);
        QFETCH(QString, begins);
        write_credentials();
        if (with_token)
            write_valid_token_file();
        const std::string expected = error_text_for(fault);
        QVERIFY(!expected.empty());
        if (with_token)
            write_valid_token_file();  // as it was before the first attempt
        fault(*google);

        // The log lines go to a progress window when one is open.
        selloria->_open_progress_modal();
        selloria->_connect_drive();
        // Connecting runs on a worker: wait for it (and its settling) to end.
        QTRY_VERIFY_WITH_TIMEOUT(!selloria->session->busy(), 30000);
        QCoreApplication::processEvents();
        QCOMPARE(boxes.size(), size_t(1));
        QCOMPARE(boxes[0].parent, root.get());
        QCOMPARE(boxes[0].title, QStringLiteral("Error de conexion"));
        QCOMPARE(boxes[0].text.toStdString(), expected);
        QVERIFY(boxes[0].text.startsWith(begins));
        QCOMPARE(selloria->log_text->toPlainText(),
                 QStringLiteral("  Conectando con Google Drive...\n  ERROR: ") +
                     QString::fromStdString(expected) + "\n");
        selloria->_close_progress_modal(false);
        selloria->progress_modal->close();
        verify_not_connected();
    }

    // A token file that Google refuses only once it is used (access revoked while the saved
    // access token still looks valid): the first press goes on to the browser and connects.
    void refused_token_file_leads_to_the_browser_at_the_first_press() {
        write_credentials();
        write_valid_token_file();
        google->expire_access_tokens();
        google->revoke_refresh_tokens();

        press_connect();
        QVERIFY2(boxes.empty(), qPrintable(boxes.empty() ? QString() : boxes[0].text));
        QCOMPARE(opened_urls.size(), size_t(1));
        QVERIFY(selloria->drive_connected());
        QCOMPARE(selloria->drive_status->text(), QStringLiteral("Drive: Conectado"));
        QVERIFY(badge() != nullptr);
    }

    // Connecting runs off the interface thread: the press returns at once, the window keeps
    // handling its events while Google is slow to answer, and the outcome arrives after.
    void connecting_leaves_the_window_responsive() {
        write_credentials();
        write_valid_token_file();
        google->delay_next("/drive/v3/files", std::chrono::milliseconds(1500));
        bool ticked = false;
        QTimer::singleShot(0, root.get(), [&ticked] { ticked = true; });
        QTest::mouseClick(selloria->btn_connect, Qt::LeftButton);
        QVERIFY(selloria->session->holder() == issuing::DriveUse::connecting);
        QVERIFY(!selloria->btn_connect->isEnabled());
        QVERIFY(!selloria->drive_connected());
        QTRY_VERIFY(ticked);
        // The event ran while the connection was still waiting for Google.
        QVERIFY(selloria->session->busy());
        QTRY_VERIFY_WITH_TIMEOUT(!selloria->session->busy(), 30000);
        QCoreApplication::processEvents();
        QVERIFY(selloria->drive_connected());
        QCOMPARE(selloria->drive_status->text(), QStringLiteral("Drive: Conectado"));
        QVERIFY(boxes.empty());
    }

    void log_lines_of_a_success() {
        write_credentials();
        write_valid_token_file();
        selloria->_open_progress_modal();
        selloria->_connect_drive();
        // Connecting runs on a worker: wait for it (and its settling) to end.
        QTRY_VERIFY_WITH_TIMEOUT(!selloria->session->busy(), 30000);
        QCoreApplication::processEvents();
        QCOMPARE(selloria->log_text->toPlainText(),
                 QStringLiteral("  Conectando con Google Drive...\n"
                                "  Google Drive conectado correctamente.\n"));
    }
};

QTEST_MAIN(DriveConnectionTest)
#include "drive_connection_test.moc"
