#include "app/announcement.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QEvent>
#include <QLabel>
#include <QWidget>

namespace app {

namespace {

const QString ALERT_NAME = QStringLiteral("announcement");

// The alert: a label outside every layout, with no size, so nothing of it is drawn. It goes
// with its window, so a window shown again does not say its last news again.
class AnnouncementLabel : public QLabel {
  public:
    explicit AnnouncementLabel(QWidget* window) : QLabel(window) {
        setObjectName(ALERT_NAME);
        setGeometry(0, 0, 0, 0);
        setFocusPolicy(Qt::NoFocus);
        setAttribute(Qt::WA_TransparentForMouseEvents);
        window->installEventFilter(this);
    }

  protected:
    bool eventFilter(QObject* target, QEvent* event) override {
        if (target == parent() && event->type() == QEvent::Hide)
            hide();
        return false;
    }
};

// Read as an alert named by its text: readers speak an alert when it appears.
class AnnouncementAccessible : public QAccessibleWidget {
  public:
    explicit AnnouncementAccessible(QWidget* label)
        : QAccessibleWidget(label, QAccessible::AlertMessage) {}

    QString text(QAccessible::Text kind) const override {
        if (kind == QAccessible::Name)
            return static_cast<const QLabel*>(widget())->text();
        return QAccessibleWidget::text(kind);
    }
};

QAccessibleInterface* announcement_factory(const QString&, QObject* object) {
    if (auto* label = dynamic_cast<AnnouncementLabel*>(object))
        return new AnnouncementAccessible(label);
    return nullptr;
}

}  // namespace

void announce(QWidget* widget, const QString& text) {
    if (widget == nullptr || text.isEmpty())
        return;
    static const bool factory_installed = [] {
        QAccessible::installFactory(announcement_factory);
        return true;
    }();
    (void)factory_installed;
    // A window not on screen has nothing to tell: what it shows is read when it opens.
    QWidget* window = widget->window();
    if (!window->isVisible())
        return;
    auto* alert = dynamic_cast<AnnouncementLabel*>(
        window->findChild<QLabel*>(ALERT_NAME, Qt::FindDirectChildrenOnly));
    if (alert == nullptr)
        alert = new AnnouncementLabel(window);
    // Shown anew each time, so the same text said twice is heard twice.
    alert->hide();
    alert->setText(text);
    alert->show();
}

}  // namespace app
