/*
 * Builds the queue dialog, connects its controls to the queue's operations, and decides which of
 * them are usable and when the window may close. The header button opens one dialog at a time, and
 * the clicks lead to adding, removing, running, retrying or exporting rows. Availability is worked
 * out again from rows_, running_, cancelling_, the password choice and the selection, so code that
 * changes one of these has to call _update_buttons() afterwards. Closing goes through
 * _may_close(), which turns a close during a run into a cancel. The run's last posted step then
 * calls close() once running_ is false.
 */
#include "app/batch_window.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QTableWidget>
#include <QVBoxLayout>
#include <algorithm>
#include <initializer_list>

#include "app/desktop_services.h"
#include "app/expiry_field.h"
#include "app/selloria_app.h"
#include "app/ui_style.h"

namespace app {

// The click handler keeps a reference to the app, so the app must outlive the header. The header
// is the connection's context: when it is destroyed, the connection goes with it.
void add_batch_button(SelloriaApp& app, QWidget* header, QHBoxLayout* header_layout) {
    QPushButton* button = make_button(header, QStringLiteral("btn_batch"),
                                      QStringLiteral("Va&rios documentos"), ui_font(9));
    style_flat_button(button, colour::TEXT, colour::LIGHT, 10, 4, colour::MUTED, colour::WHITE);
    name_for_readers(button, QStringLiteral("Varios documentos"),
                     QStringLiteral("Emite varios documentos Word de una vez, con una contrasena "
                                    "para todos o una lista de contrasenas"));
    header_layout->addWidget(button);
    header_layout->addSpacing(6);
    QObject::connect(button, &QPushButton::clicked, header, [&app] {
        // An open queue is found by its object name among the main window's descendants, so a
        // second click brings it forward with its rows. Changing the name in the constructor
        // without changing it here would open a second queue.
        auto* existing = app.root->findChild<BatchWindow*>(QStringLiteral("batch_window"));
        // No pointer is kept: the main window owns the dialog as its parent, and the dialog
        // deletes itself when closed.
        BatchWindow* window = existing != nullptr ? existing : new BatchWindow(app);
        window->show();
        window->raise();
        window->activateWindow();
    });
}

// The widgets are made first, then named for screen readers, put in tab order and connected.
// _update_buttons() comes last because it dereferences nearly all the controls made here.
BatchWindow::BatchWindow(SelloriaApp& app) : QDialog(app.root), app_(app) {
    setObjectName(QStringLiteral("batch_window"));
    // Closing destroys the dialog and the queue in it, so the next click on the header button
    // starts with an empty one. This is why _may_close() asks before links are lost.
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(QStringLiteral("Varios documentos"));
    setAcceptDrops(true);
    resize(size_within_screen(QSize(760, 560)));
    set_colours(this, colour::TEXT, colour::BACKGROUND);
    // The main window's entries: one-pixel border, "*" as the mask.
    setStyleSheet(QStringLiteral("QLineEdit { border: 1px solid palette(dark); padding: 2px 1px;"
                                 " lineedit-password-character: 42; }"
                                 " QLineEdit:focus { border: 2px solid %1; padding: 1px 0px; }")
                      .arg(colour::PRIMARY_ACTIVE));

    auto* layout = new QVBoxLayout(this);
    // No margins here, so the header's colour reaches the window's edges; the content column below
    // has margins of its own.
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    QFrame* header = make_frame(this, QStringLiteral("batch_header"), colour::HEADER);
    header->setFixedHeight(46);
    QHBoxLayout* header_layout = row_layout(header);
    header_layout->setContentsMargins(16, 0, 16, 0);
    header_layout->addWidget(make_label(header, QStringLiteral("batch_title"),
                                        QStringLiteral("Varios documentos"), ui_font(12, true),
                                        colour::WHITE, colour::HEADER));
    header_layout->addStretch();
    layout->addWidget(header);

    QFrame* content = make_frame(this, QStringLiteral("batch_content"), colour::BACKGROUND);
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(16, 12, 16, 12);
    column->setSpacing(8);
    // The stretch gives the content all the spare height, while the header stays at its fixed 46
    // pixels.
    layout->addWidget(content, 1);

    QLabel* hint = make_label(
        content, QStringLiteral("batch_hint"),
        QStringLiteral("Agregue documentos Word (o arrastrelos aqui) y elija sus contrasenas."),
        ui_font(9), colour::QUIET_TEXT, colour::BACKGROUND);
    hint->setWordWrap(true);
    column->addWidget(hint);

    auto* source_row = new QHBoxLayout;
    // Both radio buttons have the same parent, which makes them exclusive without a button group.
    // One is checked from the start, so one_password alone tells which source of passwords is in
    // use.
    one_password = new QRadioButton(QStringLiteral("&Una contrasena para todos"), content);
    one_password->setObjectName(QStringLiteral("one_password"));
    one_password->setChecked(true);
    list_passwords = new QRadioButton(QStringLiteral("Lista de contra&senas (CSV)"), content);
    list_passwords->setObjectName(QStringLiteral("list_passwords"));
    for (QRadioButton* choice : {one_password, list_passwords}) {
        choice->setFont(ui_font(9));
        set_colours(choice, colour::TEXT, colour::BACKGROUND);
        source_row->addWidget(choice);
    }
    source_row->addStretch(1);
    column->addLayout(source_row);

    QFrame* password_row =
        make_frame(content, QStringLiteral("batch_password_row"), colour::BACKGROUND);
    QHBoxLayout* password_layout = row_layout(password_row);
    QLabel* password_label = make_field_label(password_row, QStringLiteral("batch_password_label"),
                                              QStringLiteral("C&ontrasena:"));
    password = make_entry(password_row, QStringLiteral("batch_password"), true);
    // The buddy makes the label's Alt shortcut move the focus to the entry, since a label does not
    // take typing itself.
    password_label->setBuddy(password);
    show_passwords = new QCheckBox(QStringLiteral("&Ver"), password_row);
    show_passwords->setObjectName(QStringLiteral("batch_show_passwords"));
    show_passwords->setFont(ui_font(8));
    set_colours(show_passwords, colour::TEXT, colour::BACKGROUND);
    password_layout->addWidget(password_label);
    password_layout->addWidget(password, 1);
    password_layout->addSpacing(6);
    password_layout->addWidget(show_passwords);
    column->addWidget(password_row);
    QFrame* password2_row =
        make_frame(content, QStringLiteral("batch_password2_row"), colour::BACKGROUND);
    QHBoxLayout* password2_layout = row_layout(password2_row);
    QLabel* password2_label = make_field_label(
        password2_row, QStringLiteral("batch_password2_label"), QStringLiteral("Con&firmar:"));
    password2 = make_entry(password2_row, QStringLiteral("batch_password2"), true);
    password2_label->setBuddy(password2);
    password2_layout->addWidget(password2_label);
    password2_layout->addWidget(password2, 1);
    password2_layout->addSpacing(6);
    expiry = new ExpiryField(password2_row);
    password2_layout->addWidget(expiry);
    column->addWidget(password2_row);

    // The secondary buttons share this helper so that they look alike; the start button is made
    // separately in the primary colour. The name becomes the object name and is converted as
    // Latin-1, so it should stay plain ASCII.
    const auto light_button = [content](const char* name, const QString& text) {
        QPushButton* button = make_button(content, QString::fromLatin1(name), text, ui_font(9));
        style_flat_button(button, colour::LIGHT, colour::TEXT, 12, 6, colour::BORDER, colour::TEXT);
        add_disabled_look(button, 12, 6);
        return button;
    };
    auto* add_row = new QHBoxLayout;
    add_row->setSpacing(8);
    btn_add = light_button("btn_batch_add", QStringLiteral("&Agregar documentos..."));
    btn_list = light_button("btn_batch_list", QStringLiteral("Elegir &lista..."));
    btn_remove = light_button("btn_batch_remove", QStringLiteral("&Quitar"));
    btn_remove->setToolTip(QStringLiteral("Quita de la cola las filas elegidas (Supr)"));
    list_label = new OneLineLabel(content);
    list_label->setObjectName(QStringLiteral("batch_list_label"));
    list_label->setFont(ui_font(9));
    set_colours(list_label, colour::QUIET_TEXT, colour::BACKGROUND);
    add_row->addWidget(btn_add);
    add_row->addWidget(btn_list);
    // The label takes the spare width, which keeps the remove button at the right edge whatever
    // the label says.
    add_row->addWidget(list_label, 1);
    add_row->addWidget(btn_remove);
    column->addLayout(add_row);

    // Starts without rows; _show_all_rows() sets their number from the queue. The header labels
    // below must follow the order of the DOCUMENT, STATE and LINK columns, which the cells are
    // written by.
    table = new QTableWidget(0, 3, content);
    table->setObjectName(QStringLiteral("batch_table"));
    style_table(table);
    table->setHorizontalHeaderLabels(
        {QStringLiteral("Documento"), QStringLiteral("Estado"), QStringLiteral("Enlace")});
    // The name whole, the state in the room left, the link cut in its middle (the whole one in
    // its tooltip, and Ctrl+C copies it).
    table->horizontalHeader()->setSectionResizeMode(DOCUMENT, QHeaderView::ResizeToContents);
    table->horizontalHeader()->setSectionResizeMode(STATE, QHeaderView::Stretch);
    // The link column starts at 200 pixels and can be dragged wider, unlike the other two, whose
    // widths the header manages.
    table->horizontalHeader()->setSectionResizeMode(LINK, QHeaderView::Interactive);
    table->horizontalHeader()->resizeSection(LINK, 200);
    table->setTextElideMode(Qt::ElideMiddle);
    // Several rows can be picked with Ctrl or Shift and removed together.
    table->setSelectionMode(QAbstractItemView::ExtendedSelection);
    column->addWidget(table, 1);

    progress = new QProgressBar(content);
    progress->setObjectName(QStringLiteral("batch_progress"));
    // A range of 0 to 0 would show Qt's moving busy indicator, so an idle bar gets a maximum of 1.
    // _run() replaces it with the number of documents in the run.
    progress->setRange(0, 1);
    progress->setValue(0);
    progress->setFont(ui_font(9));
    // "3 de 7": the documents finished of those in the run; cancelled ones never count.
    progress->setFormat(QStringLiteral("%v de %m"));
    progress->setTextVisible(false);  // until a run has a count to show
    progress->setStyleSheet(
        QString("QProgressBar { background-color: %1; border: 1px solid %2;"
                " color: %3; text-align: center; min-height: 18px; }"
                " QProgressBar::chunk { background-color: %4; }")
            .arg(colour::WHITE, colour::BORDER, colour::TEXT, colour::CONNECTED));
    column->addWidget(progress);

    summary_label = new QLabel(content);
    summary_label->setObjectName(QStringLiteral("batch_summary"));
    summary_label->setFont(ui_font(9, true));
    // Out of the Tab order while it is empty; _show_summary() changes the policy along with the
    // text.
    summary_label->setFocusPolicy(Qt::NoFocus);
    // The transparent border takes up the same 2 pixels as the focused one, so the text does not
    // shift when the label gets the focus at the end of a run.
    summary_label->setStyleSheet(QString("QLabel { color: %1; border: 2px solid transparent; }"
                                         " QLabel:focus { border-color: %2; }")
                                     .arg(colour::TEXT, colour::HEADER));
    column->addWidget(summary_label);

    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(8);
    btn_start = make_button(content, QStringLiteral("btn_batch_start"),
                            QStringLiteral("&Emitir todos"), ui_font(10, true));
    style_flat_button(btn_start, colour::PRIMARY, colour::WHITE, 16, 6, colour::PRIMARY_ACTIVE,
                      colour::WHITE);
    add_disabled_look(btn_start, 16, 6);
    btn_cancel = light_button("btn_batch_cancel", QStringLiteral("&Cancelar"));
    btn_retry = light_button("btn_batch_retry", QStringLiteral("&Reintentar fallidos"));
    btn_export = light_button("btn_batch_export", QStringLiteral("E&xportar enlaces (CSV)..."));
    btn_close = light_button("btn_batch_close", QStringLiteral("Cerrar"));
    buttons->addWidget(btn_start);
    buttons->addWidget(btn_cancel);
    buttons->addWidget(btn_retry);
    buttons->addStretch(1);
    buttons->addWidget(btn_export);
    buttons->addWidget(btn_close);
    column->addLayout(buttons);
    // Enter in the password entries starts the run, not the first button of the window.
    for (QPushButton* button : findChildren<QPushButton*>())
        button->setAutoDefault(false);
    // The loop above reaches only buttons that already exist. Push buttons in a dialog are
    // auto-default unless told otherwise, so one created after this point would compete for Enter.
    btn_start->setDefault(true);

    // What a screen reader says, and the keyboard's way through the window.
    setAccessibleName(windowTitle());
    // These names repeat the visible captions without the "&" of the shortcuts, so a caption
    // changed above needs the same change here.
    name_for_readers(one_password, QStringLiteral("Una contrasena para todos"));
    name_for_readers(list_passwords, QStringLiteral("Lista de contrasenas (CSV)"),
                     QStringLiteral("Cada documento con su contrasena, de un archivo CSV"));
    name_for_readers(password, QStringLiteral("Contrasena"),
                     QStringLiteral("Contrasena con la que se abriran todos los documentos"));
    name_for_readers(password2, QStringLiteral("Confirmar contrasena"),
                     QStringLiteral("Repita la misma contrasena"));
    name_for_readers(show_passwords, QStringLiteral("Ver contrasenas"),
                     QStringLiteral("Muestra u oculta el texto de las contrasenas"));
    name_for_readers(btn_add, QStringLiteral("Agregar documentos"),
                     QStringLiteral("Elige uno o varios documentos Word para la cola"));
    name_for_readers(btn_list, QStringLiteral("Elegir lista"),
                     QStringLiteral("Toma documentos y contrasenas de un archivo CSV"));
    name_for_readers(btn_remove, QStringLiteral("Quitar"),
                     QStringLiteral("Quita de la cola las filas elegidas (Supr)"));
    name_for_readers(table, QStringLiteral("Cola de documentos"),
                     QStringLiteral("Un documento por fila: documento, estado y enlace. Ctrl+C "
                                    "copia el enlace de la fila elegida"));
    name_for_readers(progress, QStringLiteral("Progreso de la emision"));
    name_for_readers(btn_start, QStringLiteral("Emitir todos"),
                     QStringLiteral("Emite los documentos de la cola que aun no se emitieron"));
    name_for_readers(btn_cancel, QStringLiteral("Cancelar"),
                     QStringLiteral("Detiene la cola cuando terminen los documentos en curso"));
    name_for_readers(btn_retry, QStringLiteral("Reintentar fallidos"));
    name_for_readers(btn_export, QStringLiteral("Exportar enlaces (CSV)"),
                     QStringLiteral("Guarda documento, enlace e id de Drive, sin contrasenas"));
    name_for_readers(btn_close, QStringLiteral("Cerrar"),
                     QStringLiteral("Cierra la ventana (Esc)"));
    // Links the controls in pairs, each one following the last, so the order of the list is the
    // order of the Tab key. A new control has to be added at its place in it. The summary label
    // has a place even though it takes no focus while empty.
    QWidget* previous = one_password;
    for (QWidget* next : std::initializer_list<QWidget*>{
             list_passwords, password, show_passwords, password2, expiry->enabled, expiry->date,
             btn_add, btn_list, btn_remove, table, summary_label, btn_start, btn_cancel, btn_retry,
             btn_export, btn_close}) {
        setTabOrder(previous, next);
        previous = next;
    }

    connect(btn_add, &QPushButton::clicked, this, [this] {
        const QStringList chosen =
            desktop().open_file_names(this, QStringLiteral("Agregar documentos Word"), QString(),
                                      QStringLiteral("Documentos Word (*.docx)"));
        // Cancelling the file dialog gives an empty list, and the queue is left as it was.
        if (!chosen.isEmpty())
            add_documents(chosen);
    });
    connect(btn_list, &QPushButton::clicked, this, [this] {
        const QString chosen =
            desktop().open_file_name(this, QStringLiteral("Elegir lista de contrasenas"), QString(),
                                     QStringLiteral("Listas CSV (*.csv)"));
        if (!chosen.isEmpty())
            use_list(chosen);
    });
    // Exclusive buttons change together, so this one signal covers both directions: it fires when
    // one_password is checked and when the list is chosen instead.
    connect(one_password, &QRadioButton::toggled, this, [this] { _update_buttons(); });
    // Both entries follow the one box, so that the password and its confirmation can be compared
    // by eye. Only the display changes, not the text.
    connect(show_passwords, &QCheckBox::toggled, this, [this](bool shown) {
        const auto mode = shown ? QLineEdit::Normal : QLineEdit::Password;
        password->setEchoMode(mode);
        password2->setEchoMode(mode);
    });
    connect(table, &QTableWidget::itemSelectionChanged, this, [this] { _update_buttons(); });
    connect(btn_remove, &QPushButton::clicked, this, [this] { remove_selected(); });
    connect(btn_start, &QPushButton::clicked, this, [this] { start(); });
    connect(btn_cancel, &QPushButton::clicked, this, [this] { cancel(); });
    connect(btn_retry, &QPushButton::clicked, this, [this] { retry_failed(); });
    connect(btn_export, &QPushButton::clicked, this, [this] {
        const QString path =
            desktop().save_file_name(this, QStringLiteral("Exportar enlaces"),
                                     QStringLiteral("enlaces.csv"), QStringLiteral("CSV (*.csv)"));
        if (path.isEmpty())
            return;
        // The mark is cleared only after a successful write. After a failed export, closing the
        // window still warns that the links were not saved.
        if (export_links(path)) {
            links_unexported_ = false;
        } else {
            desktop().error(this, QStringLiteral("Exportar enlaces"),
                            QStringLiteral("No se pudo escribir el archivo:\n") + path);
        }
    });
    // close() sends a close event, so this button gets the same questions as the window's own
    // close box.
    connect(btn_close, &QPushButton::clicked, this, &QWidget::close);
    // Sets the opening state: with an empty queue, the start, cancel, retry, remove and export
    // buttons are disabled.
    _update_buttons();
}

// Handles two keys for the table and leaves the rest to QDialog, which turns Escape into reject()
// and Enter into a press of the default button. With the focus in an entry, in_table is false, so
// deleting text there cannot remove rows.
void BatchWindow::keyPressEvent(QKeyEvent* event) {
    // Keys the table passes on while it has the window's focus.
    const bool in_table = focusWidget() == table;
    if (in_table && event->matches(QKeySequence::Delete)) {
        remove_selected();
        return;
    }
    if (in_table && event->matches(QKeySequence::Copy)) {
        const int row = table->currentRow();
        // The current row is -1 when there is none, so the bounds are tested before rows_ is
        // indexed, and the issue is tested before its link is read. With 3 rows, only 0 to 2 pass.
        if (row >= 0 && row < int(rows_.size()) && rows_[std::size_t(row)].outcome.issued) {
            desktop().copy_to_clipboard(
                QString::fromStdString(rows_[std::size_t(row)].outcome.issued->link));
        }
        // The key counts as handled even when the row has no link; the clipboard then keeps what
        // it had.
        return;
    }
    QDialog::keyPressEvent(event);
}

// Works everything out afresh instead of tracking changes, so it can be called at any time and in
// any order. While a run is on, the inputs and the queue's actions are disabled and only cancel
// may be enabled; the close button is not touched here.
void BatchWindow::_update_buttons() {
    // The same condition as in retry_failed(), so the button is enabled only when a retry would
    // find rows. A list line that did not parse is left out of both.
    const bool any_failed = std::any_of(rows_.begin(), rows_.end(), [](const Row& row) {
        return (row.outcome.state == issuing::ItemState::failed ||
                row.outcome.state == issuing::ItemState::cancelled) &&
               row.item.error.empty();
    });
    // Issued now or earlier (a skipped row carries its earlier issue): either has a link.
    const bool any_issued = std::any_of(
        rows_.begin(), rows_.end(), [](const Row& row) { return row.outcome.issued.has_value(); });
    // Rows whose list line did not parse count too while they are queued, because start() also
    // collects rows by this state alone.
    const bool any_pending = std::any_of(rows_.begin(), rows_.end(), [](const Row& row) {
        return row.outcome.state == issuing::ItemState::queued;
    });
    // The typed password and the expiry date apply only when one password serves all the
    // documents. During a run they are locked whichever source is chosen.
    password->setEnabled(!running_ && one_password->isChecked());
    password2->setEnabled(!running_ && one_password->isChecked());
    show_passwords->setEnabled(!running_ && one_password->isChecked());
    expiry->setEnabled(!running_ && one_password->isChecked());
    btn_add->setEnabled(!running_);
    btn_list->setEnabled(!running_);
    // selectedRows() reports a row only when all its cells are selected, so a partly selected row
    // would not enable the button.
    btn_remove->setEnabled(!running_ && !table->selectionModel()->selectedRows().isEmpty());
    btn_start->setEnabled(!running_ && any_pending);
    // cancel() sets cancelling_, which disables the button until the run ends, so a second press
    // is not possible.
    btn_cancel->setEnabled(running_ && !cancelling_);
    // The summary's wording depends on running_ and cancelling_, so it is refreshed together with
    // the buttons.
    _show_summary();
    btn_retry->setEnabled(!running_ && any_failed);
    btn_export->setEnabled(!running_ && any_issued);
}

// Returns true when the window may close now, asking the user where something would be lost. A
// false answer means either that the user refused or that the closing waits for the end of the
// run, which close_after_run_ tells apart.
bool BatchWindow::_may_close() {
    // One closing can pass here twice: closeEvent() asks first, then QDialog::closeEvent() calls
    // reject(), which asks again. The remembered answer spares the user a repeated question.
    if (close_confirmed_)
        return true;
    if (running_) {
        // Closing during a run is a cancel first: the window closes once the run has ended.
        if (close_after_run_)
            return false;
        const bool cancel_and_close = desktop().question(
            this, QStringLiteral("Emision en curso"),
            QStringLiteral("Hay una emision en curso. Desea cancelarla?\n\nLos documentos "
                           "que ya se estan subiendo terminan; los demas no se emiten. La "
                           "ventana se cierra al terminar."));
        // Refusing changes nothing: the run goes on and no later close is scheduled.
        if (!cancel_and_close)
            return false;
        // The run may have ended while the question was open: then the window closes now, as
        // after a run, and no answer waits for a later one.
        if (running_) {
            // The run's last step reads this flag and calls close(), which comes back here with
            // running_ false. If links were issued meanwhile, the question below is still asked
            // then. Until that moment the window stays open and goes on showing the documents that
            // finish.
            close_after_run_ = true;
            cancel();
            return false;
        }
    }
    // Asked only when documents have been issued since the last successful export, so an unused or
    // exported queue closes without a question.
    if (links_unexported_ &&
        !desktop().question(
            this, QStringLiteral("Cerrar la cola"),
            QStringLiteral("Los enlaces de esta cola no se exportaron. Si cierra la ventana, la "
                           "cola se pierde (los documentos emitidos siguen en Documentos "
                           "emitidos).\n\nDesea cerrar de todos modos?"))) {
        return false;
    }
    // Set only once nothing stands in the way. A refusal above leaves it false, so the next
    // attempt to close asks again.
    close_confirmed_ = true;
    return true;
}

void BatchWindow::reject() {
    // Escape goes through the same check as the close box.
    if (_may_close())
        QDialog::reject();
}

// A confirmation serves one closing only. If the dialog is shown again, the earlier answer is
// dropped and its closing is checked anew.
void BatchWindow::showEvent(QShowEvent* event) {
    close_confirmed_ = false;
    QDialog::showEvent(event);
}

// batch_ is set only while a run is on, so an idle window has nothing to cancel. The window can
// also be destroyed by its parent, without passing _may_close(). The worker is not waited for: it
// shares ownership of the batch, and its posted updates do nothing once the window is gone.
BatchWindow::~BatchWindow() {
    if (batch_)
        batch_->cancel();
}

// Ignoring the event is what keeps the window open. When closing is allowed, QDialog::closeEvent()
// goes on to call reject(), which finds the answer already stored.
void BatchWindow::closeEvent(QCloseEvent* event) {
    if (!_may_close()) {
        event->ignore();
        return;
    }
    QDialog::closeEvent(event);
}

}  // namespace app
