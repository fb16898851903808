#include "app/expiry_field.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QCalendarWidget>
#include <QCheckBox>
#include <QCoreApplication>
#include <QDate>
#include <QDateEdit>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFocusEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPushButton>
#include <QStyle>
#include <QStyleOptionComboBox>
#include <QToolTip>
#include <QVBoxLayout>

#include "app/announcement.h"
#include "app/desktop_services.h"
#include "app/ui_style.h"
#include "issuing/expiry.h"

namespace app {

namespace {

constexpr int DEFAULT_DAYS = 30;
const QString LABEL = QStringLiteral("Vence el");
const QString DATE_DESCRIPTION = QStringLiteral(
    "Ultimo dia en que el enlace funciona, como dia/mes/ano (F4 abre el calendario)");

// The date field: a whole date typed after Tab replaces the one shown, and the calendar opens
// from the keyboard as from its arrow.
class DateEdit : public QDateEdit {
  public:
    explicit DateEdit(QWidget* parent) : QDateEdit(parent) {}

    QLineEdit* edit() const { return lineEdit(); }

    void open_calendar() {
        if (!calendarPopup() || !isEnabled())
            return;
        // The calendar opens where a click on the arrow opens it, with the same behaviour.
        QStyleOptionComboBox option;
        option.initFrom(this);
        option.editable = true;
        option.subControls = QStyle::SC_All;
        const QPoint arrow =
            style()
                ->subControlRect(QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxArrow, this)
                .center();
        QMouseEvent press(QEvent::MouseButtonPress, arrow, mapToGlobal(arrow), Qt::LeftButton,
                          Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(this, &press);
    }

  protected:
    void focusInEvent(QFocusEvent* event) override {
        QDateEdit::focusInEvent(event);
        // From the keyboard the whole date is taken, not the part edited last.
        const Qt::FocusReason reason = event->reason();
        if (reason == Qt::TabFocusReason || reason == Qt::BacktabFocusReason ||
            reason == Qt::ShortcutFocusReason)
            lineEdit()->selectAll();
    }

    void keyPressEvent(QKeyEvent* event) override {
        const bool alt_arrow = (event->modifiers() & Qt::AltModifier) &&
                               (event->key() == Qt::Key_Down || event->key() == Qt::Key_Up);
        if (event->key() == Qt::Key_F4 || alt_arrow) {
            open_calendar();
            event->accept();
            return;
        }
        const QString typed = event->text();
        const bool digit = typed.size() == 1 && typed[0].isDigit();
        // The field moved on by itself when a part was complete: the separator typed after it
        // is the one already passed, not a step to the next part.
        if (advanced_by_typing_ && typed.size() == 1 && QStringLiteral("/-.").contains(typed)) {
            advanced_by_typing_ = false;
            event->accept();
            return;
        }
        // A digit typed over the whole date starts the date anew from its first part.
        const QString shown = lineEdit()->text();
        if (digit && !shown.isEmpty() && lineEdit()->selectedText() == shown)
            setSelectedSection(sectionAt(0));
        const Section before = currentSection();
        QDateEdit::keyPressEvent(event);
        advanced_by_typing_ = digit && currentSection() != before;
    }

  private:
    bool advanced_by_typing_ = false;
};

// Read as the date it shows: the toolkit's spin box reads a date as the number 0, and gives
// its inner entry no text of its own to read. The text is the entry's.
class DateAccessible : public QAccessibleWidget, public QAccessibleTextInterface {
  public:
    explicit DateAccessible(DateEdit* field) : QAccessibleWidget(field, QAccessible::SpinBox) {}

    QString text(QAccessible::Text kind) const override {
        if (kind == QAccessible::Value)
            return field()->text();
        return QAccessibleWidget::text(kind);
    }

    void* interface_cast(QAccessible::InterfaceType type) override {
        if (type == QAccessible::TextInterface)
            return static_cast<QAccessibleTextInterface*>(this);
        // No number stands for the date.
        if (type == QAccessible::ValueInterface)
            return nullptr;
        return QAccessibleWidget::interface_cast(type);
    }

    // The text, as the entry inside shows it.
    void selection(int index, int* start, int* end) const override {
        *start = *end = 0;
        if (index == 0 && entry()->hasSelectedText()) {
            *start = entry()->selectionStart();
            *end = *start + int(entry()->selectedText().size());
        }
    }
    int selectionCount() const override { return entry()->hasSelectedText() ? 1 : 0; }
    void addSelection(int start, int end) override { setSelection(0, start, end); }
    void removeSelection(int) override { entry()->deselect(); }
    void setSelection(int, int start, int end) override {
        entry()->setSelection(start, end - start);
    }
    int cursorPosition() const override { return entry()->cursorPosition(); }
    void setCursorPosition(int position) override { entry()->setCursorPosition(position); }
    QString text(int start, int end) const override {
        return entry()->text().mid(start, end < 0 ? -1 : end - start);
    }
    int characterCount() const override { return int(entry()->text().size()); }
    QRect characterRect(int) const override { return {}; }
    int offsetAtPoint(const QPoint&) const override { return -1; }
    void scrollToSubstring(int, int) override {}
    QString attributes(int offset, int* start, int* end) const override {
        *start = *end = offset;
        return {};
    }

  private:
    DateEdit* field() const { return static_cast<DateEdit*>(widget()); }
    QLineEdit* entry() const { return field()->edit(); }
};

QAccessibleInterface* date_factory(const QString&, QObject* object) {
    if (auto* field = dynamic_cast<DateEdit*>(object))
        return new DateAccessible(field);
    return nullptr;
}

std::optional<std::string> ask_in_dialog(QWidget* parent, const QString& title, const QString& text,
                                         const std::string& current) {
    QDialog dialog(parent);
    dialog.setObjectName(QStringLiteral("expiry_dialog"));
    dialog.setWindowTitle(title);
    auto* layout = new QVBoxLayout(&dialog);
    auto* label = new QLabel(text, &dialog);
    label->setWordWrap(true);
    layout->addWidget(label);
    auto* field = new ExpiryField(&dialog);
    field->set_expires_on(current);
    layout->addWidget(field);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &dialog);
    buttons->button(QDialogButtonBox::Ok)->setText(QStringLiteral("Aceptar"));
    buttons->button(QDialogButtonBox::Cancel)->setText(QStringLiteral("Cancelar"));
    QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, [&dialog, field] {
        // A date that cannot be used is not taken: the dialog stays, saying why.
        if (const QString problem = field->problem(); !problem.isEmpty()) {
            desktop().warning(&dialog, QStringLiteral("Fecha de vencimiento"), problem);
            return;
        }
        dialog.accept();
    });
    QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
    layout->addWidget(buttons);
    if (dialog.exec() != QDialog::Accepted)
        return std::nullopt;
    return field->expires_on();
}

}  // namespace

ExpiryField::ExpiryField(QWidget* parent) : QWidget(parent) {
    static const bool factory_installed = [] {
        QAccessible::installFactory(date_factory);
        return true;
    }();
    (void)factory_installed;
    setObjectName(QStringLiteral("expiry_field"));
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(4);
    enabled = new QCheckBox(LABEL, this);
    enabled->setObjectName(QStringLiteral("expiry_enabled"));
    enabled->setFont(ui_font(8));
    date = new DateEdit(this);
    date->setObjectName(QStringLiteral("expiry_date"));
    date->setFont(ui_font(8));
    date->setCalendarPopup(true);
    date->setDisplayFormat(QStringLiteral("dd/MM/yyyy"));
    // No range of the field's own: one would put back an earlier date without a word. A date
    // that cannot be used stays as typed and the field says why.
    date->setDate(QDate::currentDate().addDays(DEFAULT_DAYS));
    date->setEnabled(false);
    layout->addWidget(enabled);
    layout->addWidget(date);
    // Named as the label the user sees, so what is said and what is shown agree.
    enabled->setAccessibleName(LABEL);
    enabled->setAccessibleDescription(
        QStringLiteral("Marque para que el enlace deje de funcionar despues de la fecha"));
    date->setAccessibleName(LABEL);
    date->setAccessibleDescription(DATE_DESCRIPTION);
    connect(enabled, &QCheckBox::toggled, date, &QWidget::setEnabled);
    connect(enabled, &QCheckBox::toggled, this, [this] { _show_problem(false); });
    connect(date, &QDateEdit::dateChanged, this, [this] { _show_problem(false); });
    // Said once the user leaves the field or picks a day in the calendar.
    connect(date, &QDateEdit::editingFinished, this, [this] { _show_problem(true); });
}

std::string ExpiryField::expires_on() const {
    if (!enabled->isChecked())
        return {};
    return date->date().toString(Qt::ISODate).toStdString();
}

void ExpiryField::set_expires_on(const std::string& day) {
    const QDate parsed = QDate::fromString(QString::fromStdString(day), Qt::ISODate);
    enabled->setChecked(parsed.isValid());
    if (parsed.isValid())
        date->setDate(parsed);
}

QString ExpiryField::problem() const {
    return QString::fromStdString(issuing::expiry_problem(expires_on()));
}

void ExpiryField::_show_problem(bool announce_it) {
    const QString text = problem();
    date->setToolTip(text);
    date->setAccessibleDescription(text.isEmpty() ? DATE_DESCRIPTION : text);
    date->setStyleSheet(
        text.isEmpty()
            ? QString()
            : QStringLiteral("QDateEdit { border: 2px solid %1; }").arg(colour::FAILURE_ACTIVE));
    if (text.isEmpty()) {
        announced_problem_.clear();
    } else if (announce_it) {
        QToolTip::showText(date->mapToGlobal(QPoint(0, date->height())), text, date);
        // Once per refused date: leaving the field again says nothing new.
        if (text != announced_problem_)
            announce(this, text);
        announced_problem_ = text;
    }
}

ExpiryQuestion& ask_expiry() {
    static ExpiryQuestion question = ask_in_dialog;
    return question;
}

}  // namespace app
