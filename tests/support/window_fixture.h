// What the window tests share: the desktop services replaced by recorders (message boxes, file
// dialogs, opened files and links, the clipboard), the main window opened on the fake Google
// server in folders of its own, connecting it with a saved authorization, and what screen
// readers are told.
#pragma once

#include <QMainWindow>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "app/desktop_services.h"
#include "app/selloria_app.h"
#include "fake_google_server.h"
#include "test_support.h"

class QWidget;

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

// The main window on the fake Google server, as the window tests open it. A test class derives
// from it (after QObject) and calls its steps from initTestCase, init and cleanup; its members
// are the test's.
class MainWindowCase {
  public:
    test_support::TemporaryDirectory base_dir;
    RecordedDesktop desktop;
    std::unique_ptr<fake_google::FakeGoogleServer> google;
    std::unique_ptr<QMainWindow> root;
    std::unique_ptr<app::SelloriaApp> selloria;

    // initTestCase: the program's folders inside base_dir.
    void set_up_folders();
    // init: a new Google server, no settings, authorization, register or output left by an
    // earlier case, the main window shown, nothing recorded.
    void start_case();
    // A new main window on the same server and folders, as after the program was started again.
    void open_main_window();
    // cleanup: no worker may outlive the window it reports to: waits for Drive to be free,
    // then closes the window and the server.
    void end_case(std::chrono::milliseconds wait = std::chrono::minutes(3));
};

// What screen readers are told while it lives: the text of each alert shown (app::announce),
// in order.
class Announcements : public QObject {
  public:
    Announcements();
    ~Announcements() override;

    QStringList said;

  protected:
    bool eventFilter(QObject* target, QEvent* event) override;
};

}  // namespace window_fixture
