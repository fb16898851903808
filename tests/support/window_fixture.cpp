/*
 * Runs the main window in tests against a fake Google server, with the desktop's dialogs and
 * openers replaced. RecordedDesktop swaps the process-wide services for lambdas that write to its
 * members and take their answers from them. MainWindowCase sets the program's folders once, then
 * rebuilds server, files and window for each case and takes them down in the reverse of the order
 * they depend on each other. Announcements listens through an event filter on the whole
 * application.
 */
#include "window_fixture.h"

#include <QAccessible>
#include <QCoreApplication>
#include <QPushButton>
#include <QTest>
#include <chrono>
#include <filesystem>
#include <utility>

#include "config/config.h"
#include "history/history.h"

namespace window_fixture {

// original_ is copied before the body changes anything. The new services hold this, so they must
// not be called once the object is gone; the destructor puts the copy back.
RecordedDesktop::RecordedDesktop() : original_(app::desktop()) {
    app::DesktopServices& services = app::desktop();
    // Returns the recorder for one kind of box. The inner lambda copies kind, since the parameter
    // is gone by the time a box is shown.
    const auto record = [this](const QString& kind) {
        return [this, kind](QWidget* parent, const QString& title, const QString& text) {
            boxes.push_back({kind, parent, title, text});
        };
    };
    services.warning = record(QStringLiteral("warning"));
    services.error = record(QStringLiteral("error"));
    services.information = record(QStringLiteral("information"));
    services.question = [this](QWidget* parent, const QString& title, const QString& text) {
        boxes.push_back({QStringLiteral("question"), parent, title, text});
        // Read when the question is asked, so a test can change it between two questions.
        return answer;
    };
    services.open_file_name = [this](QWidget*, const QString&, const QString&, const QString&) {
        // takeFirst needs a list that is not empty. With two files set, the first two dialogs get
        // one each and the third gets an empty name.
        return files_to_open.isEmpty() ? QString() : files_to_open.takeFirst();
    };
    services.open_file_names = [this](QWidget*, const QString&, const QString&, const QString&) {
        // Hands over the whole list and leaves it empty, so the next open dialog counts as
        // cancelled.
        return std::exchange(files_to_open, QStringList());
    };
    services.save_file_name = [this](QWidget*, const QString&, const QString&, const QString&) {
        // Not used up, unlike the files to open: every save dialog gets this path until it is
        // changed.
        return save_path;
    };
    services.open_file = [this](const QString& path) { opened_files.push_back(path); };
    services.open_url = [this](const QUrl& url) { opened_urls.push_back(url); };
    services.copy_to_clipboard = [this](const QString& text) { clipboard.push_back(text); };
}

RecordedDesktop::~RecordedDesktop() {
    app::desktop() = original_;
}

// The recorders stay installed, and so does a service the test replaced itself; only the
// destructor restores those.
void RecordedDesktop::clear() {
    boxes.clear();
    opened_files.clear();
    opened_urls.clear();
    clipboard.clear();
    files_to_open.clear();
    save_path.clear();
    answer = false;
}

SavedAuthorization save_authorization(fake_google::FakeGoogleServer& google) {
    // start_case removes this folder, and write_file does not create missing ones.
    std::filesystem::create_directories(config::CREDENTIALS_FILE.parent_path());
    test_support::write_file(config::CREDENTIALS_FILE, google.credentials_json());
    SavedAuthorization saved{google.issue_access_token(), google.issue_refresh_token()};
    test_support::write_file(
        config::TOKEN_FILE,
        google.token_file_json(saved.access_token, saved.refresh_token,
                               std::chrono::system_clock::now() + std::chrono::hours(1)));
    return saved;
}

bool connect_drive(app::SelloriaApp& selloria, fake_google::FakeGoogleServer& google) {
    save_authorization(google);
    QTest::mouseClick(selloria.btn_connect, Qt::LeftButton);
    // Connecting runs on a worker: wait for it (and its settling) to end, then for the window
    // to hear of it.
    if (!QTest::qWaitFor([&selloria] { return !selloria.session->busy(); }, 30000))
        return false;
    QCoreApplication::processEvents();
    return selloria.drive_connected();
}

void MainWindowCase::set_up_folders() {
    // Must come before start_case, which deletes what the config paths name.
    config::load(base_dir.path());
}

void MainWindowCase::start_case() {
    // Made first, because open_main_window passes its address to the window.
    google = std::make_unique<fake_google::FakeGoogleServer>();
    std::filesystem::remove(config::SETTINGS_FILE);
    std::filesystem::remove_all(config::CREDENTIALS_FILE.parent_path());
    std::filesystem::remove_all(config::OUTPUT_DIR);
    std::filesystem::create_directories(config::OUTPUT_DIR);
    // An empty register: its rows name output files, which a run never takes again.
    for (const char* suffix : {"", "-wal", "-shm"})
        std::filesystem::remove_all(history::default_database_path().string() + suffix);
    open_main_window();
    // Comes last, so what the window recorded while opening is dropped as well.
    desktop.clear();
}

void MainWindowCase::open_main_window() {
    // The old SelloriaApp was built on the old root, so it has to go before root is replaced.
    selloria.reset();
    root = std::make_unique<QMainWindow>();
    root->move(100, 50);
    selloria = std::make_unique<app::SelloriaApp>(root.get(), google->base_url());
    root->show();
    QVERIFY(QTest::qWaitForWindowExposed(root.get()));
}

void MainWindowCase::end_case(std::chrono::milliseconds wait) {
    if (selloria)
        QTRY_VERIFY_WITH_TIMEOUT(!selloria->session->busy(), int(wait.count()));
    // Delivers what the worker left queued while the window still exists. Then the objects go in
    // order: the application part, the window it was built on, and last the server it was given.
    QCoreApplication::processEvents();
    selloria.reset();
    root.reset();
    google.reset();
}

// The toolkit turns a widget's show into the accessibility event readers act on (the offscreen
// platform has no accessibility bridge to pass it to): the alerts shown are what was said.
bool Announcements::eventFilter(QObject* target, QEvent* event) {
    // QWindow objects get show events too; only widgets are looked at.
    if (event->type() == QEvent::Show && target->isWidgetType()) {
        QAccessibleInterface* shown = QAccessible::queryAccessibleInterface(target);
        if (shown != nullptr && shown->role() == QAccessible::AlertMessage)
            said << shown->text(QAccessible::Name);
    }
    // False lets the event go on to its target, so watching changes nothing.
    return false;
}

Announcements::Announcements() {
    // A filter on the application object sees the events of all objects in its thread, so alerts
    // need no registration. The application must exist before this object and outlive it.
    QCoreApplication::instance()->installEventFilter(this);
}

Announcements::~Announcements() {
    QCoreApplication::instance()->removeEventFilter(this);
}

}  // namespace window_fixture
