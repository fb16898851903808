#include "app/ui_style.h"

#include <QColor>
#include <QCoreApplication>
#include <QFontMetrics>
#include <QFrame>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPalette>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>
#include <QWidget>

#include "app/desktop_services.h"

namespace app {

namespace {

// The Windows fonts the layout names are absent on other systems; the substitutions make a
// request for them land on the metric-compatible-enough DejaVu families.
void register_font_stand_ins() {
    static const bool registered = [] {
        QFont::insertSubstitution("Segoe UI", "DejaVu Sans");
        QFont::insertSubstitution("Consolas", "DejaVu Sans Mono");
        return true;
    }();
    (void)registered;
}

}  // namespace

QFont ui_font(int points, bool bold) {
    register_font_stand_ins();
    return QFont("Segoe UI", points, bold ? QFont::Bold : QFont::Normal);
}

QFont mono_font(int points) {
    register_font_stand_ins();
    QFont font("Consolas", points);
    font.setStyleHint(QFont::Monospace);
    return font;
}

void set_colours(QWidget* widget, const QString& text, const QString& background) {
    QPalette palette = widget->palette();
    palette.setColor(QPalette::WindowText, QColor(text));
    if (!background.isEmpty()) {
        palette.setColor(QPalette::Window, QColor(background));
        widget->setAutoFillBackground(true);
    }
    widget->setPalette(palette);
}

void style_flat_button(QPushButton* button, const QString& background, const QString& text,
                       int pad_x, int pad_y, const QString& active_background,
                       const QString& active_text) {
    QString sheet = QString(
                        "QPushButton { background-color: %1; color: %2; border: none;"
                        " padding: %3px %4px; }")
                        .arg(background, text)
                        .arg(pad_y)
                        .arg(pad_x);
    if (!active_background.isEmpty()) {
        sheet += QString(
                     " QPushButton:hover, QPushButton:pressed { background-color: %1;"
                     " color: %2; }")
                     .arg(active_background, active_text.isEmpty() ? text : active_text);
    }
    button->setFlat(true);
    button->setStyleSheet(sheet);
}

QFrame* make_frame(QWidget* parent, const QString& name, const QString& background) {
    auto* frame = new QFrame(parent);
    frame->setObjectName(name);
    set_colours(frame, colour::TEXT, background);
    return frame;
}

QLabel* make_label(QWidget* parent, const QString& name, const QString& text, const QFont& font,
                   const QString& colour, const QString& background) {
    auto* label = new QLabel(text, parent);
    label->setObjectName(name);
    label->setFont(font);
    set_colours(label, colour, background);
    return label;
}

QLabel* make_field_label(QWidget* parent, const QString& name, const QString& text) {
    QLabel* label =
        make_label(parent, name, text, ui_font(9, true), colour::TEXT, colour::BACKGROUND);
    label->setFixedWidth(12 * QFontMetrics(label->font()).horizontalAdvance(QLatin1Char('0')));
    label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    return label;
}

QLabel* make_hint(QWidget* parent, const QString& name, const QString& text) {
    QLabel* hint = make_label(parent, name, text, ui_font(8), colour::HINT, colour::BACKGROUND);
    hint->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    return hint;
}

QLineEdit* make_entry(QWidget* parent, const QString& name, bool masked) {
    auto* entry = new QLineEdit(parent);
    entry->setObjectName(name);
    entry->setFont(ui_font(10));
    if (masked)
        entry->setEchoMode(QLineEdit::Password);
    return entry;
}

QPushButton* make_button(QWidget* parent, const QString& name, const QString& text,
                         const QFont& font) {
    auto* button = new QPushButton(text, parent);
    button->setObjectName(name);
    button->setFont(font);
    button->setCursor(Qt::PointingHandCursor);
    return button;
}

QGroupBox* make_section(QWidget* parent, const QString& name, const QString& title) {
    auto* section = new QGroupBox(title, parent);
    section->setObjectName(name);
    section->setFont(ui_font(10, true));
    set_colours(section, colour::TEXT);
    // The title sits on the frame's top edge, starting 8 pixels in; the frame starts half a
    // title line down, so the title's text straddles it.
    const int half_title = QFontMetrics(section->font()).height() / 2;
    section->setStyleSheet(QString("QGroupBox { background-color: %1; border: 2px groove %4;"
                                   " margin-top: %2px; padding-top: %2px; }"
                                   " QGroupBox::title { subcontrol-origin: margin;"
                                   " subcontrol-position: top left; left: 8px; color: %3; }")
                               .arg(colour::BACKGROUND)
                               .arg(half_title)
                               .arg(colour::TEXT, colour::BORDER));
    auto* layout = new QVBoxLayout(section);
    layout->setContentsMargins(12, 8, 12, 8);
    layout->setSpacing(0);
    return section;
}

void name_for_readers(QWidget* widget, const QString& name, const QString& description) {
    widget->setAccessibleName(name);
    widget->setAccessibleDescription(description);
}

QHBoxLayout* row_layout(QWidget* row) {
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    return layout;
}

OneLineLabel::OneLineLabel(QWidget* parent) : QLabel(parent) {
    setWordWrap(false);
    setTextFormat(Qt::PlainText);
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
}

void OneLineLabel::setText(const QString& text) {
    QLabel::setText(text);
    _update_tooltip();
}

namespace {

// Line breaks would add lines: they are drawn as spaces.
QString as_one_line(QString text) {
    return text.replace(QLatin1Char('\n'), QLatin1Char(' '));
}

}  // namespace

bool OneLineLabel::elided() const {
    return fontMetrics().horizontalAdvance(as_one_line(text())) > contentsRect().width();
}

QSize OneLineLabel::sizeHint() const {
    const QMargins margins = contentsMargins();
    return {fontMetrics().horizontalAdvance(as_one_line(text())) + margins.left() + margins.right(),
            minimumSizeHint().height()};
}

QSize OneLineLabel::minimumSizeHint() const {
    const QMargins margins = contentsMargins();
    return {0, fontMetrics().height() + margins.top() + margins.bottom()};
}

void OneLineLabel::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    const QRect area = contentsRect();
    const QString shown =
        fontMetrics().elidedText(as_one_line(text()), Qt::ElideRight, area.width());
    style()->drawItemText(&painter, area, static_cast<int>(alignment()), palette(), isEnabled(),
                          shown, foregroundRole());
}

void OneLineLabel::resizeEvent(QResizeEvent* event) {
    QLabel::resizeEvent(event);
    _update_tooltip();
}

void OneLineLabel::_update_tooltip() {
    setToolTip(elided() ? text() : QString());
}

void centre_on(QWidget* window, const QWidget* main_window) {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    window->move(main_window->pos() + centred_position(main_window->size(), window->size()));
}

}  // namespace app
