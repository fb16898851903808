/*
 * Gives the interface one replaceable table of functions for message boxes, file dialogs, the
 * screen, the clipboard and opening addresses. Callers reach it through desktop() and call its
 * members, so replacing a member changes the behaviour for the whole process. open_in_browser adds
 * what a worker thread needs: it moves the call to the interface thread, waits for the answer and
 * turns a refusal into an exception.
 */
#include "app/desktop_services.h"

#include <QClipboard>
#include <QDesktopServices>
#include <QFileDialog>
#include <QGuiApplication>
#include <QMessageBox>
#include <QScreen>
#include <QThread>
#include <stdexcept>

#include "app/local_path.h"

namespace app {

// The table is built on the first call and shared by reference afterwards. The initializers must
// stay in the order in which the struct declares its members, or this does not compile.
DesktopServices& desktop() {
    static DesktopServices services{
        .warning = [](QWidget* parent, const QString& title,
                      const QString& text) { QMessageBox::warning(parent, title, text); },
        .error = [](QWidget* parent, const QString& title,
                    const QString& text) { QMessageBox::critical(parent, title, text); },
        .information = [](QWidget* parent, const QString& title,
                          const QString& text) { QMessageBox::information(parent, title, text); },
        .question =
            [](QWidget* parent, const QString& title, const QString& text) {
                // Only a click on Yes gives true. No is the default button, so Enter or closing
                // the box does not confirm anything.
                return QMessageBox::question(parent, title, text,
                                             QMessageBox::Yes | QMessageBox::No,
                                             QMessageBox::No) == QMessageBox::Yes;
            },
        .open_file_name =
            [](QWidget* parent, const QString& title, const QString& folder,
               const QString& filters) {
                return QFileDialog::getOpenFileName(parent, title, folder, filters);
            },
        .open_file_names =
            [](QWidget* parent, const QString& title, const QString& folder,
               const QString& filters) {
                return QFileDialog::getOpenFileNames(parent, title, folder, filters);
            },
        .save_file_name =
            [](QWidget* parent, const QString& title, const QString& suggested_path,
               const QString& filters) {
                return QFileDialog::getSaveFileName(parent, title, suggested_path, filters);
            },
        .copy_to_clipboard =
            [](const QString& text) { QGuiApplication::clipboard()->setText(text); },
        .screen_size = [] { return QGuiApplication::primaryScreen()->size(); },
        .available_geometry = [] { return QGuiApplication::primaryScreen()->availableGeometry(); },
        .open_url = [](const QUrl& url) { QDesktopServices::openUrl(url); },
        .open_browser = [](const QUrl& url) { return QDesktopServices::openUrl(url); },
        .open_file =
            [](const QString& path) { QDesktopServices::openUrl(file_url(local_path(path))); },
    };
    return services;
}

void open_in_browser(const std::string& url) {
    // The text is taken as already percent-encoded, so escapes inside an authorization address are
    // not encoded a second time.
    const QUrl address = QUrl::fromEncoded(QByteArray::fromStdString(url));
    // Filled through a reference by the lambda below. The blocking call keeps this frame alive
    // until the lambda has run; if it could not be delivered, the value stays false and the
    // function throws.
    bool opened = false;
    QCoreApplication* application = QCoreApplication::instance();
    // On the interface thread the call must be direct: a blocking queued call to one's own thread
    // would wait for itself forever. Without an application object there is no thread to queue it
    // to.
    if (application == nullptr || QThread::currentThread() == application->thread()) {
        opened = desktop().open_browser(address);
    } else {
        // The connection runs on a worker; the desktop's services belong to the interface
        // thread, which is free meanwhile.
        QMetaObject::invokeMethod(
            application, [&] { opened = desktop().open_browser(address); },
            Qt::BlockingQueuedConnection);
    }
    if (!opened)
        throw std::runtime_error("no se pudo abrir el navegador");
}

// Each half is truncated on its own: a 501x401 window on a 1366x768 screen goes to 683 - 250 = 433
// and 384 - 200 = 184, while halving the difference of the widths would give 432. A window larger
// than the screen gets negative coordinates.
QPoint centred_position(QSize screen_size, QSize window_size) {
    return {screen_size.width() / 2 - window_size.width() / 2,
            screen_size.height() / 2 - window_size.height() / 2};
}

}  // namespace app
