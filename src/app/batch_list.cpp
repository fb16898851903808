// The queue window's list of documents: files added by hand or dropped, a list file of
// documents and passwords, rows taken out, and the links written out.
#include "app/batch_window.h"

#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileInfo>
#include <QLineEdit>
#include <QMimeData>
#include <QRadioButton>
#include <QTableWidget>
#include <QUrl>
#include <algorithm>
#include <fstream>

#include "app/desktop_services.h"
#include "app/local_path.h"
#include "app/selloria_app.h"
#include "app/ui_style.h"
#include "issuing/document_list.h"

namespace app {

namespace {

// Edits rows_, the queue behind the table: dropped files go through add_documents, while a list
// file replaces the rows. Adding, loading and removing do nothing while running_ is set, and after
// a change they redraw the table and refresh the buttons. Word files are told by their extension
// alone, in either case, without opening them.
bool is_word_file(const QString& path) {
    return path.endsWith(QStringLiteral(".docx"), Qt::CaseInsensitive);
}

}  // namespace

void BatchWindow::add_documents(const QStringList& paths) {
    if (running_)
        return;
    QStringList refused;
    for (const QString& path : paths) {
        if (!is_word_file(path)) {
            refused << QFileInfo(path).fileName();
            continue;
        }
        const std::filesystem::path document = local_path(path);
        // rows_ grows inside this loop, so a path given twice in one call is also queued once.
        const bool queued = std::any_of(rows_.begin(), rows_.end(), [&](const Row& row) {
            return row.item.request.document == document;
        });
        if (queued)
            continue;
        // A list chosen before decides nothing for files added by hand.
        one_password->setChecked(true);
        // Password, company, error and outcome start empty; only the name and the path are known
        // here.
        rows_.push_back({QFileInfo(path).fileName(), {{document, {}, {}}, {}}, {}});
    }
    if (!refused.isEmpty()) {
        desktop().warning(this, QStringLiteral("Solo documentos Word"),
                          QStringLiteral("Estos archivos no son documentos Word (.docx):\n") +
                              refused.join('\n'));
    }
    _show_all_rows();
    _update_buttons();
}

// The list is read in full before the queue is touched, so a ListError or a refused replacement
// leaves the rows and the chosen password mode as they were.
void BatchWindow::use_list(const QString& path) {
    if (running_)
        return;
    std::vector<issuing::ListEntry> entries;
    try {
        entries = issuing::read_document_list(local_path(path),
                                              app_.company_var->text().trimmed().toStdString());
    } catch (const issuing::ListError& error) {
        desktop().error(this, QStringLiteral("Lista de contrasenas"),
                        QString::fromStdString(error.what()));
        return;
    }
    // The list takes the queue's place: links issued and not yet exported go with it only when
    // the user agrees.
    if (links_unexported_ &&
        !desktop().question(
            this, QStringLiteral("Reemplazar la cola"),
            QStringLiteral("Los enlaces de esta cola no se exportaron. La lista reemplaza la "
                           "cola y esos enlaces dejan de verse aqui (los documentos emitidos "
                           "siguen en Documentos emitidos).\n\nDesea reemplazarla de todos "
                           "modos?"))) {
        return;
    }
    rows_.clear();
    links_unexported_ = false;
    // An entry with an error still gets its row, which carries the error along.
    for (const issuing::ListEntry& entry : entries) {
        rows_.push_back(
            {QString::fromStdString(issuing::entry_name(entry)),
             {{entry.document, entry.password, entry.company, entry.expires_on}, entry.error},
             {}});
    }
    list_passwords->setChecked(true);
    list_label->setText(QFileInfo(path).fileName());
    _show_all_rows();
    _update_buttons();
}

void BatchWindow::remove_selected() {
    if (running_)
        return;
    std::vector<int> chosen;
    for (const QModelIndex& index : table->selectionModel()->selectedRows())
        chosen.push_back(index.row());
    // With no row selected, the table's current row is taken instead.
    if (chosen.empty() && table->currentRow() >= 0)
        chosen.push_back(table->currentRow());
    // From the bottom up, so the indices of the rows still to go stay valid.
    std::sort(chosen.rbegin(), chosen.rend());
    // unique drops only neighbouring duplicates, so it relies on the sort above.
    chosen.erase(std::unique(chosen.begin(), chosen.end()), chosen.end());
    for (const int row : chosen) {
        if (row >= 0 && row < int(rows_.size()))
            rows_.erase(rows_.begin() + row);
    }
    if (chosen.empty())
        return;
    _show_all_rows();
    // chosen.back() is the lowest removed index. Taking rows 3 and 1 out of five leaves three, and
    // min(1, 2) selects row 1, the one that followed it; removing the last of five selects row 3.
    if (!rows_.empty())
        table->selectRow(std::min(chosen.back(), int(rows_.size()) - 1));
    _update_buttons();
}

// Every row is passed on, with or without a result. links_unexported_ stays as it was, so clearing
// it is left to the caller.
bool BatchWindow::export_links(const QString& path) {
    std::vector<issuing::NamedOutcome> documents;
    for (const Row& row : rows_)
        documents.push_back({row.name.toStdString(), row.outcome});
    std::ofstream file(local_path(path), std::ios::binary | std::ios::trunc);
    file << issuing::links_csv(documents);
    // Flushing first lets a failed write show in the returned state; a file that could not be
    // opened gives false too.
    file.flush();
    return static_cast<bool>(file);
}

void BatchWindow::dragEnterEvent(QDragEnterEvent* event) {
    const QList<QUrl> urls = event->mimeData()->urls();
    // One local Word file is enough to accept the drag; add_documents later sorts out the rest and
    // names those it refuses.
    if (!running_ && std::any_of(urls.begin(), urls.end(), [](const QUrl& url) {
            return url.isLocalFile() && is_word_file(url.toLocalFile());
        })) {
        event->acceptProposedAction();
    }
}

void BatchWindow::dropEvent(QDropEvent* event) {
    QStringList paths;
    for (const QUrl& url : event->mimeData()->urls()) {
        // URLs that are not local files are skipped without a message.
        if (url.isLocalFile())
            paths << url.toLocalFile();
    }
    add_documents(paths);
    event->acceptProposedAction();
}

}  // namespace app
