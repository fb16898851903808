// The system's store of secrets, for the token store: the desktop keyring (Secret Service) on
// Linux, the Credential Manager on Windows. One implementation per platform. Each call waits for
// its answer and may come from any thread.
#pragma once

#include <string>

namespace drive_service::keyring {

// Why the store cannot be used now (in Spanish, for one line on standard error), or empty text
// when it can. Throws nothing.
std::string unusable_reason();

enum class ReadResult { found, not_found, failed };

struct ReadOutcome {
    ReadResult result = ReadResult::failed;
    std::string secret;
};

// The secret kept under key. Throws nothing.
ReadOutcome read(const std::string& key);
// Keeps secret under key, replacing an earlier one; false when the store refused. Throws nothing.
bool write(const std::string& key, const std::string& secret);
// Removes the secret under key; true when it is gone (or was never there). Throws nothing.
bool remove(const std::string& key);

}  // namespace drive_service::keyring
