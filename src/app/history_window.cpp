/*
 * Lists the register of issued documents in a table and runs actions on the chosen one, some on
 * this computer and some in Google Drive. Reading the register fills documents_ and gives table
 * row n the document at index n; searching hides rows without removing them, so that shared index
 * holds for selection and export alike. Selection, search, connection and the current holder of
 * Drive then decide which buttons work and what the status line says. A Drive action copies the
 * chosen document, takes the Drive lease, works on a thread of its own and queues its outcome back
 * to the interface thread, where the register is read again.
 */
#include "app/history_window.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QEvent>
#include <QFile>
#include <QFileInfo>
#include <QFrame>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QPointer>
#include <QPushButton>
#include <QSaveFile>
#include <QSignalBlocker>
#include <QTableWidget>
#include <QVBoxLayout>
#include <exception>
#include <initializer_list>
#include <thread>
#include <utility>

#include "app/announcement.h"
#include "app/desktop_services.h"
#include "app/expiry_field.h"
#include "app/local_path.h"
#include "app/selloria_app.h"
#include "app/share_messages.h"
#include "app/ui_style.h"
#include "issuing/drive_session.h"
#include "issuing/expiry.h"
#include "issuing/register_in_drive.h"
#include "issuing/sealing.h"

namespace app {

namespace {

// The values index the header labels, the resize modes and the texts built in reload(), so a new
// column needs its place in the labels and texts too. COLUMN_COUNT must stay last: counting from
// DATE = 0, it comes to 5.
enum Column { DATE, DOCUMENT, COMPANY, STATE, EXPIRES, COLUMN_COUNT };

QString from_utf8(const std::string& text) {
    return QString::fromStdString(text);
}

// A flat button in white bold text that greys out while its action is not available.
QPushButton* action_button(QWidget* parent, const QString& name, const QString& text,
                           const QString& background, const QString& active) {
    // The measures 10 and 6 go to both style calls, so the disabled look is given the same ones as
    // the normal look.
    QPushButton* button = make_button(parent, name, text, ui_font(9, true));
    style_flat_button(button, background, colour::WHITE, 10, 6, active, colour::WHITE);
    add_disabled_look(button, 10, 6);
    return button;
}

// Names each state without a default branch, so a compiler that checks switches can point here
// when a state is added. Only shared leaves the switch and reaches the last return; the four
// states of a request under way have one colour in common, and revoked and expired share another.
QString state_colour(history::State state) {
    switch (state) {
        case history::State::revoked:
        case history::State::expired:
            return colour::WARNING_ACTIVE;
        case history::State::deleted:
            return colour::FAILURE_ACTIVE;
        case history::State::interrupted:
            return colour::QUIET_TEXT;
        case history::State::issuing:
        case history::State::revoking:
        case history::State::resharing:
        case history::State::deleting:
            return colour::PRIMARY_ACTIVE;
        case history::State::shared:
            break;
    }
    // The darker shades of the state colours: text on the white and the alternate rows stays
    // at 4.5:1 or more.
    return colour::SUCCESS_ACTIVE;
}

}  // namespace

// Turns the register's ISO time into the computer's own zone. On a computer five hours behind UTC,
// "2026-03-01T02:30:00Z" becomes "28/02/2026 21:30", so even the day can differ from the stored
// one; the Fecha column keeps the stored text as its tooltip.
QString local_time_text(const std::string& utc) {
    const QDateTime time = QDateTime::fromString(from_utf8(utc), Qt::ISODate);
    // Text that does not parse, empty text included, is shown as it is stored, so a row with an
    // odd time still appears and can be searched.
    if (!time.isValid())
        return from_utf8(utc);
    return time.toLocalTime().toString(QStringLiteral("dd/MM/yyyy HH:mm"));
}

// Keeps to one history window at a time. The window deletes itself on closing, so history_window
// has to read as null after that for the first branch to build a new one. That branch does not
// reload, because the constructor already does.
void SelloriaApp::_open_history() {
    if (!history_window) {
        history_window = new HistoryWindow(*this);
        history_window->show();
        // The keyboard goes to the new window also where no window manager hands it over.
        history_window->activateWindow();
    } else {
        // A window left open may be behind the register, so it is read again before coming
        // forward. The later calls also bring it back when it was hidden or lies under another
        // window.
        history_window->reload();
        history_window->show();
        history_window->raise();
        history_window->activateWindow();
    }
}

// Builds the widgets first, then the reader names and the tab order, then the connections, and
// fills the table last. The window is a child of app.root and keeps a reference to app, which must
// therefore outlive it.
HistoryWindow::HistoryWindow(SelloriaApp& app) : QDialog(app.root), app_(app) {
    setObjectName(QStringLiteral("history_window"));
    // Closing destroys the window even while a Drive action is running. The worker thread does not
    // count on it still being there: it carries a QPointer, which _run_drive_action() tests before
    // showing an outcome.
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(QStringLiteral("Documentos emitidos"));
    resize(size_within_screen(QSize(780, 500)));
    set_colours(this, colour::TEXT, colour::BACKGROUND);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    QFrame* header = make_frame(this, QStringLiteral("history_header"), colour::HEADER);
    header->setFixedHeight(46);
    QHBoxLayout* header_layout = row_layout(header);
    header_layout->setContentsMargins(16, 0, 16, 0);
    header_layout->addWidget(make_label(header, QStringLiteral("history_title"),
                                        QStringLiteral("Documentos emitidos"), ui_font(12, true),
                                        colour::WHITE, colour::HEADER));
    header_layout->addStretch();
    layout->addWidget(header);

    QFrame* content = make_frame(this, QStringLiteral("history_content"), colour::BACKGROUND);
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(16, 12, 16, 12);
    column->setSpacing(8);
    layout->addWidget(content, 1);

    QFrame* search_row =
        make_frame(content, QStringLiteral("history_search_row"), colour::BACKGROUND);
    QHBoxLayout* search_layout = row_layout(search_row);
    QLabel* search_label =
        make_field_label(search_row, QStringLiteral("history_search_label"), "&Buscar:");
    search_layout->addWidget(search_label);
    search = make_entry(search_row, QStringLiteral("history_search"), false);
    // A label cannot take the focus, so the buddy is what makes Alt+B, from "&Buscar:", lead to
    // the search entry.
    search_label->setBuddy(search);
    search->setPlaceholderText(QStringLiteral("Documento, empresa, fecha o estado"));
    search->setClearButtonEnabled(true);
    search_layout->addWidget(search, 1);
    column->addWidget(search_row);

    table = new QTableWidget(0, COLUMN_COUNT, content);
    table->setObjectName(QStringLiteral("history_table"));
    style_table(table);
    table->setHorizontalHeaderLabels({QStringLiteral("Fecha"), QStringLiteral("Documento"),
                                      QStringLiteral("Empresa"), QStringLiteral("Estado"),
                                      QStringLiteral("Vence")});
    // Date, state and expiry take the width of their contents; document and company stretch and
    // share what is left, so a wider window gives its room to the long names.
    table->horizontalHeader()->setSectionResizeMode(DATE, QHeaderView::ResizeToContents);
    table->horizontalHeader()->setSectionResizeMode(DOCUMENT, QHeaderView::Stretch);
    table->horizontalHeader()->setSectionResizeMode(COMPANY, QHeaderView::Stretch);
    table->horizontalHeader()->setSectionResizeMode(STATE, QHeaderView::ResizeToContents);
    table->horizontalHeader()->setSectionResizeMode(EXPIRES, QHeaderView::ResizeToContents);
    // _selected() looks at the row of the first selected item alone, so more than one chosen row
    // would leave the others out of an action without a word.
    table->setSelectionMode(QAbstractItemView::SingleSelection);
    column->addWidget(table, 1);

    // The letter after each & is the button's Alt key. The letters used in this window, that of
    // the search label included, are all different; a letter used twice would no longer press its
    // button directly, so check the others before changing a text.
    btn_open_print = action_button(content, QStringLiteral("history_open_print"),
                                   QStringLiteral("&Abrir para imprimir"), colour::SUCCESS,
                                   colour::SUCCESS_ACTIVE);
    btn_share =
        action_button(content, QStringLiteral("history_share"), QStringLiteral("&Compartir"),
                      colour::PRIMARY, colour::PRIMARY_ACTIVE);
    btn_copy = action_button(content, QStringLiteral("history_copy"),
                             QStringLiteral("Copiar en&lace"), colour::NEUTRAL, colour::MUTED);
    btn_revoke =
        action_button(content, QStringLiteral("history_revoke"), QStringLiteral("&Revocar acceso"),
                      colour::WARNING, colour::WARNING_ACTIVE);
    btn_reshare = action_button(content, QStringLiteral("history_reshare"),
                                QStringLiteral("&Volver a compartir"), colour::PRIMARY,
                                colour::PRIMARY_ACTIVE);
    btn_verify = action_button(content, QStringLiteral("history_verify"),
                               QStringLiteral("Ver&ificar"), colour::TEXT, colour::MUTED);
    btn_delete = action_button(content, QStringLiteral("history_delete"),
                               QStringLiteral("&Eliminar de Drive"), colour::FAILURE,
                               colour::FAILURE_ACTIVE);
    btn_expiry =
        action_button(content, QStringLiteral("history_expiry"),
                      QStringLiteral("Cambiar ve&ncimiento"), colour::NEUTRAL, colour::MUTED);
    btn_rebuild =
        action_button(content, QStringLiteral("history_rebuild"),
                      QStringLiteral("Reconstruir &desde Drive"), colour::NEUTRAL, colour::MUTED);
    btn_export = make_button(content, QStringLiteral("history_export"),
                             QStringLiteral("E&xportar CSV"), ui_font(9));
    btn_close =
        make_button(content, QStringLiteral("history_close"), QStringLiteral("Cerrar"), ui_font(9));
    // These two need dark text on a light ground, while action_button() fixes white text, so they
    // are styled here with the same pair of calls.
    for (QPushButton* button : {btn_export, btn_close}) {
        style_flat_button(button, colour::LIGHT, colour::TEXT, 12, 6, colour::BORDER, colour::TEXT);
        add_disabled_look(button, 12, 6);
    }

    // Local actions on the first row, Drive actions on the second.
    QFrame* local_row =
        make_frame(content, QStringLiteral("history_local_row"), colour::BACKGROUND);
    QHBoxLayout* local_layout = row_layout(local_row);
    local_layout->setSpacing(8);
    for (QPushButton* button : {btn_open_print, btn_share, btn_copy})
        local_layout->addWidget(button);
    local_layout->addStretch();
    local_layout->addWidget(btn_export);
    column->addWidget(local_row);
    QFrame* drive_row =
        make_frame(content, QStringLiteral("history_drive_row"), colour::BACKGROUND);
    QHBoxLayout* drive_layout = row_layout(drive_row);
    drive_layout->setSpacing(8);
    for (QPushButton* button : {btn_revoke, btn_reshare, btn_verify, btn_delete})
        drive_layout->addWidget(button);
    drive_layout->addStretch();
    column->addWidget(drive_row);
    // The register's own upkeep in Drive, on a row of its own so the window fits small screens.
    QFrame* upkeep_row =
        make_frame(content, QStringLiteral("history_upkeep_row"), colour::BACKGROUND);
    QHBoxLayout* upkeep_layout = row_layout(upkeep_row);
    upkeep_layout->setSpacing(8);
    upkeep_layout->addWidget(btn_expiry);
    upkeep_layout->addWidget(btn_rebuild);
    upkeep_layout->addStretch();
    upkeep_layout->addWidget(btn_close);
    column->addWidget(upkeep_row);

    status_label = new OneLineLabel(content);
    status_label->setObjectName(QStringLiteral("history_status"));
    status_label->setFont(ui_font(8));
    set_colours(status_label, colour::QUIET_TEXT, colour::BACKGROUND);
    status_label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    column->addWidget(status_label);

    // What a screen reader says, and the keyboard's way: search, table, the local actions, then
    // the Drive actions and closing (Esc closes too).
    setAccessibleName(windowTitle());
    name_for_readers(search, QStringLiteral("Buscar"),
                     QStringLiteral("Filtra por documento, empresa, fecha o estado"));
    name_for_readers(table, QStringLiteral("Documentos emitidos"),
                     QStringLiteral("Un documento por fila: fecha, documento, empresa y estado"));
    name_for_readers(btn_open_print, QStringLiteral("Abrir para imprimir"),
                     QStringLiteral("Abre la copia sin contrasena del documento elegido"));
    name_for_readers(btn_share, QStringLiteral("Compartir"),
                     QStringLiteral("Comparte el enlace del documento elegido"));
    name_for_readers(btn_copy, QStringLiteral("Copiar enlace"),
                     QStringLiteral("Copia el enlace del documento elegido al portapapeles"));
    name_for_readers(btn_export, QStringLiteral("Exportar CSV"),
                     QStringLiteral("Guarda las filas visibles en un archivo CSV"));
    name_for_readers(
        btn_revoke, QStringLiteral("Revocar acceso"),
        QStringLiteral("Quita el acceso publico: el enlace deja de abrir el documento"));
    name_for_readers(btn_reshare, QStringLiteral("Volver a compartir"),
                     QStringLiteral("Devuelve el acceso publico al enlace del documento"));
    name_for_readers(btn_verify, QStringLiteral("Verificar"),
                     QStringLiteral("Comprueba que la copia en Drive es el documento emitido"));
    name_for_readers(btn_delete, QStringLiteral("Eliminar de Drive"),
                     QStringLiteral("Elimina el documento de Google Drive"));
    name_for_readers(btn_expiry, QStringLiteral("Cambiar vencimiento"),
                     QStringLiteral("Cambia o quita la fecha en que el enlace deja de funcionar"));
    name_for_readers(btn_rebuild, QStringLiteral("Reconstruir desde Drive"),
                     QStringLiteral("Recupera en el registro los documentos que estan en Google "
                                    "Drive"));
    name_for_readers(btn_close, btn_close->text());
    name_for_readers(btn_close, QStringLiteral("Cerrar"),
                     QStringLiteral("Cierra la ventana (Esc)"));
    // Each call places one widget right after the one before it, so the chain has to be built from
    // first to last. The list type is spelled out because the table and the buttons have different
    // pointer types, from which no common one would be deduced.
    QWidget* previous = search;
    for (QWidget* next : std::initializer_list<QWidget*>{
             table, btn_open_print, btn_share, btn_copy, btn_export, btn_revoke, btn_reshare,
             btn_verify, btn_delete, btn_expiry, btn_rebuild, btn_close}) {
        setTabOrder(previous, next);
        previous = next;
    }

    // The result of the last action stops mattering once the user searches. It is cleared before
    // _filter(), which ends in update_actions(); the other way round, the old result would be
    // shown once more instead of the new count.
    connect(search, &QLineEdit::textChanged, this, [this] {
        outcome_.clear();
        _filter();
    });
    connect(table, &QTableWidget::itemSelectionChanged, this, [this] {
        outcome_.clear();
        update_actions();
    });
    connect(btn_open_print, &QPushButton::clicked, this, [this] { _open_printable(); });
    connect(btn_share, &QPushButton::clicked, this, [this] { _share(); });
    connect(btn_copy, &QPushButton::clicked, this, [this] { _copy_link(); });
    connect(btn_revoke, &QPushButton::clicked, this, [this] { _revoke(); });
    connect(btn_reshare, &QPushButton::clicked, this, [this] { _share_again(); });
    connect(btn_verify, &QPushButton::clicked, this, [this] { _verify(); });
    connect(btn_delete, &QPushButton::clicked, this, [this] { _delete(); });
    connect(btn_export, &QPushButton::clicked, this, [this] { _export_csv(); });
    connect(btn_expiry, &QPushButton::clicked, this, [this] { _change_expiry(); });
    connect(btn_rebuild, &QPushButton::clicked, this, [this] { _rebuild(); });
    connect(btn_close, &QPushButton::clicked, this, &QDialog::close);

    // Centring comes first, since the position it sets is the one the next call then fits into the
    // available area.
    centre_on(this, app.root);
    // Over a main window near the screen's edge, still wholly on the screen.
    move(placed_within(pos(), size() + QSize(8, 40), desktop().available_geometry()));
    // Comes last because it uses the table, the search text, the buttons and the status label, all
    // of which must exist by now.
    reload();
}

// Reads the register again and rebuilds all rows, keeping the selection and the search. The
// selected document is copied before documents_ is replaced, because _selected() finds it by its
// row in the old list.
void HistoryWindow::reload() {
    const std::optional<history::IssuedDocument> selected = _selected();
    QString problem;
    // When the register cannot be read, the list is emptied too, so that table and documents_
    // still agree and no action works on old rows. The message waits until the end of the method.
    try {
        documents_ = app_.issued_documents->documents();
    } catch (const std::exception& error) {
        documents_.clear();
        problem = QString::fromUtf8(error.what());
    }

    // Rereading keeps the selection: no change the user made.
    QSignalBlocker quiet(table);
    // Going through zero rows drops the old items together with their selection and hidden state,
    // so nothing of an earlier document sticks to the row that takes its place.
    table->setRowCount(0);
    table->setRowCount(static_cast<int>(documents_.size()));
    for (int row = 0; row < table->rowCount(); ++row) {
        const history::IssuedDocument& document = documents_[static_cast<std::size_t>(row)];
        // In the order of Column, since the loop below uses the column number as the index.
        const QString texts[COLUMN_COUNT] = {
            local_time_text(document.issued_at), from_utf8(document.document_name),
            from_utf8(document.company), from_utf8(history::state_label(document.state)),
            from_utf8(issuing::day_label(document.expires_on))};
        for (int column = 0; column < COLUMN_COUNT; ++column) {
            auto* item = new QTableWidgetItem(texts[column]);
            item->setData(Qt::UserRole, QVariant::fromValue<qlonglong>(document.id));
            if (column == DATE)
                item->setToolTip(from_utf8(document.issued_at));
            // A row rebuilt from Drive: the PDFs on this computer are not known.
            if (column == DOCUMENT && document.printable_pdf.empty())
                item->setToolTip(
                    QStringLiteral("PDF local: desconocido (fila recuperada de "
                                   "Google Drive)"));
            if (column == STATE)
                item->setForeground(QColor(state_colour(document.state)));
            // A reader moving along the rows hears which document and in what state at once.
            if (column == DOCUMENT || column == STATE)
                item->setData(Qt::AccessibleTextRole,
                              texts[DOCUMENT] + QStringLiteral(": ") + texts[STATE]);
            // A run that did not finish: its whole row in grey italics, never taken for an
            // issued document.
            if (document.state == history::State::interrupted) {
                // This block has to follow the ones above, because it replaces the state colour
                // and the tooltips they set. An interrupted row without a local PDF, for example,
                // explains the interruption in its Documento cell, not the unknown PDF.
                QFont font = item->font();
                font.setItalic(true);
                item->setFont(font);
                item->setForeground(QColor(colour::QUIET_TEXT));
                item->setToolTip(QStringLiteral(
                    "La emision no termino: su copia en Google Drive se elimino y el enlace "
                    "no funciona."));
            }
            // The table owns the item from here on and deletes it when the row goes.
            table->setItem(row, column, item);
        }
        // The document is found again by its id, not by its row: one that stood at row 0 may stand
        // at row 1 after another was issued. If it is no longer in the register, nothing is
        // selected.
        if (selected && selected->id == document.id)
            table->selectRow(row);
    }
    // While signals were blocked, the selection handler neither cleared outcome_ nor updated the
    // buttons. The first is wanted; the second is made up for by _filter(), which ends in
    // update_actions().
    quiet.unblock();
    _filter();

    // Asked once the table is filled, so the window behind the message already shows the register
    // as it now stands.
    if (const auto aside = app_.issued_documents->take_moved_aside()) {
        desktop().warning(this, QStringLiteral("Registro recuperado"),
                          QStringLiteral("El registro de documentos estaba danado. Se guardo "
                                         "aparte como:\n") +
                              path_text(*aside) + QStringLiteral("\ny se empezo uno nuevo."));
    }
    // Has to come after _filter(), whose update_actions() writes the status line itself and would
    // cover the problem with a count of 0 documents.
    if (!problem.isEmpty())
        _show_status(problem);
}

// Hides the rows that do not contain the search text and leaves them in the table, so row numbers
// still index documents_. The whole text must occur within one cell, in any case of letters:
// "12/2026" finds a row dated "05/12/2026 10:30", but a name and a state typed together find
// nothing when they stand in separate columns.
void HistoryWindow::_filter() {
    const QString wanted = search->text().trimmed();
    for (int row = 0; row < table->rowCount(); ++row) {
        // Empty text or mere spaces match at once, so the inner loop is skipped and the row is
        // shown. Otherwise the loop ends at the first cell that matches. It relies on reload()
        // having put an item in every cell.
        bool match = wanted.isEmpty();
        for (int column = 0; column < COLUMN_COUNT && !match; ++column)
            match = table->item(row, column)->text().contains(wanted, Qt::CaseInsensitive);
        table->setRowHidden(row, !match);
    }
    update_actions();
}

// Copies the documents of the rows not hidden, in table order. The export writes this list, and
// its size is the first number in the status line.
std::vector<history::IssuedDocument> HistoryWindow::visible_documents() const {
    std::vector<history::IssuedDocument> visible;
    for (int row = 0; row < table->rowCount(); ++row) {
        if (!table->isRowHidden(row))
            visible.push_back(documents_[static_cast<std::size_t>(row)]);
    }
    return visible;
}

// Returns a copy, so that callers can hold it across a dialog or hand it to a thread while
// reload() replaces documents_. A row keeps its selection when a search hides it; it counts as no
// selection here, so no action reaches a document the user cannot see.
std::optional<history::IssuedDocument> HistoryWindow::_selected() const {
    const QList<QTableWidgetItem*> items = table->selectedItems();
    if (items.isEmpty() || table->isRowHidden(items.front()->row()))
        return std::nullopt;
    const std::size_t row = static_cast<std::size_t>(items.front()->row());
    return row < documents_.size() ? std::optional(documents_[row]) : std::nullopt;
}

// Sets the buttons and the status line from the selection, the connection and the holder of Drive.
// It has to run after a change to any of them, the taking of the lease included. With Drive free
// and a revoked document chosen, for example, sharing again, verifying and deleting are open,
// while revoking is not.
void HistoryWindow::update_actions() {
    const std::optional<history::IssuedDocument> document = _selected();
    // Only a document whose copy is in Drive and whose last request has ended has a link to
    // hand out and actions to take.
    const bool present = document && (document->state == history::State::shared ||
                                      document->state == history::State::revoked ||
                                      document->state == history::State::expired);
    // Read once, so the buttons and the status line below follow from the same answer.
    const std::optional<issuing::DriveUse> holder = app_.session->holder();
    const bool connected = app_.drive_connected();
    const bool drive_free = connected && !holder;
    // Depends on the local copy alone, not on Drive: a document deleted from Drive can still be
    // opened for printing if its path is known. Whether the file still exists is checked on the
    // click.
    btn_open_print->setEnabled(document.has_value() && !document->printable_pdf.empty() &&
                               document->state != history::State::interrupted &&
                               document->state != history::State::issuing);
    // Sharing and copying hand out the link stored in the register, so they work without a
    // connection and while Drive is busy.
    btn_share->setEnabled(present);
    btn_copy->setEnabled(present);
    btn_revoke->setEnabled(drive_free && present && document->state == history::State::shared);
    btn_reshare->setEnabled(drive_free && present && document->state != history::State::shared);
    // Does not ask for present, as _verify() has an answer of its own for a file that is no longer
    // in Drive.
    btn_verify->setEnabled(drive_free && document && !history::is_pending(document->state) &&
                           document->state != history::State::interrupted);
    btn_delete->setEnabled(drive_free && present);
    btn_expiry->setEnabled(drive_free && present);
    btn_rebuild->setEnabled(drive_free);
    btn_export->setEnabled(!visible_documents().empty());

    if (holder == issuing::DriveUse::register_action)
        return;  // the label says what is under way
    // The order of these branches is their priority: no connection, then another use of Drive,
    // then the last outcome, then the count.
    if (!connected) {
        _show_status(QStringLiteral(
            "Conecte con Google Drive para revocar, volver a compartir, verificar o eliminar."));
    } else if (holder) {
        // The outcome is dropped, not just covered, so it does not come back as news when the
        // other use of Drive ends.
        outcome_.clear();
        _show_status(QStringLiteral("Espere a que termine para usar Google Drive. ") +
                     from_utf8(issuing::drive_use_text(*holder)));
    } else if (!outcome_.isEmpty()) {
        _show_status(outcome_);
    } else {
        // With 40 documents and a search that leaves 3 rows, the line reads "3 de 40 documentos."
        _show_status(QString::number(visible_documents().size()) + QStringLiteral(" de ") +
                     QString::number(documents_.size()) + QStringLiteral(" documentos."));
    }
}

// The new text is compared with the label before the label is set; set first, the two would always
// be equal and nothing would be read out. Repeated calls with the same text stay silent, which
// matters because coming back to the window runs update_actions() each time.
void HistoryWindow::_show_status(const QString& text) {
    // Read out when it changes: the line says what the window's actions and searches did,
    // away from the focus.
    if (text != status_label->text())
        announce(this, text);
    status_label->setText(text);
}

bool HistoryWindow::event(QEvent* event) {
    // The connection and a run change in the main window: look again when coming back.
    if (event->type() == QEvent::WindowActivate)
        update_actions();
    return QDialog::event(event);
}

// Enter in the search entry moves on to the table. The key is not passed on, because QDialog
// answers Enter by pressing its default button, if it has one, and a search should not start an
// action. Key_Enter is the one on the number pad.
void HistoryWindow::keyPressEvent(QKeyEvent* event) {
    if (focusWidget() == search &&
        (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter)) {
        table->setFocus(Qt::TabFocusReason);
        // The first row found is chosen, so the actions apply to it at once.
        if (table->selectedItems().isEmpty()) {
            for (int row = 0; row < table->rowCount(); ++row) {
                if (!table->isRowHidden(row)) {
                    table->selectRow(row);
                    break;
                }
            }
        }
        return;
    }
    QDialog::keyPressEvent(event);
}

void HistoryWindow::_open_printable() {
    const std::optional<history::IssuedDocument> document = _selected();
    if (!document)
        return;
    const QString path = path_text(document->printable_pdf);
    // With an error code, exists() does not throw; a path that cannot be examined returns false
    // and gets the same warning as a missing file.
    std::error_code error;
    if (!std::filesystem::exists(document->printable_pdf, error)) {
        desktop().warning(this, QStringLiteral("Archivo no encontrado"),
                          QStringLiteral("La copia para imprimir ya no existe:\n") + path);
        return;
    }
    desktop().open_file(path);
}

void HistoryWindow::_share() {
    if (const std::optional<history::IssuedDocument> document = _selected()) {
        app_._show_share_dialog(from_utf8(document->link),
                                share_company(from_utf8(document->company)));
    }
}

void HistoryWindow::_copy_link() {
    if (const std::optional<history::IssuedDocument> document = _selected()) {
        desktop().copy_to_clipboard(from_utf8(document->link));
        desktop().information(this, QStringLiteral("Enlace copiado"),
                              QStringLiteral("El enlace fue copiado al portapapeles."));
    }
}

// Shows the pattern of the Drive actions: the document is copied into the work, since the
// selection may change while the thread runs. The text the work returns is shown as its success
// message, and an exception becomes the error message.
void HistoryWindow::_revoke() {
    const std::optional<history::IssuedDocument> document = _selected();
    if (!document)
        return;
    _run_drive_action(
        QStringLiteral("Revocar acceso"), QStringLiteral("Revocando el acceso publico..."),
        [document = *document](issuing::DriveSession& session, issuing::DriveLease& lease) {
            session.revoke_access(lease, document);
            return QStringLiteral("Acceso revocado: el enlace ya no abre el documento.");
        });
}

void HistoryWindow::_share_again() {
    const std::optional<history::IssuedDocument> document = _selected();
    if (!document)
        return;
    // A link whose date passed would be revoked again at once: a new date, or none, first.
    if (document->state == history::State::expired || issuing::has_expired(*document)) {
        const std::optional<std::string> expires_on = ask_expiry()(
            this, QStringLiteral("Volver a compartir"),
            QStringLiteral("El vencimiento de este documento ya paso. Elija hasta que dia "
                           "funcionara el enlace, o desmarque la fecha para que no venza."),
            document->expires_on);
        // No value means the user cancelled and nothing is done. Empty text is an answer: the link
        // is shared with no expiry. "2026-12-31" shares it until that day.
        if (!expires_on)
            return;
        _run_drive_action(QStringLiteral("Volver a compartir"),
                          QStringLiteral("Compartiendo de nuevo..."),
                          [document = *document, expires_on = *expires_on](
                              issuing::DriveSession& session, issuing::DriveLease&) {
                              session.guarded([&] {
                                  issuing::share_again_until(session.drive(), session.issued(),
                                                             document, expires_on);
                              });
                              return QStringLiteral(
                                  "Documento compartido de nuevo: el enlace vuelve a funcionar.");
                          });
        return;
    }
    _run_drive_action(
        QStringLiteral("Volver a compartir"), QStringLiteral("Compartiendo de nuevo..."),
        [document = *document](issuing::DriveSession& session, issuing::DriveLease& lease) {
            session.share_again(lease, document);
            return QStringLiteral("Documento compartido de nuevo: el enlace vuelve a funcionar.");
        });
}

void HistoryWindow::_verify() {
    const std::optional<history::IssuedDocument> document = _selected();
    if (!document)
        return;
    _run_drive_action(
        QStringLiteral("Verificar documento"), QStringLiteral("Descargando la copia de Drive..."),
        [document = *document](issuing::DriveSession& session, issuing::DriveLease&) {
            // No content means the file is gone from Drive. That is an answer to the question
            // asked, so it is returned as text and shown as information, not as an error.
            const std::optional<std::string> content =
                session.guarded([&] { return session.drive().download_file(document.file_id); });
            if (!content)
                return QStringLiteral("No encontrado: el archivo ya no esta en Google Drive.");
            // The downloaded content is judged against the register's row as it was on the click.
            // Whatever the verdict, it counts as a completed check and appears in the information
            // box.
            return QString::fromStdString(
                issuing::verdict_message(issuing::judge_copy(*content, document), document));
        });
}

void HistoryWindow::_delete() {
    const std::optional<history::IssuedDocument> document = _selected();
    if (!document)
        return;
    // Asked before the Drive lease is taken, so Drive is not held while the user decides.
    const bool confirmed = desktop().question(
        this, QStringLiteral("Eliminar de Drive"),
        QStringLiteral("Se eliminara de Google Drive el documento\n") +
            from_utf8(document->document_name) +
            QStringLiteral("\ny su enlace dejara de funcionar. Esta accion no se puede "
                           "deshacer.\n\nDesea continuar?"));
    if (!confirmed)
        return;
    _run_drive_action(
        QStringLiteral("Eliminar de Drive"), QStringLiteral("Eliminando el documento de Drive..."),
        [document = *document](issuing::DriveSession& session, issuing::DriveLease& lease) {
            session.delete_from_drive(lease, document);
            return QStringLiteral("El documento se elimino de Google Drive.");
        });
}

void HistoryWindow::_change_expiry() {
    const std::optional<history::IssuedDocument> document = _selected();
    if (!document)
        return;
    const std::optional<std::string> expires_on =
        ask_expiry()(this, QStringLiteral("Cambiar vencimiento"),
                     QStringLiteral("Ultimo dia en que el enlace abre el documento\n") +
                         from_utf8(document->document_name) +
                         QStringLiteral("\n(desmarque la fecha para que no venza):"),
                     document->expires_on);
    // Confirming the date already stored, or no date where there was none, ends here without a
    // request to Drive.
    if (!expires_on || *expires_on == document->expires_on)
        return;
    _run_drive_action(
        QStringLiteral("Cambiar vencimiento"), QStringLiteral("Cambiando el vencimiento..."),
        [document = *document, expires_on = *expires_on](issuing::DriveSession& session,
                                                         issuing::DriveLease&) -> QString {
            session.guarded([&] {
                issuing::change_expiry(session.drive(), session.issued(), document, expires_on);
            });
            if (expires_on.empty())
                return QStringLiteral("El documento ya no tiene vencimiento.");
            return QStringLiteral("El enlace funcionara hasta el ") +
                   from_utf8(issuing::day_label(expires_on)) + QStringLiteral(" inclusive.");
        });
}

// Works on the whole register, so it needs no selection, and its button depends on Drive alone.
// The summary of the rebuild becomes the success message.
void HistoryWindow::_rebuild() {
    _run_drive_action(
        QStringLiteral("Reconstruir desde Drive"),
        QStringLiteral("Leyendo los documentos de Selloria en Google Drive..."),
        [](issuing::DriveSession& session, issuing::DriveLease&) {
            return from_utf8(session.guarded([&] {
                return issuing::rebuild_register(session.drive(), session.issued()).summary();
            }));
        });
}

// Writes the rows the search has left visible, in table order, and not the whole register.
void HistoryWindow::_export_csv() {
    const std::vector<history::IssuedDocument> visible = visible_documents();
    if (visible.empty())
        return;
    const QString suggested = path_text(config::OUTPUT_DIR / "documentos_emitidos.csv");
    const QString path =
        desktop().save_file_name(this, QStringLiteral("Exportar CSV"), suggested,
                                 QStringLiteral("Archivos CSV (*.csv);;Todos los archivos (*)"));
    if (path.isEmpty())
        return;
    const std::string csv = history::to_csv(visible);
    // QSaveFile writes to a temporary file and puts it in place of the chosen one at commit(). If
    // opening, writing or committing fails, or fewer bytes are written than the text has, a file
    // already there under that name keeps its old content.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) ||
        file.write(csv.data(), static_cast<qint64>(csv.size())) !=
            static_cast<qint64>(csv.size()) ||
        !file.commit()) {
        desktop().error(this, QStringLiteral("Exportar CSV"),
                        QStringLiteral("No se pudo guardar el archivo:\n") + path);
        return;
    }
    desktop().information(this, QStringLiteral("Exportar CSV"),
                          QStringLiteral("Se exportaron ") + QString::number(visible.size()) +
                              QStringLiteral(" documentos a:\n") + path);
}

// Runs work on a thread of its own while holding Drive, then shows its outcome. Call it on the
// interface thread. The work itself runs outside that thread, so it must not touch widgets or
// members of the window and should use just what it captured and the session and lease it is
// given.
void HistoryWindow::_run_drive_action(const QString& title, const QString& busy_text,
                                      DriveAction work) {
    if (!app_.drive_connected())
        return;
    std::optional<issuing::DriveLease> lease =
        app_.session->try_acquire(issuing::DriveUse::register_action);
    // Something else took Drive after the buttons were last set. The action is dropped without
    // waiting, which would freeze the window, and update_actions() greys the Drive buttons and
    // names the holder.
    if (!lease) {
        update_actions();
        return;
    }
    // With the lease taken, this greys the Drive buttons and leaves the status line alone, so the
    // busy text set next stays until the outcome arrives.
    update_actions();
    _show_status(busy_text);

    // Becomes null when the window is destroyed. It is tested and used on the interface thread,
    // where widgets are destroyed too, so the window cannot vanish between the test and the first
    // use.
    QPointer<HistoryWindow> window(this);
    // The worker holds Drive until it ends, whatever becomes of this window; the outcome goes
    // through the interface thread's queue. A lost authorization reaches the main window
    // through the session.
    std::thread([session = app_.session, lease = std::move(*lease), window, title,
                 work = std::move(work)]() mutable {
        QString text;
        bool succeeded = false;
        // An exception that left the thread's function would end the whole program, so both kinds
        // are turned into text here.
        try {
            text = work(*session, lease);
            succeeded = true;
        } catch (const std::exception& error) {
            text = QString::fromUtf8(error.what());
        } catch (...) {
            text = QStringLiteral("Error desconocido.");
        }
        // Released before the outcome is queued. Otherwise the reload() below could still find
        // Drive held by this action and leave the Drive buttons grey.
        lease.release();
        // Sent to the application object, not to the window, which may be gone by now; the
        // application's thread is the one that runs the function.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [window, title, text, succeeded] {
                // With the window closed, no outcome is shown; what the action did in Drive and in
                // the register stands.
                if (!window)
                    return;
                // Comes before outcome_ is set, since reload() ends up writing and reading out the
                // status line: the outcome would be heard there and again in the message box. Kept
                // afterwards, outcome_ lets update_actions() leave the same text in place when the
                // window becomes active again after the box.
                window->reload();
                window->outcome_ = text;
                // The message box below reads it out.
                window->status_label->setText(text);
                if (succeeded)
                    desktop().information(window, title, text);
                else
                    desktop().error(window, title, text);
            },
            Qt::QueuedConnection);
    }).detach();
}

}  // namespace app
