// The saved authorization: the token file (config::TOKEN_FILE) is read, written and removed only
// here, for the Drive service and for the client that renews its token.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "drive_service/wire_format.h"

namespace drive_service::token_store {

// The saved credentials for scopes; nullopt when none are saved. A token file that cannot be
// read or understood is forgotten. Throws std::runtime_error (Spanish) when it cannot be removed.
std::optional<Credentials> load(const std::vector<std::string>& scopes);

// Saves credentials, replacing the token file atomically, owner-only (mode 0600 from its
// creation) so no reader ever sees it partial or open to others. Throws std::runtime_error
// (Spanish).
void save(const Credentials& credentials);

// Removes the token file; without one there is nothing to do. Throws std::runtime_error
// (Spanish) when the file stays.
void forget();

}  // namespace drive_service::token_store
