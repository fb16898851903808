// The saved authorization, read, written and removed only here, for the Drive service and for the
// client that renews its token. It lives in the desktop keyring (Secret Service, through
// qtkeychain) when one is reachable and unlocked, and otherwise in the token file
// (config::TOKEN_FILE), owner-only; the choice is made once per program and, when it falls on the
// file, one line on the standard error output says why. A token file found while the keyring is
// in use moves into it and is deleted. Keyring operations run on a thread of their own and may be
// called from any thread; a QCoreApplication must exist (without one the file is used).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "drive_service/wire_format.h"

namespace drive_service::token_store {

// The saved credentials for scopes; nullopt when none are saved. Saved credentials that cannot
// be read or understood are forgotten. Throws std::runtime_error (Spanish) when it cannot be
// removed.
std::optional<Credentials> load(const std::vector<std::string>& scopes);

// Saves credentials: in the keyring (and no token file stays), or else replacing the token file
// atomically, owner-only (mode 0600 from its creation) so no reader ever sees it partial or open
// to others. Throws std::runtime_error (Spanish).
void save(const Credentials& credentials);

// Removes the saved credentials from the keyring and the token file; without them there is
// nothing to do. Throws std::runtime_error (Spanish) when the file stays.
void forget();

// Moves a token file into the keyring when the keyring is in use (load does the same); the
// program calls it once its window is up, so a file left from before does not wait for the next
// connection. Throws nothing.
void move_file_to_keyring();

// Another secret of the program (the seal's certificate password) under name, kept like the
// authorization: in the keyring when it is in use, else in file, owner-only (mode 0600 from its
// creation). A file left from a session without keyring is read first. Throws
// std::runtime_error (Spanish) when it cannot be saved.
std::optional<std::string> load_secret(const std::string& name, const std::filesystem::path& file);
void save_secret(const std::string& name, const std::string& secret,
                 const std::filesystem::path& file);
void forget_secret(const std::string& name, const std::filesystem::path& file);

}  // namespace drive_service::token_store
