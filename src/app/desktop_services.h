// The operating-system services the interface uses: message boxes, the file dialog, the screen,
// the clipboard and the default handlers for URLs and files. Process-wide, defaulting to Qt's
// own; tests replace members to drive the interface without a person.
#pragma once

#include <QPoint>
#include <QRect>
#include <QSize>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <functional>
#include <string>

class QWidget;

namespace app {

struct DesktopServices {
    using MessageBox =
        std::function<void(QWidget* parent, const QString& title, const QString& text)>;

    MessageBox warning;
    MessageBox error;
    MessageBox information;
    // Asks a yes-or-no question; true for yes. The answer defaults to no.
    std::function<bool(QWidget* parent, const QString& title, const QString& text)> question;
    // Returns the chosen path, or empty text when the user cancelled.
    std::function<QString(QWidget* parent, const QString& title, const QString& folder,
                          const QString& filters)>
        open_file_name;
    // Several files at once: returns the chosen paths, none when the user cancelled.
    std::function<QStringList(QWidget* parent, const QString& title, const QString& folder,
                              const QString& filters)>
        open_file_names;
    // Returns the path to save to, or empty text when the user cancelled.
    std::function<QString(QWidget* parent, const QString& title, const QString& suggested_path,
                          const QString& filters)>
        save_file_name;
    std::function<void(const QString& text)> copy_to_clipboard;
    std::function<QSize()> screen_size;
    // The part of the screen windows may take (without panels and docks).
    std::function<QRect()> available_geometry;
    std::function<void(const QUrl& url)> open_url;
    // Opens a web page in the default browser; false when none could be started.
    std::function<bool(const QUrl& url)> open_browser;
    std::function<void(const QString& path)> open_file;
};

DesktopServices& desktop();

// Opens url (fully encoded) with desktop().open_browser on the interface thread, for the Drive
// authorization; may be called from any thread. Throws std::runtime_error when no browser could
// be started.
void open_in_browser(const std::string& url);

// Top-left corner that centres a window of window_size on a screen of screen_size, with the
// integer halves the layout uses.
QPoint centred_position(QSize screen_size, QSize window_size);

}  // namespace app
