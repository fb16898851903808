// Word documents dropped on the main window.
#pragma once

#include <QObject>
#include <QString>
#include <functional>

class QMimeData;
class QWidget;

namespace app {

// The path of the one local Word document (.docx or .doc, an existing file) that a drag
// carries, or empty text when it carries anything else (several files, a folder, a link).
QString dropped_word_document(const QMimeData* data);

// Takes the drop of a Word document on a window: over the window itself and over its children
// that take drops of their own (entries, which otherwise would paste the file's address).
// A document is taken as a copy, never moved, and only while may_drop() holds; other drags
// that carry files are refused, so the cursor says so. Drags of plain text are left alone.
class DocumentDropFilter : public QObject {
  public:
    DocumentDropFilter(QWidget* window, std::function<bool()> may_drop,
                       std::function<void(const QString& path)> on_drop);

  protected:
    bool eventFilter(QObject* target, QEvent* event) override;

  private:
    std::function<bool()> may_drop_;
    std::function<void(const QString&)> on_drop_;
};

}  // namespace app
