// Tells a screen reader of a change away from the focus (the Drive state, the chosen file, a
// certificate read, a queue's progress, a status line): a reader hears what the focused control
// says, and a label that changes elsewhere is silent. Each window has an alert of its own, a
// control without size that readers speak whenever it is shown.
#pragma once

#include <QString>

class QWidget;

namespace app {

// Says text through the alert of widget's window (made on first use). Empty text says nothing.
void announce(QWidget* widget, const QString& text);

}  // namespace app
