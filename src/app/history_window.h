// The "Documentos emitidos" window: the register of issued documents, searchable, with the
// actions on one document (print, share, revoke, share again, verify, delete, change its expiry
// date), the rebuild from Drive and the CSV export.
#pragma once

#include <QByteArray>
#include <QDialog>
#include <QString>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "history/history.h"

class QLineEdit;
class QPushButton;
class QTableWidget;

namespace issuing {
class DriveLease;
class DriveSession;
}  // namespace issuing

namespace app {

class OneLineLabel;
class SelloriaApp;

// "16/12/2026 05:32" in local time for a register time ("2026-12-16T08:32:57Z").
QString local_time_text(const std::string& utc);

class HistoryWindow : public QDialog {
  public:
    // A child window of the main window, which stays above it and does not hold the input.
    explicit HistoryWindow(SelloriaApp& app);

    // Rereads the register; keeps the search and, when it is still there, the selected record.
    void reload();
    // Enables the actions that the selected record, the Drive connection and a run allow.
    void update_actions();

    // The records shown in the table, in its order (hidden rows included).
    const std::vector<history::IssuedDocument>& documents() const { return documents_; }
    // The records of the rows the search leaves visible, in order.
    std::vector<history::IssuedDocument> visible_documents() const;

    QLineEdit* search = nullptr;
    QTableWidget* table = nullptr;
    // One line high whatever it says, so the buttons above it never move.
    OneLineLabel* status_label = nullptr;
    QPushButton* btn_open_print = nullptr;
    QPushButton* btn_share = nullptr;
    QPushButton* btn_copy = nullptr;
    QPushButton* btn_revoke = nullptr;
    QPushButton* btn_reshare = nullptr;
    QPushButton* btn_verify = nullptr;
    QPushButton* btn_delete = nullptr;
    QPushButton* btn_export = nullptr;
    QPushButton* btn_expiry = nullptr;   // "Cambiar vencimiento"
    QPushButton* btn_rebuild = nullptr;  // "Reconstruir desde Drive"
    QPushButton* btn_close = nullptr;

  protected:
    bool event(QEvent* event) override;
    // Enter in the search field goes on to the table (not to the window's first button).
    void keyPressEvent(QKeyEvent* event) override;

  private:
    void _filter();
    std::optional<history::IssuedDocument> _selected() const;

    void _open_printable();
    void _share();
    void _copy_link();
    void _revoke();
    void _share_again();
    void _verify();
    void _delete();
    void _export_csv();
    void _change_expiry();
    void _rebuild();

    // Takes Drive for a register action and runs work on a thread of its own; then, back on
    // the interface thread, shows the text work returned as information, or the error's text,
    // and rereads the register. work may throw std::exception; its text is what the user reads.
    // Nothing happens while Drive is not connected or another user holds it.
    using DriveAction = std::function<QString(issuing::DriveSession&, issuing::DriveLease&)>;
    void _run_drive_action(const QString& title, const QString& busy_text, DriveAction work);
    // Puts text on the status line, and tells a screen reader when it changed.
    void _show_status(const QString& text);

    SelloriaApp& app_;
    std::vector<history::IssuedDocument> documents_;
    // What the last Drive action ended with: the status line keeps saying it (a closing message
    // box activates the window again) until the user picks another record or searches.
    QString outcome_;
};

}  // namespace app
