// The expiry date of a document in the windows: a check box "Vence el" with a small date field
// beside it (no expiry while unticked), and the dialog that asks for a new date or none.
#pragma once

#include <QCheckBox>
#include <QDateEdit>
#include <QString>
#include <QWidget>
#include <functional>
#include <optional>
#include <string>

namespace app {

class ExpiryField : public QWidget {
  public:
    explicit ExpiryField(QWidget* parent);

    // "2026-12-31", or empty text while the box is unticked.
    std::string expires_on() const;
    // Shows a date ("AAAA-MM-DD"; empty: none, the box unticked).
    void set_expires_on(const std::string& day);

    QCheckBox* enabled = nullptr;
    QDateEdit* date = nullptr;
};

// Asks for a document's expiry date: the chosen date ("AAAA-MM-DD"), empty text for none, or
// nothing when the user cancelled. current is shown first. Process-wide, so tests can answer.
using ExpiryQuestion = std::function<std::optional<std::string>(
    QWidget* parent, const QString& title, const QString& text, const std::string& current)>;
ExpiryQuestion& ask_expiry();

}  // namespace app
