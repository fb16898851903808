// The rule every password of an issued document obeys, whichever front typed or read it: at
// least 4 Unicode characters once trimmed. The issuer refuses a request that breaks it.
#pragma once

#include <stdexcept>
#include <string>

namespace issuing {

inline constexpr int MINIMUM_PASSWORD_CHARACTERS = 4;

enum class PasswordProblem { none, missing, too_short };

// The password with leading and trailing Unicode white space removed.
std::string trimmed_password(const std::string& password);

// What is wrong with a trimmed password, counted in Unicode characters (not bytes, not UTF-16
// units).
PasswordProblem check_password(const std::string& trimmed_password);

// The problem in Spanish ("Falta la contrasena.", "La contrasena debe tener al menos 4
// caracteres."), or empty text when the password is good. Never quotes the password.
std::string password_problem(const std::string& trimmed_password);

// A request whose password breaks the rule; what() is password_problem's text.
class PasswordRefusedError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

}  // namespace issuing
