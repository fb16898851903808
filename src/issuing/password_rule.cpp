/*
 * Trims a password and finds what is wrong with it, as an enum value and as the Spanish text
 * chosen from that value; callers trim first, since the check removes nothing itself.
 */
#include "issuing/password_rule.h"

#include <QList>
#include <QString>

namespace issuing {

std::string trimmed_password(const std::string& password) {
    return QString::fromStdString(password).trimmed().toStdString();
}

PasswordProblem check_password(const std::string& trimmed_password) {
    const QString password = QString::fromStdString(trimmed_password);
    if (password.isEmpty())
        return PasswordProblem::missing;
    // Counts UTF-32 code points, so a character outside the BMP counts once, not as two UTF-16
    // units: three such characters give 3 < 4, too short.
    if (password.toUcs4().size() < MINIMUM_PASSWORD_CHARACTERS)
        return PasswordProblem::too_short;
    return PasswordProblem::none;
}

std::string password_problem(const std::string& trimmed_password) {
    switch (check_password(trimmed_password)) {
        case PasswordProblem::missing:
            return "Falta la contrasena.";
        case PasswordProblem::too_short:
            return "La contrasena debe tener al menos " +
                   std::to_string(MINIMUM_PASSWORD_CHARACTERS) + " caracteres.";
        case PasswordProblem::none:
            break;
    }
    return {};
}

}  // namespace issuing
