// The queue window's table and summary: a row per document with its state and link, and the
// line that counts what became of the queue.
#include "app/batch_window.h"

#include <QColor>
#include <QLabel>
#include <QStringList>
#include <QTableWidget>

#include "app/ui_style.h"

namespace app {

namespace {

// Only a failure carries its reason in the text: an outcome with the error "sin espacio" reads
// "Error: sin espacio". The other states give fixed words, so outcome.error is ignored for them.
QString state_text(const issuing::ItemOutcome& outcome) {
    switch (outcome.state) {
        case issuing::ItemState::queued:
            return QStringLiteral("En cola");
        case issuing::ItemState::working:
            return QStringLiteral("En proceso");
        case issuing::ItemState::issued:
            return QStringLiteral("Emitido");
        case issuing::ItemState::failed:
            return QStringLiteral("Error: ") + QString::fromStdString(outcome.error);
        case issuing::ItemState::cancelled:
            return QStringLiteral("Cancelado");
        case issuing::ItemState::skipped:
            return QStringLiteral("Omitido: ya emitido");
    }
    // Reached only by a value outside the listed states. Without a default label, a compiler can
    // warn when a new state has no text here.
    return {};
}

// The state's text colour in the table: at least 4.5:1 on the white and the alternate rows.
QString state_colour(issuing::ItemState state) {
    switch (state) {
        case issuing::ItemState::issued:
        case issuing::ItemState::skipped:
            return colour::SUCCESS_ACTIVE;
        case issuing::ItemState::failed:
            return colour::FAILURE_ACTIVE;
        case issuing::ItemState::working:
            return colour::PRIMARY_ACTIVE;
        case issuing::ItemState::cancelled:
            return colour::QUIET_TEXT;
        case issuing::ItemState::queued:
            // Queued shares the plain text colour with the fallback below.
            break;
    }
    return colour::TEXT;
}

}  // namespace

// The index is both the position in rows_ and the table row, so the two must stay aligned. The
// table must already have that row: otherwise setItem places nothing and item() below returns
// null.
void BatchWindow::_show_row(std::size_t index) {
    const Row& row = rows_[index];
    const int r = int(index);
    const auto cell = [&](int column, const QString& text) {
        auto* item = new QTableWidgetItem(text);
        item->setToolTip(text);
        // The table takes ownership of the new item and deletes the one it replaces, so repainting
        // a row during a run does not leak.
        table->setItem(r, column, item);
    };
    cell(DOCUMENT, row.name);
    // A copy, because a list line that did not parse is only displayed as failed. Its stored
    // outcome stays queued, which is what start() looks for.
    issuing::ItemOutcome shown = row.outcome;
    if (shown.state == issuing::ItemState::queued && !row.item.error.empty()) {
        shown.state = issuing::ItemState::failed;
        shown.error = row.item.error;
    }
    cell(STATE, state_text(shown));
    table->item(r, STATE)->setForeground(QColor(state_colour(shown.state)));
    // A reader moving along the rows hears the document and its state together.
    const QString read = row.name + QStringLiteral(": ") + state_text(shown);
    for (const int column : {DOCUMENT, STATE})
        table->item(r, column)->setData(Qt::AccessibleTextRole, read);
    // Written even without a link, so that a retried row loses whatever the cell showed before.
    cell(LINK, row.outcome.issued ? QString::fromStdString(row.outcome.issued->link) : QString());
}

// The row count comes first because _show_row needs its row to exist; a shorter queue also drops
// its surplus rows here.
void BatchWindow::_show_all_rows() {
    table->setRowCount(int(rows_.size()));
    for (std::size_t i = 0; i < rows_.size(); ++i)
        _show_row(i);
}

// Counts are joined in a fixed order and zeros are left out, so an empty queue gives an empty
// text. With two rows issued, one failed, one queued and one queued with a parse error, an idle
// window reads "2 emitidos, 2 con error, 1 en cola".
QString BatchWindow::summary() const {
    int issued = 0;
    int failed = 0;
    int skipped = 0;
    int cancelled = 0;
    int waiting = 0;
    for (const Row& row : rows_) {
        switch (row.outcome.state) {
            case issuing::ItemState::issued:
                ++issued;
                break;
            case issuing::ItemState::skipped:
                ++skipped;
                break;
            case issuing::ItemState::failed:
                ++failed;
                break;
            case issuing::ItemState::cancelled:
                ++cancelled;
                break;
            case issuing::ItemState::queued:
            case issuing::ItemState::working:
                // The conditional yields one of the two counters itself, which is then
                // incremented. A line that did not parse counts as an error, as _show_row paints
                // it.
                ++(row.item.error.empty() ? waiting : failed);
                break;
        }
    }
    QStringList parts;
    const auto count = [&parts](int n, const char* one, const char* many) {
        if (n > 0)
            parts << QString::number(n) + QLatin1Char(' ') + QLatin1String(n == 1 ? one : many);
    };
    count(issued, "emitido", "emitidos");
    count(skipped, "ya emitido", "ya emitidos");
    count(failed, "con error", "con error");
    count(cancelled, "cancelado", "cancelados");
    // The same rows are called pending during a run and queued outside one, so the text depends on
    // running_ as well as on rows_.
    count(waiting, running_ ? "pendiente" : "en cola", running_ ? "pendientes" : "en cola");
    return parts.join(QStringLiteral(", "));
}

void BatchWindow::_show_summary() {
    const QString text =
        cancelling_ ? QStringLiteral("Cancelando... terminan los documentos en curso. ") + summary()
                    : summary();
    summary_label->setText(text);
    // Read whole by a screen reader when it takes the focus; a Tab stop only while it says
    // something.
    summary_label->setAccessibleName(text);
    summary_label->setFocusPolicy(text.isEmpty() ? Qt::NoFocus : Qt::TabFocus);
}

}  // namespace app
