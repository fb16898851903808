// The progress window of a run and the activity log written into it.
#include "app/selloria_app.h"

#include <QCoreApplication>
#include <QDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QMainWindow>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTextCursor>
#include <QTextDocument>
#include <QThread>
#include <QVBoxLayout>
#include <QWindow>

#include "app/desktop_services.h"
#include "app/ui_style.h"

namespace app {

namespace {

// The progress window. It holds the input grab while it is shown: mouse and keyboard input for
// the main window is dropped. A filter rather than Qt's window modality, because modality also
// swallows the main window's close box, and closing the main window must end the program even
// during a run. Its close box and Escape key do nothing until the run has finished: both end in
// reject(), which QDialog's close handling also goes through.
class ProgressDialog : public QDialog {
  public:
    explicit ProgressDialog(QMainWindow* main_window)
        : QDialog(main_window), main_window_(main_window) {
        QCoreApplication::instance()->installEventFilter(this);
    }

    bool closable = false;

    void reject() override {
        if (closable)
            QDialog::reject();
    }

  protected:
    bool eventFilter(QObject* target, QEvent* event) override {
        if (!isVisible() || !is_input(event->type()))
            return false;
        if (target->isWidgetType())
            return static_cast<QWidget*>(target)->window() == main_window_;
        return target == static_cast<QObject*>(main_window_->windowHandle());
    }

  private:
    static bool is_input(QEvent::Type type) {
        switch (type) {
            case QEvent::MouseButtonPress:
            case QEvent::MouseButtonRelease:
            case QEvent::MouseButtonDblClick:
            case QEvent::MouseMove:
            case QEvent::Wheel:
            case QEvent::KeyPress:
            case QEvent::KeyRelease:
            case QEvent::ShortcutOverride:
            case QEvent::Shortcut:
            case QEvent::ContextMenu:
            case QEvent::TouchBegin:
            case QEvent::TouchUpdate:
            case QEvent::TouchEnd:
            case QEvent::TabletPress:
            case QEvent::TabletMove:
            case QEvent::TabletRelease:
            case QEvent::DragEnter:
            case QEvent::DragMove:
            case QEvent::Drop:
                return true;
            default:
                return false;
        }
    }

    QMainWindow* main_window_;
};

}  // namespace

void SelloriaApp::_log(const QString& msg) {
    if (QThread::currentThread() != root->thread()) {
        // Through the interface thread's queue of posted work, which the worker also uses for
        // the end of its run: lines arrive in call order and before that end. The event loop
        // runs between them and draws them as they come (a burst of lines in one paint).
        QMetaObject::invokeMethod(
            root, [this, msg] { _append_log_line(msg); }, Qt::QueuedConnection);
        return;
    }
    _append_log_line(msg);
    if (!progress_modal || !progress_modal->isVisible())
        return;
    // Draw the line now: this caller may go on to block the interface thread. Only layout and
    // painting run here; handing over queued work (a run's outcome) would reorder it.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    progress_modal->repaint();
}

void SelloriaApp::_append_log_line(const QString& msg) {
    if (!progress_modal || !progress_modal->isVisible() || !log_text)
        return;
    QTextCursor cursor(log_text->document());
    cursor.movePosition(QTextCursor::End);
    cursor.insertText("  " + msg + "\n");
    log_text->moveCursor(QTextCursor::End);
    log_text->ensureCursorVisible();
}

void SelloriaApp::_open_progress_modal() {
    // Only one window is ever open; an earlier one is closed by now and goes.
    if (progress_modal)
        progress_modal->deleteLater();

    auto* dialog = new ProgressDialog(root);
    dialog->setObjectName("progress_modal");
    progress_modal = dialog;
    dialog->setWindowTitle("Procesando documento...");
    dialog->setFixedSize(460, 300);
    set_colours(dialog, colour::WHITE, colour::HEADER);

    centre_on(dialog, root);

    auto* layout = new QVBoxLayout(dialog);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    auto* heading = new QLabel("Procesando documento...", dialog);
    heading->setObjectName("progress_heading");
    heading->setFont(ui_font(12, true));
    heading->setAlignment(Qt::AlignCenter);
    heading->setContentsMargins(0, 12, 0, 12);
    set_colours(heading, colour::WHITE, colour::HEADER);
    layout->addWidget(heading);

    auto* text = new QPlainTextEdit(dialog);
    text->setObjectName("log_text");
    text->setReadOnly(true);
    text->setFont(mono_font(9));
    text->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    text->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    // The pad is the style sheet's alone, and the area scrolls without a bar, as a plain log.
    text->document()->setDocumentMargin(0);
    text->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    text->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    text->setStyleSheet(QString("QPlainTextEdit { background-color: %1; color: %2; border: none;"
                                " padding: 10px 12px; }")
                            .arg(colour::TEXT, colour::LOG_TEXT));
    name_for_readers(text, QStringLiteral("Registro del proceso"));
    log_text = text;
    auto* log_layout = new QVBoxLayout;
    log_layout->setContentsMargins(12, 0, 12, 0);
    log_layout->addWidget(text);
    layout->addLayout(log_layout, 1);

    // After a successful run: the folder that holds the printable copy, opened as the other
    // openers do. A small link under the log, hidden until then.
    QPushButton* open_folder = make_button(dialog, "btn_open_folder", "Abrir carpeta", ui_font(9));
    open_folder->setFlat(true);
    open_folder->setStyleSheet(
        QString("QPushButton { color: %1; background: transparent; border: none; padding: 4px 2px;"
                " text-decoration: underline; } QPushButton:hover { color: %2; }"
                " QPushButton:focus { border: 2px solid %3; padding: 2px 0px; }")
            .arg(colour::LINK, colour::WHITE, colour::TITLE));
    QObject::connect(open_folder, &QPushButton::clicked, dialog, [this] {
        if (printable_path)
            desktop().open_file(QFileInfo(*printable_path).absolutePath());
    });
    auto* link_row = new QWidget(dialog);
    link_row->setObjectName("open_folder_row");
    auto* link_layout = new QHBoxLayout(link_row);
    link_layout->setContentsMargins(12, 6, 12, 0);
    link_layout->addStretch(1);
    link_layout->addWidget(open_folder);
    link_row->hide();
    layout->addWidget(link_row);
    layout->addSpacing(12);

    auto* button = new QPushButton("Procesando...", dialog);
    button->setObjectName("progress_close_btn");
    button->setFont(ui_font(10));
    button->setEnabled(false);
    style_flat_button(button, colour::MUTED, colour::WHITE, 16, 6);
    // Disabled while running; the dialog refuses to close until it is finished anyway.
    QObject::connect(button, &QPushButton::clicked, dialog, &QDialog::close);
    progress_close_btn = button;
    layout->addWidget(button, 0, Qt::AlignHCenter);
    layout->addSpacing(12);

    dialog->show();
    dialog->raise();
    dialog->activateWindow();
}

void SelloriaApp::_close_progress_modal(bool success, const QString& cause) {
    if (!progress_modal || !progress_modal->isVisible())
        return;

    progress_modal->setWindowTitle(success ? "Documento generado" : "Error");
    // The heading says how the run ended; a screen reader hears it with the focused button.
    const QString outcome = success ? QStringLiteral("Documento generado")
                                    : QStringLiteral("No se pudo generar el documento");
    if (auto* heading = progress_modal->findChild<QLabel*>("progress_heading"))
        heading->setText(outcome);
    progress_close_btn->setText("Cerrar");
    // The focused button carries the whole outcome: a reader hears why a run failed without
    // looking for it in the log.
    name_for_readers(progress_close_btn, QStringLiteral("Cerrar"),
                     cause.isEmpty() ? outcome : outcome + QStringLiteral(": ") + cause);
    style_flat_button(progress_close_btn, success ? colour::PRIMARY : colour::FAILURE,
                      colour::WHITE, 16, 6);
    progress_close_btn->setEnabled(true);
    if (success && printable_path) {
        if (auto* link_row = progress_modal->findChild<QWidget*>("open_folder_row"))
            link_row->show();
    }
    static_cast<ProgressDialog*>(progress_modal.data())->closable = true;
    progress_close_btn->setFocus(Qt::OtherFocusReason);
}

}  // namespace app
