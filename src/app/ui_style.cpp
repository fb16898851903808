/*
 * Gives the interface its common look and keeps windows inside the screen. The make_ functions
 * create widgets that belong to the parent they receive, and draw on the same fonts and palette
 * colours. Button styles are built up as text: style_flat_button writes the whole sheet, and later
 * additions append to it, so it has to come first. OneLineLabel shortens what it draws while
 * keeping the full text. For placement, keep_on_screen fits a window once and leaves a watcher
 * behind that fits it again when its frame changes.
 */
#include "app/ui_style.h"

#include <QColor>
#include <QCoreApplication>
#include <QEvent>
#include <QFontMetrics>
#include <QFrame>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPalette>
#include <QPushButton>
#include <QStyle>
#include <QTableWidget>
#include <QVBoxLayout>
#include <QWidget>
#include <algorithm>
#include <cmath>
#include <utility>

#include "app/desktop_services.h"

namespace app {

namespace {

// The Windows fonts the layout names are absent on other systems; the substitutions make a
// request for them land on the metric-compatible-enough DejaVu families.
void register_font_stand_ins() {
    // The initialiser of a local static runs once, on the first call. Both font functions call
    // this before they build a font, so the substitutes are known by then.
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
    // If neither the named family nor its substitute is installed, the hint still steers Qt to a
    // fixed-width font.
    font.setStyleHint(QFont::Monospace);
    return font;
}

// Changes only two roles in a copy of the widget's palette. An empty background leaves the
// widget's fill setting as it was; a given one needs autoFillBackground, since a plain child
// widget does not paint its Window colour by itself.
void set_colours(QWidget* widget, const QString& text, const QString& background) {
    QPalette palette = widget->palette();
    palette.setColor(QPalette::WindowText, QColor(text));
    if (!background.isEmpty()) {
        palette.setColor(QPalette::Window, QColor(background));
        widget->setAutoFillBackground(true);
    }
    widget->setPalette(palette);
}

// Replaces any style sheet the button had. Style sheets name the vertical padding first, hence
// pad_y before pad_x: pads of 16 and 10 give "padding: 10px 16px". With focus they become 14 and 8
// inside a 2 pixel border, the same total. A pad below 2 stops at 0, and the button then grows a
// little when focused.
void style_flat_button(QPushButton* button, const QString& background, const QString& text,
                       int pad_x, int pad_y, const QString& active_background,
                       const QString& active_text) {
    QString sheet = QString(
                        "QPushButton { background-color: %1; color: %2; border: none;"
                        " padding: %3px %4px; }")
                        .arg(background, text)
                        .arg(pad_y)
                        .arg(pad_x);
    // Without an active background there is no hover rule at all; without an active text colour,
    // the normal one is kept.
    if (!active_background.isEmpty()) {
        sheet += QString(
                     " QPushButton:hover, QPushButton:pressed { background-color: %1;"
                     " color: %2; }")
                     .arg(active_background, active_text.isEmpty() ? text : active_text);
    }
    // The ring replaces 2 pixels of pad on each side: the button keeps its size and its text its
    // place.
    sheet += QString(" QPushButton:focus { border: 2px solid %1; padding: %2px %3px; }")
                 .arg(focus_ring_colour(background))
                 .arg(std::max(pad_y - 2, 0))
                 .arg(std::max(pad_x - 2, 0));
    button->setFlat(true);
    button->setStyleSheet(sheet);
}

QString focus_ring_colour(const QString& background) {
    // Against the button's own fill: amber on the dark header buttons, the header's navy on
    // every other (at least 3:1 against each fill in use).
    const QColor fill(background);
    // A fill equal to the header colour has a ratio of 1, so it gets the title colour as its ring.
    return contrast_ratio(fill, QColor(colour::HEADER)) < 3.0 ? colour::TITLE : colour::HEADER;
}

// Appends to the present sheet, so call it after style_flat_button, with the same pads: the dashed
// border takes 1 pixel from each, and 16 becomes 15 + 1. The size then does not change when the
// button is disabled.
void add_disabled_look(QPushButton* button, int pad_x, int pad_y) {
    button->setStyleSheet(button->styleSheet() +
                          QString(" QPushButton:disabled { background-color: transparent;"
                                  " color: %1; border: 1px dashed %2; padding: %3px %4px; }")
                              .arg(colour::QUIET_TEXT, colour::HINT)
                              .arg(std::max(pad_y - 1, 0))
                              .arg(std::max(pad_x - 1, 0)));
}

namespace {

// The WCAG relative luminance: each channel, from 0 to 1, is made linear before weighting. The
// weights add up to 1, so black gives 0 and white 1.
double relative_luminance(const QColor& colour) {
    const auto channel = [](double value) {
        return value <= 0.04045 ? value / 12.92 : std::pow((value + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * channel(colour.redF()) + 0.7152 * channel(colour.greenF()) +
           0.0722 * channel(colour.blueF());
}

}  // namespace

// The lighter colour goes on top, so the order of the arguments does not matter. Results run from
// 1 for equal colours to 21 for black on white, 1.05 / 0.05; the added 0.05 also keeps the divisor
// above zero.
double contrast_ratio(const QColor& first, const QColor& second) {
    const double a = relative_luminance(first);
    const double b = relative_luminance(second);
    return (std::max(a, b) + 0.05) / (std::min(a, b) + 0.05);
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

// The common minimum width lines up the fields that follow labels with short texts. The '&' that
// marks a shortcut letter is left out of the measurement, on a copy of the text.
QLabel* make_field_label(QWidget* parent, const QString& name, const QString& text) {
    QLabel* label =
        make_label(parent, name, text, ui_font(9, true), colour::TEXT, colour::BACKGROUND);
    // Twelve characters wide, or as wide as its text where that is wider: never cut short.
    label->setFixedWidth(
        std::max(12 * QFontMetrics(label->font()).horizontalAdvance(QLatin1Char('0')),
                 QFontMetrics(label->font()).horizontalAdvance(QString(text).remove('&'))));
    label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    return label;
}

QLabel* make_hint(QWidget* parent, const QString& name, const QString& text) {
    QLabel* hint = make_label(parent, name, text, ui_font(8), colour::HINT, colour::BACKGROUND);
    hint->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    return hint;
}

// Masking affects only what is drawn; text() still returns what was typed.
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
    // No background here: the style sheet below paints it.
    set_colours(section, colour::TEXT);
    // The title sits on the frame's top edge, starting 8 pixels in; the frame starts half a
    // title line down, so the title's text straddles it.
    const int half_title = QFontMetrics(section->font()).height() / 2;
    // The numbered places are filled in order of number, not of position: background, half_title
    // in both its places, then text and border colours together.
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

// Makes the table a read-only list of whole rows for the user; code can still change the cells.
void style_table(QTableWidget* table) {
    table->setFont(ui_font(9));
    table->horizontalHeader()->setFont(ui_font(9, true));
    table->verticalHeader()->hide();
    table->setSelectionBehavior(QAbstractItemView::SelectRows);
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table->setAlternatingRowColors(true);
    table->setShowGrid(false);
    // Tab moves on to the next control instead of stepping through the cells, so keyboard users
    // can leave the table.
    table->setTabKeyNavigation(false);
    // The selected row in white on the darker blue: 4.5:1 or more.
    table->setStyleSheet(QString("QTableWidget { background-color: %1; alternate-background-color:"
                                 " %2; border: 1px solid %3; selection-background-color: %4;"
                                 " selection-color: %1; }"
                                 " QHeaderView::section { background-color: %5; color: %6;"
                                 " border: none; padding: 4px 6px; }")
                             .arg(colour::WHITE, colour::ROW_ALTERNATE, colour::BORDER,
                                  colour::PRIMARY_ACTIVE, colour::LIGHT, colour::TEXT));
}

// These texts are for screen readers and do not show in the window.
void name_for_readers(QWidget* widget, const QString& name, const QString& description) {
    widget->setAccessibleName(name);
    widget->setAccessibleDescription(description);
}

// Installs the layout on row, which then owns it. With no margins or spacing, gaps appear only
// where the caller adds them.
QHBoxLayout* row_layout(QWidget* row) {
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    return layout;
}

// The Ignored policy makes layouts disregard the width of the text, so a long one cannot widen the
// window. Plain text keeps markup characters literal, so what is measured is what is drawn.
OneLineLabel::OneLineLabel(QWidget* parent) : QLabel(parent) {
    setWordWrap(false);
    setTextFormat(Qt::PlainText);
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
}

// QLabel::setText is not virtual: a call through a QLabel pointer would change the text but skip
// the tooltip update.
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

// Measures the same string and the same rectangle as paintEvent, so the two agree. A text exactly
// as wide as the area still fits.
bool OneLineLabel::elided() const {
    return fontMetrics().horizontalAdvance(as_one_line(text())) > contentsRect().width();
}

QSize OneLineLabel::sizeHint() const {
    const QMargins margins = contentsMargins();
    return {fontMetrics().horizontalAdvance(as_one_line(text())) + margins.left() + margins.right(),
            minimumSizeHint().height()};
}

// A width of zero lets the label shrink as far as the layout wants; the height is one line of the
// font, whatever the text.
QSize OneLineLabel::minimumSizeHint() const {
    const QMargins margins = contentsMargins();
    return {0, fontMetrics().height() + margins.top() + margins.bottom()};
}

// Draws in place of QLabel and shortens the text afresh at each painting, so text() keeps the full
// string and a wider label shows more of it.
void OneLineLabel::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    const QRect area = contentsRect();
    const QString shown =
        fontMetrics().elidedText(as_one_line(text()), Qt::ElideRight, area.width());
    style()->drawItemText(&painter, area, static_cast<int>(alignment()), palette(), isEnabled(),
                          shown, foregroundRole());
}

// The width decides whether the text is cut, so the tooltip is settled again after each resize.
void OneLineLabel::resizeEvent(QResizeEvent* event) {
    QLabel::resizeEvent(event);
    _update_tooltip();
}

// The tooltip holds the full text, with its own line breaks, only while the label cuts it; an
// empty string removes it.
void OneLineLabel::_update_tooltip() {
    setToolTip(elided() ? text() : QString());
}

// The frame counts against the available area: 800x900 wanted, with a frame of 8x40 in 1280x760,
// gives 800x720. The floor of 1x1 covers an area smaller than the frame, where the subtraction
// goes negative.
QSize fitted_size(QSize wanted, QSize frame, QSize available) {
    return wanted.boundedTo(available - frame).expandedTo(QSize(1, 1));
}

// QRect::right() is the last column inside, hence the + 1. In an area 1280 wide starting at 0, a
// frame 300 wide wanted at 1100 moves to 980. The left and top limits are applied last, so a frame
// too large for the area keeps its top left corner in view.
QPoint placed_within(QPoint wanted, QSize frame_size, const QRect& available) {
    const int x = std::max(available.left(),
                           std::min(wanted.x(), available.right() + 1 - frame_size.width()));
    const int y = std::max(available.top(),
                           std::min(wanted.y(), available.bottom() + 1 - frame_size.height()));
    return {x, y};
}

void fit_on_screen(QWidget* window, QSize wanted, const QRect& available) {
    // The frame is known once the window manager has framed the window; before, none is assumed.
    const QSize frame = window->frameGeometry().size() - window->geometry().size();
    const QSize size = fitted_size(wanted, frame, available.size());
    if (size != window->size())
        window->setFixedSize(size);
    // Both pos() and move() refer to the corner of the frame, so the outer size is what must fit.
    // A window already inside stays where it is.
    window->move(placed_within(window->pos(), size + frame, available));
}

namespace {

// Fits its window again when the frame around it changes.
class FrameWatcher : public QObject {
  public:
    // The window is the parent, so the watcher is destroyed with it. The area is kept as a
    // function and asked for again at each fitting, as it may have changed since.
    FrameWatcher(QWidget* window, QSize wanted, std::function<QRect()> available)
        : QObject(window), window_(window), wanted_(wanted), available_(std::move(available)) {
        frame_ = frame();
        window->installEventFilter(this);
    }

  protected:
    bool eventFilter(QObject* target, QEvent* event) override {
        if (target == window_ &&
            (event->type() == QEvent::Show || event->type() == QEvent::Move ||
             event->type() == QEvent::Resize || event->type() == QEvent::WindowActivate)) {
            // A frame that goes from 0x0 to 8x40 once the window manager adds it is the usual
            // case; other moves and resizes end at this comparison.
            if (const QSize now = frame(); now != frame_) {
                // Stored before fitting, because the fitting resizes and moves the window and so
                // sends events back into this filter; with the old value they would start another
                // fitting.
                frame_ = now;
                fit_on_screen(window_, wanted_, available_());
            }
        }
        // The event is only observed and goes on to the window.
        return false;
    }

  private:
    QSize frame() const { return window_->frameGeometry().size() - window_->geometry().size(); }

    QWidget* window_;
    // The size first asked for, not the last one fitted, so a window that was reduced can grow
    // again when there is room.
    QSize wanted_;
    std::function<QRect()> available_;
    QSize frame_;
};

}  // namespace

// The area is read for the first fitting before the function is moved into the watcher. The
// watcher needs no delete here, since the window owns it.
void keep_on_screen(QWidget* window, QSize wanted, std::function<QRect()> available) {
    fit_on_screen(window, wanted, available());
    new FrameWatcher(window, wanted, std::move(available));
}

// For sizes chosen before the window exists: on an available area of 1366x768, 1400x700 becomes
// 1358x700.
QSize size_within_screen(QSize size) {
    // A title bar and borders of a common desktop, before the window is framed.
    const QSize frame(8, 40);
    return fitted_size(size, frame, desktop().available_geometry().size());
}

void centre_on(QWidget* window, const QWidget* main_window) {
    // Pending layout requests are carried out first, for all widgets, so that size() below is the
    // size the layout has settled on.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    window->move(main_window->pos() + centred_position(main_window->size(), window->size()));
}

}  // namespace app
