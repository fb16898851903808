// Fonts, colours and the flat-button look shared by the windows of the interface.
#pragma once

#include <QFont>
#include <QString>

class QPushButton;
class QWidget;

namespace app {

// "Segoe UI" at the given point size. Where it is not installed, DejaVu Sans stands in.
QFont ui_font(int points, bool bold = false);
// "Consolas" at the given point size. Where it is not installed, DejaVu Sans Mono stands in.
QFont mono_font(int points);

// Sets a widget's text colour (palette WindowText) and, when given, paints its background
// (palette Window, filled). Colours are "#rrggbb" or "white".
void set_colours(QWidget* widget, const QString& text, const QString& background = {});

// Gives a button the flat look: no border, the colours, an inner pad of pad_x x pad_y pixels,
// and, when active_background is given, the active colours on hover and while pressed.
void style_flat_button(QPushButton* button, const QString& background, const QString& text,
                       int pad_x, int pad_y, const QString& active_background = {},
                       const QString& active_text = {});

}  // namespace app
