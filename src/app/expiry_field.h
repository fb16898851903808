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
    // Why the date shown cannot be used (in the past, too far ahead), or empty text. The field
    // keeps what was typed and says why beside it; the run refuses it with the same words.
    QString problem() const;

    QCheckBox* enabled = nullptr;
    // Tab into it selects the whole date, so a date typed whole replaces it; F4 or Alt+Down
    // opens the calendar.
    QDateEdit* date = nullptr;

  private:
    // Marks the field and tells a reader when the date cannot be used; clears it when it can.
    void _show_problem(bool announce_it);

    QString announced_problem_;
};

// Asks for a document's expiry date: the chosen date ("AAAA-MM-DD"), empty text for none, or
// nothing when the user cancelled. current is shown first. Process-wide, so tests can answer.
using ExpiryQuestion = std::function<std::optional<std::string>(
    QWidget* parent, const QString& title, const QString& text, const std::string& current)>;
ExpiryQuestion& ask_expiry();

}  // namespace app
