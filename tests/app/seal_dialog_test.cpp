// "Sello digital" on the real main window: the header button opens the dialog, which describes a
// certificate, warns about one near its end or not for signing, refuses to keep one that cannot
// seal, and keeps the password out of the settings file.
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QPushButton>
#include <QRegularExpression>
#include <QTest>
#include <filesystem>
#include <memory>
#include <vector>

#include "app/desktop_services.h"
#include "app/seal_dialog.h"
#include "app/selloria_app.h"
#include "config/config.h"
#include "issuing/sealing.h"
#include "seal_fixture.h"
#include "test_support.h"
#include "window_fixture.h"

namespace fs = std::filesystem;

// The desktop services are replaced once for the whole class, so no message box or file picker
// blocks a test: warnings are recorded, information is swallowed and chosen_file answers the
// picker. The windows are new for each test, but the settings directory is shared, so cleanup()
// has to forget the seal.
class SealDialogTest : public QObject {
    Q_OBJECT

    test_support::TemporaryDirectory base_dir;
    // A copy, since app::desktop() is changed in place.
    app::DesktopServices original_services;
    std::unique_ptr<QMainWindow> root;
    std::unique_ptr<app::SelloriaApp> selloria;
    // Emptied by init() for each test, unlike file_dialogs, which the test that counts it resets
    // itself.
    std::vector<QString> warnings;
    // What the replaced file picker returns; set it before clicking btn_choose.
    QString chosen_file;
    int file_dialogs = 0;

    // Goes through the real header button and then looks the dialog up by object name under the
    // main window. The click must therefore return with the dialog open. Gives null if the button
    // or the dialog is missing.
    app::SealDialog* open_dialog() {
        auto* button = root->findChild<QPushButton*>(QStringLiteral("btn_seal"));
        if (button == nullptr)
            return nullptr;
        QTest::mouseClick(button, Qt::LeftButton);
        return root->findChild<app::SealDialog*>(QStringLiteral("seal_dialog"));
    }

    // Writes the file into the temporary directory with the password "clave p12", which the tests
    // have to type to open it.
    fs::path certificate(const char* name, const seal_fixture::CertificateOptions& options) {
        return seal_fixture::self_signed_p12(base_dir.path() / name, "clave p12", options);
    }

  private slots:
    void initTestCase() {
        config::load(base_dir.path());
        original_services = app::desktop();
        app::desktop().warning = [this](QWidget*, const QString&, const QString& text) {
            warnings.push_back(text);
        };
        app::desktop().information = [](QWidget*, const QString&, const QString&) {};
        app::desktop().open_file_name = [this](QWidget*, const QString&, const QString&,
                                               const QString&) {
            ++file_dialogs;
            return chosen_file;
        };
    }

    // The replacements capture this, so they are taken out before the test object goes.
    void cleanupTestCase() { app::desktop() = original_services; }

    void init() {
        root = std::make_unique<QMainWindow>();
        selloria = std::make_unique<app::SelloriaApp>(root.get());
        root->show();
        warnings.clear();
    }

    void cleanup() {
        // The next test must not start with the seal this one saved.
        issuing::forget_configured_seal();
        selloria.reset();
        root.reset();
    }

    void describes_and_warns_data() {
        QTest::addColumn<int>("days_left");
        QTest::addColumn<int>("key_usage");
        QTest::addColumn<QStringList>("shown");
        QTest::addColumn<QStringList>("not_shown");
        // 365 days is well beyond the 30-day limit, so no "Aviso" may appear.
        QTest::newRow("good for a year")
            << 365 << int(KU_DIGITAL_SIGNATURE)
            << QStringList{"Titular: Maria Jose Perez Nunez", "Emisor: Maria Jose Perez Nunez",
                           "Valido desde "}
            << QStringList{"Aviso"};
        // Matches just the first digit of the days left, because time passes between making the
        // certificate and reading it: 12 days may already count as 11. The row also shows that
        // non-repudiation counts as a signing use.
        QTest::newRow("ends within 30 days")
            << 12 << int(KU_NON_REPUDIATION) << QStringList{"Aviso: el certificado vence en 1"}
            << QStringList{"no sirve"};
        // Such a certificate is still described, with a warning; it is saving that refuses it.
        QTest::newRow("not for signing")
            << 365 << int(KU_KEY_ENCIPHERMENT)
            << QStringList{"Aviso: el certificado no sirve para firmar documentos."}
            << QStringList{"vence en"};
    }

    void describes_and_warns() {
        QFETCH(int, days_left);
        QFETCH(int, key_usage);
        QFETCH(QStringList, shown);
        QFETCH(QStringList, not_shown);
        app::SealDialog* dialog = open_dialog();
        QVERIFY(dialog != nullptr);
        chosen_file = QString::fromStdString(
            certificate("c.p12", {"Maria Jose Perez Nunez", -1, days_left, key_usage, false, false})
                .string());
        QTest::mouseClick(dialog->btn_choose, Qt::LeftButton);
        QCOMPARE(dialog->certificate_path->text(), chosen_file);
        QTest::keyClicks(dialog->password, QStringLiteral("clave p12"));
        QTest::mouseClick(dialog->btn_check, Qt::LeftButton);
        // Looks for fragments, as the details also hold text that varies, such as the dates.
        for (const QString& text : shown)
            QVERIFY2(dialog->details->text().contains(text), qPrintable(dialog->details->text()));
        for (const QString& text : not_shown)
            QVERIFY2(!dialog->details->text().contains(text), qPrintable(dialog->details->text()));
        // Dates as the rest of the program writes them: dd/mm/aaaa.
        static const QRegularExpression dates(
            QStringLiteral("Valido desde \\d\\d/\\d\\d/\\d{4} hasta \\d\\d/\\d\\d/\\d{4}"));
        QVERIFY2(dates.match(dialog->details->text()).hasMatch(),
                 qPrintable(dialog->details->text()));

        // setText() replaces the entry, where keyClicks() would add to it. The file stays the
        // same, so the password alone is wrong.
        dialog->password->setText(QStringLiteral("otra"));
        QTest::mouseClick(dialog->btn_check, Qt::LeftButton);
        // The whole text is compared, so nothing of the earlier description may remain beside the
        // error.
        QCOMPARE(dialog->details->text(),
                 QStringLiteral("La contrasena del certificado no es correcta."));
    }

    // Enter in the password entry checks the certificate (no file dialog); the holder shows
    // once the typed password opens the file, without "Comprobar", and at once for a file
    // without a password; a wrong one is not called wrong while it may still be typed. Each
    // reading is told to a screen reader.
    void reads_the_certificate_as_the_user_types() {
        // Created before the dialog opens, so that the readings that follow are in heard.said.
        window_fixture::Announcements heard;
        file_dialogs = 0;
        app::SealDialog* dialog = open_dialog();
        QVERIFY(dialog != nullptr);
        QVERIFY(QTest::qWaitForWindowExposed(dialog));
        chosen_file = QString::fromStdString(certificate("c.p12", {}).string());
        QTest::mouseClick(dialog->btn_choose, Qt::LeftButton);
        QCOMPARE(file_dialogs, 1);
        // Choosing a file moves the focus to the password, ready for typing.
        QCOMPARE(dialog->focusWidget(), dialog->password);
        QVERIFY(!dialog->details->text().contains(QStringLiteral("Titular")));

        QTest::keyClicks(dialog->password, QStringLiteral("clave"));
        // Half the password is in and the typing pauses. The wait keeps the event loop running, so
        // a reading started by the pause gets its chance to run, and it must not call the password
        // wrong.
        QTest::qWait(600);
        QVERIFY2(!dialog->details->text().contains(QStringLiteral("no es correcta")),
                 qPrintable(dialog->details->text()));
        // Added to what is there, which completes "clave p12".
        QTest::keyClicks(dialog->password, QStringLiteral(" p12"));
        // Polls, because the reading follows the typing with no button pressed.
        QTRY_VERIFY2(dialog->details->text().contains(QStringLiteral("Titular: Maria Jose")),
                     qPrintable(dialog->details->text()));
        QVERIFY(heard.said.contains(dialog->details->text()));

        // Emptied so that the holder found below must come from the check by Enter and not from
        // the earlier reading.
        dialog->details->clear();
        QTest::keyClick(dialog->password, Qt::Key_Return);
        // Enter in a QDialog can press a default button. A count still at 1 shows it did not press
        // the one that chooses a file, and the next check that it did not close the dialog.
        QCOMPARE(file_dialogs, 1);
        QVERIFY(dialog->isVisible());
        QVERIFY2(dialog->details->text().contains(QStringLiteral("Titular: Maria Jose")),
                 qPrintable(dialog->details->text()));
        dialog->password->setText(QStringLiteral("otra"));
        // Key_Enter is the keypad's key and Key_Return the main one; both must check. Being an
        // explicit check, it does report a wrong password.
        QTest::keyClick(dialog->password, Qt::Key_Enter);
        QCOMPARE(file_dialogs, 1);
        QCOMPARE(dialog->details->text(),
                 QStringLiteral("La contrasena del certificado no es correcta."));
        QCOMPARE(heard.said.last(), dialog->details->text());

        chosen_file = QString::fromStdString(
            seal_fixture::self_signed_p12(base_dir.path() / "abierto.p12", "", {}).string());
        // The entry held "otra" until this choice, yet the holder shows at once with no key typed.
        QTest::mouseClick(dialog->btn_choose, Qt::LeftButton);
        QVERIFY2(dialog->details->text().contains(QStringLiteral("Titular: Maria Jose")),
                 qPrintable(dialog->details->text()));
    }

    // Saved: the path and the service in the settings, the password never there; a certificate
    // that cannot seal is refused with the engine's reason; "Quitar sello" forgets everything.
    void saves_and_removes() {
        app::SealDialog* dialog = open_dialog();
        QVERIFY(dialog != nullptr);
        const fs::path bad = certificate("malo.p12", {"Malo", -1, 100, KU_KEY_ENCIPHERMENT});
        // Set directly, without the file picker, since saving is what is tested here.
        dialog->certificate_path->setText(QString::fromStdString(bad.string()));
        dialog->password->setText(QStringLiteral("clave p12"));
        QTest::mouseClick(dialog->btn_save, Qt::LeftButton);
        QCOMPARE(warnings.size(), std::size_t(1));
        QVERIFY(warnings[0].contains(QStringLiteral("no sirve para firmar documentos")));
        // A refused save must leave nothing configured.
        QVERIFY(!issuing::configured_seal());

        const fs::path good = certificate("bueno.p12", {});
        // The password is not typed again: the entry still holds it, and certificate() uses the
        // same one for both files.
        dialog->certificate_path->setText(QString::fromStdString(good.string()));
        dialog->timestamp_url->setText(QStringLiteral("https://tsa.example/tsr"));
        QTest::mouseClick(dialog->btn_save, Qt::LeftButton);
        // Still the one warning from the refused certificate, so this save raised none.
        QCOMPARE(warnings.size(), std::size_t(1));
        const std::optional<issuing::SealSettings> saved = issuing::configured_seal();
        QVERIFY(saved);
        QCOMPARE(saved->certificate, good);
        QCOMPARE(saved->password, std::string("clave p12"));
        QCOMPARE(saved->timestamp_url, std::string("https://tsa.example/tsr"));
        const std::string settings = test_support::read_file(config::SETTINGS_FILE);
        // Searches for the file name alone, which is found however the rest of the path is
        // written.
        QVERIFY(settings.find("bueno.p12") != std::string::npos);
        QVERIFY(settings.find("clave p12") == std::string::npos);
        // Without a keyring, the password's file is the owner's alone.
        const fs::path fallback = config::TOKEN_FILE.parent_path() / "seal_password";
        // Whether this file exists depends on the machine's keyring, so its permissions are
        // checked only when it is there.
        if (fs::exists(fallback)) {
            // The mask keeps the nine read, write and execute bits; they must equal 0600.
            QCOMPARE(fs::status(fallback).permissions() & fs::perms::all,
                     fs::perms::owner_read | fs::perms::owner_write);
        }

        // A dialog opened again shows what is configured.
        dialog->close();
        // deleteLater() waits for the event loop. Without this, the lookup by name in
        // open_dialog() could return the old dialog.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        dialog = open_dialog();
        QVERIFY(dialog != nullptr);
        QCOMPARE(dialog->certificate_path->text(), QString::fromStdString(good.string()));
        // Nothing was typed or clicked in this dialog, so it read the certificate with the stored
        // password.
        QVERIFY(dialog->details->text().contains(QStringLiteral("Titular: Maria Jose")));

        QTest::mouseClick(dialog->btn_remove, Qt::LeftButton);
        QVERIFY(!issuing::configured_seal());
        // Holds with a keyring too, where the file was never made; without one, removing the seal
        // must delete the password as well.
        QVERIFY(!fs::exists(fallback));
        QVERIFY(dialog->certificate_path->text().isEmpty());
    }
};

QTEST_MAIN(SealDialogTest)
#include "seal_dialog_test.moc"
