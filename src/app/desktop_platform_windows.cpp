// The desktop on Windows: a session always has its screen, and the program's icon comes drawn
// at every size a desktop asks for (the toolkit there has no SVG module).
#include <QIcon>

#include "app/application.h"

namespace app {

std::string missing_display() {
    return {};
}

QIcon program_icon() {
    QIcon icon;
    for (const int side : {16, 24, 32, 48, 64, 128, 256})
        icon.addFile(QStringLiteral(":/selloria/png/selloria-%1.png").arg(side), QSize(side, side));
    return icon;
}

}  // namespace app
