/*
 * Lets a window take one Word document dragged from a file manager. The filter sees drag events
 * before the widgets do, asks dropped_word_document whether the load qualifies, and either
 * consumes the event or lets it through. The path reaches on_drop only on the final drop.
 */
#include "app/document_drop.h"

#include <QDropEvent>
#include <QFileInfo>
#include <QMimeData>
#include <QUrl>
#include <QWidget>
#include <utility>

#include "app/local_path.h"

namespace app {

QString dropped_word_document(const QMimeData* data) {
    if (data == nullptr || !data->hasUrls())
        return {};
    const QList<QUrl> urls = data->urls();
    if (urls.size() != 1 || !urls.front().isLocalFile())
        return {};
    const QFileInfo file(urls.front().toLocalFile());
    // Only the last extension counts, in any case: "Acta.DOCX" passes, "acta.docx.pdf" does not.
    const QString suffix = file.suffix().toLower();
    std::error_code error;
    // With the error code, a path that cannot be examined counts as refused instead of throwing
    // inside event handling.
    if ((suffix != "docx" && suffix != "doc") ||
        !std::filesystem::is_regular_file(local_path(file.absoluteFilePath()), error))
        return {};
    return file.absoluteFilePath();
}

// The window owns the filter as its parent. Only children that exist and accept drops at this
// moment are covered, so the window must be built first.
DocumentDropFilter::DocumentDropFilter(QWidget* window, std::function<bool()> may_drop,
                                       std::function<void(const QString& path)> on_drop)
    : QObject(window), may_drop_(std::move(may_drop)), on_drop_(std::move(on_drop)) {
    window->setAcceptDrops(true);
    window->installEventFilter(this);
    for (QWidget* child : window->findChildren<QWidget*>()) {
        if (child->acceptDrops())
            child->installEventFilter(this);
    }
}

bool DocumentDropFilter::eventFilter(QObject*, QEvent* event) {
    const QEvent::Type type = event->type();
    if (type != QEvent::DragEnter && type != QEvent::DragMove && type != QEvent::Drop)
        return false;
    // Drag-enter and drag-move events derive from QDropEvent, so one cast serves all three types.
    auto* drop = static_cast<QDropEvent*>(event);
    if (!drop->mimeData()->hasUrls())
        return false;

    // Checked again on each event, the drop included, since the file or the answer of may_drop_
    // can change during the drag.
    const QString path = dropped_word_document(drop->mimeData());
    // A copy only: a drop accepted as a move would let the file manager delete the original.
    if (path.isEmpty() || !(drop->possibleActions() & Qt::CopyAction) || !may_drop_()) {
        drop->ignore();
        return true;
    }
    // The action is set before accepting because the one proposed by the source may be a move.
    drop->setDropAction(Qt::CopyAction);
    drop->accept();
    if (type == QEvent::Drop)
        on_drop_(path);
    return true;
}

}  // namespace app
