// The main window's state and its operations: layout, progress window and log, Drive
// connection, processing controller and share dialog.
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <memory>
#include <optional>
#include <string>

#include "config/config.h"
#include "drive_service/drive_service.h"
#include "history/history.h"
#include "issuing/drive_session.h"
#include "pdf_processor/pdf_processor.h"

class QCheckBox;
class QDialog;
class QLabel;
class QLineEdit;
class QMainWindow;
class QPlainTextEdit;
class QPushButton;
class QWidget;

namespace app {

class ExpiryField;
class HistoryWindow;

class SelloriaApp {
  public:
    // Builds the interface on root. drive_api_root points the Drive client at another
    // Google-compatible server (the end-to-end harness); the product uses Google's.
    explicit SelloriaApp(QMainWindow* root,
                         std::string drive_api_root = drive_service::DriveService::GOOGLE_API_ROOT);
    ~SelloriaApp();
    SelloriaApp(const SelloriaApp&) = delete;
    SelloriaApp& operator=(const SelloriaApp&) = delete;

    void _build_ui();

    // Progress window and activity log.
    void _log(const QString& msg);  // any thread
    void _append_log_line(const QString& msg);
    void _open_progress_modal();
    // cause: why a failed run failed, read with the focused button.
    void _close_progress_modal(bool success = true, const QString& cause = {});

    void _toggle_pw();
    // Connects on a worker thread (the window keeps repainting; the browser wait, when the
    // authorization is new, runs there too), then settles what programs left pending.
    void _connect_drive();
    // The connection is made: section 2 shows it.
    void _show_connected();
    // Google refused the authorization (in a run, a queue or a register action): back to not
    // connected, so the connect button can run the browser authorization again.
    void _drive_authorization_lost();
    void _browse_file();
    // Takes path as the document to process, as a choice in the file dialog or a drop does.
    void _choose_file(const QString& path);
    // Shows the line under the password entries while the password passes 32 UTF-8 bytes.
    void _update_password_hint();

    // Processing controller.
    bool _validate();
    // When the register shows this document issued by this issuer and still shared, asks
    // before a second copy (default: no). True to go on.
    bool _confirm_second_copy();
    void _start_processing();
    void _do_process(QString docx_path, QString password, QString company,
                     std::string expires_on);  // worker thread
    void _on_success();
    void _reset_button();
    // Scrolls the main area until the focused control is in sight.
    void _show_focus();
    void _open_printable();
    void _reset_form();

    // Share dialog.
    void _open_share();
    void _share_whatsapp(const QString& link, const QString& company, QWidget* modal);
    void _share_email(const QString& link, const QString& company, QWidget* modal);
    void _share_telegram(const QString& link, const QString& company, QWidget* modal);
    // The share dialog for a link and the issuer name that the messages carry.
    void _show_share_dialog(const QString& link, const QString& company);
    void _share_copy(const QString& link, QWidget* modal);

    // Register of issued documents.
    void _open_history();
    // Tells the user what the session settled of the register's pending rows.
    void _show_settlement(const issuing::Settlement& settlement);
    // Drive taken or freed, or the connection changed: the windows that depend on it follow.
    void _drive_changed();

    // Connected to Drive, as the session says.
    bool drive_connected() const { return session->connected(); }
    // A document or a queue of documents is being issued.
    bool running() const;

    // The texts of the password entries.
    QString password_var() const;
    QString password2_var() const;

    QMainWindow* root;
    // The Drive client, the register and who uses Drive now. Shared with the worker threads,
    // which may outlive the window for a moment.
    std::shared_ptr<issuing::DriveSession> session;
    drive_service::DriveService* drive = nullptr;   // the session's
    history::Register* issued_documents = nullptr;  // the session's
    std::optional<QString> selected_file;
    std::optional<QString> current_drive_link;
    config::Settings settings;

    QLineEdit* company_var = nullptr;  // the "Empresa:" entry; its text is the issuer name
    QCheckBox* show_pw = nullptr;
    QLabel* drive_status = nullptr;
    QPushButton* btn_connect = nullptr;
    QLabel* file_label = nullptr;
    QPushButton* btn_browse = nullptr;
    QLineEdit* entry_password = nullptr;
    QLineEdit* entry_password2 = nullptr;
    QLabel* password_length_hint = nullptr;
    ExpiryField* expiry_field = nullptr;  // beside the confirmation: no expiry by default
    QPushButton* btn_process = nullptr;
    QWidget* result_row = nullptr;
    QPushButton* btn_open_print = nullptr;
    QPushButton* btn_share = nullptr;
    QPushButton* btn_new = nullptr;
    QPushButton* btn_history = nullptr;  // header bar: "Documentos emitidos"
    bool result_buttons_visible = false;
    std::optional<QString> printable_path;

    QPointer<QDialog> progress_modal;
    QPointer<QPlainTextEdit> log_text;
    QPointer<QPushButton> progress_close_btn;
    QPointer<HistoryWindow> history_window;

  private:
    // What the session tells from other threads arrives here, on the interface thread; gone
    // with the window, and what was still on its way with it.
    QObject session_events_;
    int session_listener_ = 0;
    // Where the Drive client sends its requests, to open the connection ahead.
    std::string drive_api_root_;
    // A settling that left rows pending was told once since the connection.
    bool settle_failure_told_ = false;
};

}  // namespace app
