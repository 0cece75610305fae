// The token's item in the Secret Service (libsecret): service = the bundle identifier, account = the item's name.
#pragma once

#include <optional>
#include <string>

namespace mcp {

// The stored text; none when there is no item or the keyring cannot be read.
std::optional<std::string> keyring_read(const std::string &account);
// Creates or replaces the item; on failure false with the reason in *error.
bool keyring_store(const std::string &account, const std::string &secret, std::string *error);

}  // namespace mcp
