// The look of the interface in one place: the palette, the fonts, the flat-button look, the
// builders of the common widgets, and the placing of child windows.
#pragma once

#include <QColor>
#include <QFont>
#include <QLabel>
#include <QPoint>
#include <QRect>
#include <QSize>
#include <QString>
#include <functional>

class QFrame;
class QGroupBox;
class QHBoxLayout;
class QLineEdit;
class QPushButton;
class QTableWidget;
class QWidget;

namespace app {

// Every colour of the interface, named once ("#rrggbb" or "white").
namespace colour {
inline const QString WHITE = QStringLiteral("white");
inline const QString BACKGROUND = QStringLiteral("#f8fafc");  // windows and sections
inline const QString HEADER = QStringLiteral("#0f172a");      // header bars, progress window
inline const QString TEXT = QStringLiteral("#1e293b");        // body text, the log's background
inline const QString HINT = QStringLiteral("#94a3b8");        // hints, empty states, busy button
inline const QString MUTED = QStringLiteral("#475569");       // secondary text, waiting button
// Secondary text the layout does not colour itself (status lines, notes, disabled buttons):
// dark enough for 4.5:1 on the window and on the light buttons.
inline const QString QUIET_TEXT = MUTED;
inline const QString NEUTRAL = QStringLiteral("#64748b");  // the copy-link button
inline const QString LIGHT = QStringLiteral("#e2e8f0");    // light buttons, separators
inline const QString BORDER = QStringLiteral("#cbd5e1");   // section frames
inline const QString PRIMARY = QStringLiteral("#3b82f6");
inline const QString PRIMARY_ACTIVE = QStringLiteral("#2563eb");
inline const QString SUCCESS = QStringLiteral("#059669");
inline const QString SUCCESS_ACTIVE = QStringLiteral("#047857");
inline const QString FAILURE = QStringLiteral("#dc2626");
inline const QString FAILURE_ACTIVE = QStringLiteral("#b91c1c");
inline const QString WARNING = QStringLiteral("#d97706");         // revoking a link
inline const QString WARNING_ACTIVE = QStringLiteral("#b45309");  // also a revoked record
inline const QString ROW_ALTERNATE = QStringLiteral("#f1f5f9");   // every other table row
inline const QString TITLE = QStringLiteral("#fbbf24");           // the program's name
inline const QString CONNECTED = QStringLiteral("#4ade80");       // Drive status
inline const QString DISCONNECTED = QStringLiteral("#f87171");    // Drive status
inline const QString LOG_TEXT = QStringLiteral("#86efac");
inline const QString LINK = QStringLiteral("#93c5fd");  // links on the dark progress window
// The share services' own colours, and a darker shade of each for the active button.
inline const QString WHATSAPP = QStringLiteral("#25D366");
inline const QString WHATSAPP_ACTIVE = QStringLiteral("#1da851");
inline const QString EMAIL = QStringLiteral("#EA4335");
inline const QString EMAIL_ACTIVE = QStringLiteral("#c5342a");
inline const QString TELEGRAM = QStringLiteral("#0088cc");
inline const QString TELEGRAM_ACTIVE = QStringLiteral("#006da3");
}  // namespace colour

// "Segoe UI" at the given point size. Where it is not installed, DejaVu Sans stands in.
QFont ui_font(int points, bool bold = false);
// "Consolas" at the given point size. Where it is not installed, DejaVu Sans Mono stands in.
QFont mono_font(int points);

// Sets a widget's text colour (palette WindowText) and, when given, paints its background
// (palette Window, filled).
void set_colours(QWidget* widget, const QString& text, const QString& background = {});

// Gives a button the flat look: no border, the colours, an inner pad of pad_x x pad_y pixels,
// and, when active_background is given, the active colours on hover and while pressed. With the
// keyboard's focus it draws a 2-pixel ring inside its edge (dark on a light or coloured button,
// amber on a dark one); the ring takes the place of pad, so nothing moves.
void style_flat_button(QPushButton* button, const QString& background, const QString& text,
                       int pad_x, int pad_y, const QString& active_background = {},
                       const QString& active_text = {});
// The colour of the focus ring on a button of this background.
QString focus_ring_colour(const QString& background);
// Adds to a flat button's look how it reads while disabled: no fill, a dashed outline and
// muted text (still at least 4.5:1 against the window), never taken for a button to press.
// pad_x and pad_y are the pad the button was styled with: the outline takes one pixel of it.
void add_disabled_look(QPushButton* button, int pad_x, int pad_y);

// The WCAG contrast ratio of two colours, 1 to 21.
double contrast_ratio(const QColor& first, const QColor& second);

// Widget builders. Each widget gets the object name the tests and the style sheets find it by.
QFrame* make_frame(QWidget* parent, const QString& name, const QString& background);
QLabel* make_label(QWidget* parent, const QString& name, const QString& text, const QFont& font,
                   const QString& colour, const QString& background);
// A bold label 12 characters wide, text to the left, that names the entry beside it.
QLabel* make_field_label(QWidget* parent, const QString& name, const QString& text);
// A small grey line of help under a control.
QLabel* make_hint(QWidget* parent, const QString& name, const QString& text);
QLineEdit* make_entry(QWidget* parent, const QString& name, bool masked);
// A button with the pointing-hand cursor; style_flat_button gives it its colours.
QPushButton* make_button(QWidget* parent, const QString& name, const QString& text,
                         const QFont& font);
// A labelled frame of the main area: the title stands in its border, 12 x 8 inside it.
QGroupBox* make_section(QWidget* parent, const QString& name, const QString& title);
// The look and keys of the program's tables: rows chosen whole, not edited, alternate rows,
// no grid, the header in bold, and one Tab stop (the arrows move between rows).
void style_table(QTableWidget* table);
// What a screen reader says for a control: its name and, where the name is not enough, a
// description of what it does.
void name_for_readers(QWidget* widget, const QString& name, const QString& description = {});
// A row layout on row with no margins or spacing of its own.
QHBoxLayout* row_layout(QWidget* row);

// A label that always takes one line, whatever its text: a text too wide for it is drawn cut
// short with an ellipsis, and the whole text is its tooltip. text() and what a screen reader
// reads stay the whole text. Nothing around it moves when its text grows.
class OneLineLabel : public QLabel {
  public:
    explicit OneLineLabel(QWidget* parent = nullptr);

    // Replaces QLabel::setText so the tooltip follows the text.
    void setText(const QString& text);
    // Whether the text is drawn cut short at the label's present width.
    bool elided() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

  protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

  private:
    void _update_tooltip();
};

// The size a window of client size wanted takes on a screen whose free area is available, its
// frame (title bar, borders) adding frame: wanted where it fits, otherwise as much as fits.
QSize fitted_size(QSize wanted, QSize frame, QSize available);
// wanted moved as little as it takes for a frame of frame_size at it to lie within available
// (its top-left corner first, so the title bar is never off screen).
QPoint placed_within(QPoint wanted, QSize frame_size, const QRect& available);
// Shrinks a fixed-size window (its content then scrolls) and moves it until the whole of it,
// title bar included, lies within available.
void fit_on_screen(QWidget* window, QSize wanted, const QRect& available);

// fit_on_screen now, and again each time the window's frame changes: a window manager frames a
// window some time after it is shown, and its title bar must fit too. available is asked anew
// each time.
void keep_on_screen(QWidget* window, QSize wanted, std::function<QRect()> available);

// size, or as much of it as the screen's free area leaves with room for a title bar: a
// resizable window's first size.
QSize size_within_screen(QSize size);

// Moves window, a child window of main_window, to the middle of main_window as it stands once
// pending layout work is done.
void centre_on(QWidget* window, const QWidget* main_window);

}  // namespace app
