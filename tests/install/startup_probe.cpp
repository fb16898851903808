// Loaded into the installed program through LD_PRELOAD by install_test: once the program's main
// window is up it prints what the program found and shows (one "key=value" line each), presses
// "Conectar con Google Drive" to see where the program looks for its client file, saves both
// windows as PNG files into $SELLORIA_PROBE_SHOTS when set, and ends the program.
#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <cstdio>

namespace {

int attempts_left = 400;  // 20 seconds at 50 ms

void print(const char* key, const QString& value) {
    std::printf("%s=%s\n", key, value.toUtf8().constData());
    std::fflush(stdout);
}

// Ends the program. An exit asked while the program still processes events before its main
// loop runs would be lost: asked again until the loop ends.
void end_with(int status) {
    auto* again = new QTimer(QCoreApplication::instance());
    QObject::connect(again, &QTimer::timeout, [status] { QCoreApplication::exit(status); });
    again->start(50);
    QCoreApplication::exit(status);
}

void save_shot(QWidget* widget, const char* name) {
    const QString folder = qEnvironmentVariable("SELLORIA_PROBE_SHOTS");
    if (!folder.isEmpty())
        widget->grab().save(folder + "/" + name);
}

QMainWindow* shown_main_window() {
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        auto* window = qobject_cast<QMainWindow*>(widget);
        if (window != nullptr && window->isVisible() && window->centralWidget() != nullptr)
            return window;
    }
    return nullptr;
}

// Connecting runs on a worker: the assistant for a missing client file shows a moment after the
// press.
void report_assistant(QMainWindow* window) {
    auto* assistant = window->findChild<QDialog*>("credentials_assistant");
    if (assistant == nullptr && --attempts_left > 0) {
        QTimer::singleShot(50, [window] { report_assistant(window); });
        return;
    }
    auto* destination =
        assistant != nullptr ? assistant->findChild<QLabel*>("assistant_destination") : nullptr;
    print("assistant", destination != nullptr ? destination->text().simplified() : "(none)");
    if (assistant != nullptr)
        save_shot(assistant, "credentials_assistant.png");
    end_with(0);
}

void inspect() {
    QMainWindow* window = shown_main_window();
    if (window == nullptr) {
        if (--attempts_left == 0) {
            print("error", "no main window");
            end_with(3);
            return;
        }
        QTimer::singleShot(50, inspect);
        return;
    }
    print("dir", QCoreApplication::applicationDirPath());
    print("title", window->windowTitle());
    auto* company = window->findChild<QLineEdit*>("company_var");
    print("company", company != nullptr ? company->text() : "(none)");
    print("icon", QApplication::windowIcon().isNull() ? "none" : "set");
    QMessageBox box(QMessageBox::Information, "", "", QMessageBox::Ok);
    print("ok_button", box.button(QMessageBox::Ok)->text());
    save_shot(window, "main_window.png");

    if (auto* connect = window->findChild<QPushButton*>("btn_connect"))
        connect->click();
    report_assistant(window);
}

// The program processes pending events once before it builds its window: keep looking until
// the window is there.
void start_inspecting() {
    QTimer::singleShot(50, inspect);
}

}  // namespace

Q_COREAPP_STARTUP_FUNCTION(start_inspecting)
