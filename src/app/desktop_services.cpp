#include "app/desktop_services.h"

#include <QDesktopServices>
#include <QFileDialog>
#include <QGuiApplication>
#include <QMessageBox>
#include <QScreen>
#include <stdexcept>

namespace app {

DesktopServices& desktop() {
    static DesktopServices services{
        .warning = [](QWidget* parent, const QString& title,
                      const QString& text) { QMessageBox::warning(parent, title, text); },
        .error = [](QWidget* parent, const QString& title,
                    const QString& text) { QMessageBox::critical(parent, title, text); },
        .information = [](QWidget* parent, const QString& title,
                          const QString& text) { QMessageBox::information(parent, title, text); },
        .open_file_name =
            [](QWidget* parent, const QString& title, const QString& folder,
               const QString& filters) {
                return QFileDialog::getOpenFileName(parent, title, folder, filters);
            },
        .screen_size = [] { return QGuiApplication::primaryScreen()->size(); },
        .open_url = [](const QUrl& url) { QDesktopServices::openUrl(url); },
        .open_browser = [](const QUrl& url) { return QDesktopServices::openUrl(url); },
        .open_file =
            [](const QString& path) { QDesktopServices::openUrl(QUrl::fromLocalFile(path)); },
    };
    return services;
}

void open_in_browser(const std::string& url) {
    if (!desktop().open_browser(QUrl::fromEncoded(QByteArray::fromStdString(url))))
        throw std::runtime_error("no se pudo abrir el navegador");
}

QPoint centred_position(QSize screen_size, QSize window_size) {
    return {screen_size.width() / 2 - window_size.width() / 2,
            screen_size.height() / 2 - window_size.height() / 2};
}

}  // namespace app
