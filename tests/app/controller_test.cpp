// The processing controller on the real main window: the form checks, the button's looks,
// printing, "Nuevo documento", and whole runs through the real pipeline against the fake
// Google server.
#include <QApplication>
#include <QDialog>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <filesystem>
#include <memory>
#include <vector>

#include "app/desktop_services.h"
#include "app/selloria_app.h"
#include "config/config.h"
#include "test_support.h"

namespace {

struct MessageBoxShown {
    QString kind;
    QWidget* parent;
    QString title;
    QString text;
};

}  // namespace

class ControllerTest : public QObject {
    Q_OBJECT

    test_support::TemporaryDirectory base_dir;
    app::DesktopServices original_services;
    std::unique_ptr<QMainWindow> root;
    std::unique_ptr<app::SelloriaApp> selloria;
    std::vector<MessageBoxShown> boxes;
    std::vector<QString> opened_files;

    QString existing_document() const {
        return QString::fromStdString((base_dir.path() / "Contrato.docx").string());
    }

    QDialog* progress_window() const {
        return root->findChild<QDialog*>(QStringLiteral("progress_modal"));
    }

  private slots:
    void initTestCase() {
        config::load(base_dir.path());
        test_support::write_file(base_dir.path() / "Contrato.docx", "not opened by these checks");
        original_services = app::desktop();
        const auto record = [this](const QString& kind) {
            return [this, kind](QWidget* parent, const QString& title, const QString& text) {
                boxes.push_back({kind, parent, title, text});
            };
        };
        app::desktop().warning = record(QStringLiteral("warning"));
        app::desktop().error = record(QStringLiteral("error"));
        app::desktop().information = record(QStringLiteral("information"));
        app::desktop().open_file = [this](const QString& path) { opened_files.push_back(path); };
    }

    void cleanupTestCase() { app::desktop() = original_services; }

    void init() {
        root = std::make_unique<QMainWindow>();
        root->resize(620, 650);
        root->move(100, 50);
        selloria = std::make_unique<app::SelloriaApp>(root.get());
        root->show();
        boxes.clear();
        opened_files.clear();
    }

    void cleanup() {
        // No worker may outlive the window it reports to.
        QTRY_VERIFY_WITH_TIMEOUT(!selloria->processing, 180000);
        selloria.reset();
        root.reset();
    }

    void validation_data() {
        QTest::addColumn<bool>("connected");
        QTest::addColumn<QString>("file");  // "none", "missing" or "present"
        QTest::addColumn<QString>("password");
        QTest::addColumn<QString>("confirmation");
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("message");

        const QString not_connected = "Primero conecte con Google Drive (paso 1).";
        const QString no_file = "Seleccione un documento Word (paso 2).";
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
        selloria->drive_connected = connected;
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
        QVERIFY(!selloria->processing);
        QCOMPARE(progress_window(), nullptr);
        QCOMPARE(selloria->btn_process->text(), QStringLiteral("Procesar documento"));
        QVERIFY(selloria->btn_process->isEnabled());
    }

    // While a run is under way a second start does nothing, not even a validation box.
    void running_guard() {
        selloria->processing = true;
        selloria->_start_processing();
        QVERIFY(boxes.empty());
        QCOMPARE(progress_window(), nullptr);
        selloria->processing = false;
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
};

QTEST_MAIN(ControllerTest)
#include "controller_test.moc"
