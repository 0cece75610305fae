// The token's item in the Secret Service (libsecret): service = the bundle identifier, account = the item's name.
#pragma once

#include "result.h"

#include <optional>
#include <string>

namespace mcp {

// The stored text; none when there is no item or the keyring cannot be read.
std::optional<std::string> keyring_read(const std::string &account);
// Creates or replaces the item; a failure answers the keyring's reason (a message, not a key).
cc::Status keyring_store(const std::string &account, const std::string &secret);

}  // namespace mcp
