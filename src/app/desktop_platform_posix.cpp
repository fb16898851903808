// The desktop on Linux: a display named by DISPLAY or WAYLAND_DISPLAY, and the program's icon
// drawn from its SVG at every size a desktop asks for.
#include <QIcon>
#include <QPainter>
#include <QPixmap>
#include <QSvgRenderer>
#include <cstdlib>

#include "app/application.h"

namespace app {

namespace {

bool set(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0';
}

}  // namespace

std::string missing_display() {
    // A platform chosen by hand (offscreen, vnc, eglfs...) needs no display of a desktop.
    if (set("QT_QPA_PLATFORM") || set("DISPLAY") || set("WAYLAND_DISPLAY"))
        return {};
    return "no hay pantalla grafica (DISPLAY y WAYLAND_DISPLAY no estan definidas): la ventana "
           "no puede abrirse. Inicie Selloria dentro de una sesion grafica, o use \"selloria "
           "emitir\" para emitir documentos sin ventana.";
}

QIcon program_icon() {
    QSvgRenderer renderer(QStringLiteral(":/selloria/selloria.svg"));
    QIcon icon;
    for (const int side : {16, 24, 32, 48, 64, 128, 256}) {
        QPixmap pixmap(side, side);
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        renderer.render(&painter);
        painter.end();
        icon.addPixmap(pixmap);
    }
    return icon;
}

}  // namespace app
