// "Varios documentos": a queue of Word files issued one after another on the batch engine,
// under one password typed twice or the passwords of a list file; a state per document, a
// progress bar, Cancelar, a retry of the failed ones, and the links exported as CSV.
#pragma once

#include <QDialog>
#include <QString>
#include <memory>
#include <optional>
#include <vector>

#include "issuing/batch.h"
#include "issuing/drive_session.h"

class QHBoxLayout;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QRadioButton;
class QTableWidget;

namespace app {

class SelloriaApp;

// Adds the "Varios documentos" button to the main window's header layout, left of the register
// button; it opens (or raises) the queue window.
void add_batch_button(SelloriaApp& app, QWidget* header, QHBoxLayout* header_layout);

class BatchWindow : public QDialog {
  public:
    explicit BatchWindow(SelloriaApp& app);
    // A run still under way is cancelled: nobody would see it end.
    ~BatchWindow() override;

    // Appends Word files (.docx) to the queue; others are refused with a message. A file
    // already queued is not added twice.
    void add_documents(const QStringList& paths);
    // Takes documents and passwords from a list file (documento,contrasena[,empresa]).
    void use_list(const QString& path);
    // Issues the queued documents (or, after a run, those that failed).
    void start();
    // Escape: during a run, as the close box (asks to cancel first).
    void reject() override;
    void cancel();
    void retry_failed();
    // Writes documento,enlace,id_drive for the issued documents (no password).
    bool export_links(const QString& path);

    bool running() const { return running_; }

    QTableWidget* table = nullptr;
    QProgressBar* progress = nullptr;
    QRadioButton* one_password = nullptr;
    QRadioButton* list_passwords = nullptr;
    QLineEdit* password = nullptr;
    QLineEdit* password2 = nullptr;
    QLabel* list_label = nullptr;
    QPushButton* btn_add = nullptr;
    QPushButton* btn_list = nullptr;
    QPushButton* btn_start = nullptr;
    QPushButton* btn_cancel = nullptr;
    QPushButton* btn_retry = nullptr;
    QPushButton* btn_export = nullptr;

  protected:
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dropEvent(QDropEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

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

    SelloriaApp& app_;
    std::vector<Row> rows_;
    bool running_ = false;
    // The user asked to close during the run and agreed to cancel it: closes once it ended.
    bool close_after_run_ = false;
    std::shared_ptr<issuing::Batch> batch_;
};

}  // namespace app
