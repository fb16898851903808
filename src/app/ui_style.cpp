#include "app/ui_style.h"

#include <QColor>
#include <QPalette>
#include <QPushButton>
#include <QWidget>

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

}  // namespace app
