// What the window tests share: the desktop services replaced by recorders (message boxes, file
// dialogs, opened files and links, the clipboard) and connecting the main window to the fake
// Google server with a saved authorization.
#pragma once

#include <QString>
#include <QStringList>
#include <QUrl>
#include <string>
#include <vector>

#include "app/desktop_services.h"

class QWidget;

namespace app {
class SelloriaApp;
}
namespace fake_google {
class FakeGoogleServer;
}

namespace window_fixture {

struct MessageBoxShown {
    QString kind;  // "warning", "error", "information" or "question"
    QWidget* parent = nullptr;
    QString title;
    QString text;
};

// Replaces the process-wide desktop services with recorders while it lives, and puts the
// originals back when it goes. A test may still replace single members; they are restored too.
class RecordedDesktop {
  public:
    RecordedDesktop();
    ~RecordedDesktop();
    RecordedDesktop(const RecordedDesktop&) = delete;
    RecordedDesktop& operator=(const RecordedDesktop&) = delete;

    // Forgets what was recorded and the answers given, for the next case.
    void clear();

    // Every box shown, questions included, in order.
    std::vector<MessageBoxShown> boxes;
    std::vector<QString> opened_files;
    std::vector<QUrl> opened_urls;
    std::vector<QString> clipboard;

    // Answers: the open dialog's, in order (none left: cancelled; a dialog of several files
    // takes them all), the save dialog's (empty:
    // cancelled) and every question's.
    QStringList files_to_open;
    QString save_path;
    bool answer = false;

  private:
    app::DesktopServices original_;
};

// The tokens of the authorization saved by save_authorization.
struct SavedAuthorization {
    std::string access_token;
    std::string refresh_token;
};

// Writes the fake server's client file and an authorization valid for an hour, as a window
// that connected once leaves them.
SavedAuthorization save_authorization(fake_google::FakeGoogleServer& google);

// save_authorization, then the user presses "Conectar con Google Drive"; whether the window
// says it is connected afterwards.
bool connect_drive(app::SelloriaApp& selloria, fake_google::FakeGoogleServer& google);

}  // namespace window_fixture
