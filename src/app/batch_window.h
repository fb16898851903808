// "Varios documentos": a queue of Word files issued one after another on the batch engine,
// under one password typed twice or the passwords of a list file; a state per document, a
// progress bar and a summary line, Cancelar, a retry of the failed ones, rows removed, and the
// links exported as CSV (closing asks first while links were not exported).
#pragma once

#include <QDialog>
#include <QString>
#include <memory>
#include <optional>
#include <vector>

#include "issuing/batch.h"
#include "issuing/drive_session.h"

class QCheckBox;
class QHBoxLayout;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QRadioButton;
class QTableWidget;

namespace app {

class ExpiryField;
class OneLineLabel;
class SelloriaApp;

// Adds the "Varios documentos" button to the main window's header layout, left of the register
// button; it opens (or raises) the queue window.
void add_batch_button(SelloriaApp& app, QWidget* header, QHBoxLayout* header_layout);

class BatchWindow : public QDialog {
  public:
    // The table's columns.
    enum Column { DOCUMENT, STATE, LINK };

    explicit BatchWindow(SelloriaApp& app);
    // A run still under way is cancelled: nobody would see it end.
    ~BatchWindow() override;

    // Appends Word files (.docx) to the queue; others are refused with a message. A file
    // already queued is not added twice.
    void add_documents(const QStringList& paths);
    // Takes the selected rows out of the queue (not during a run).
    void remove_selected();
    // Takes documents and passwords from a list file (documento,contrasena[,empresa][,vence]),
    // in the queue's place: asks first while issued links were not exported.
    void use_list(const QString& path);
    // Issues the documents not yet tried (after a run, retry_failed takes those that failed).
    void start();
    // Escape, as the close box: during a run it asks to cancel first, after a run whose links
    // were not exported it asks before the queue is lost.
    void reject() override;
    void cancel();
    void retry_failed();
    // Writes documento,enlace,id_drive for the issued documents (no password).
    bool export_links(const QString& path);

    bool running() const { return running_; }
    // "5 emitidos, 2 con error": what became of the queue, for the summary line.
    QString summary() const;

    QTableWidget* table = nullptr;
    QProgressBar* progress = nullptr;
    QRadioButton* one_password = nullptr;
    QRadioButton* list_passwords = nullptr;
    QLineEdit* password = nullptr;
    QLineEdit* password2 = nullptr;
    QCheckBox* show_passwords = nullptr;
    // The links' last day with one password for all; a list gives each row its own.
    ExpiryField* expiry = nullptr;
    OneLineLabel* list_label = nullptr;
    // The queue's summary, and "Cancelando..." while the documents under way finish. It takes
    // the focus when a run ends, so a screen reader reads the outcome.
    QLabel* summary_label = nullptr;
    QPushButton* btn_add = nullptr;
    QPushButton* btn_list = nullptr;
    QPushButton* btn_remove = nullptr;
    QPushButton* btn_start = nullptr;
    QPushButton* btn_cancel = nullptr;
    QPushButton* btn_retry = nullptr;
    QPushButton* btn_export = nullptr;
    QPushButton* btn_close = nullptr;

  protected:
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dropEvent(QDropEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

  private:
    struct Row {
        QString name;  // shown
        issuing::BatchItem item;
        issuing::ItemOutcome outcome;
    };

    void _show_row(std::size_t index);
    // Drive for a run, or nullopt after telling the user why not.
    std::optional<issuing::DriveLease> _take_drive();
    void _run(std::vector<std::size_t> rows, issuing::DriveLease lease);
    void _update_buttons();
    void _show_all_rows();
    void _show_summary();
    // Whether the window may close now; asks when links were not exported.
    bool _may_close();

    SelloriaApp& app_;
    std::vector<Row> rows_;
    bool running_ = false;
    bool cancelling_ = false;
    // Issued links not yet written by "Exportar enlaces".
    bool links_unexported_ = false;
    bool close_confirmed_ = false;
    // The user asked to close during the run and agreed to cancel it: closes once it ended.
    bool close_after_run_ = false;
    std::shared_ptr<issuing::Batch> batch_;
};

}  // namespace app
