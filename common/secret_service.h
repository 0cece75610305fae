// The Secret Service (libsecret), the one way any module keeps a secret. Each module names its items; the calls
// block on D-Bus, so they are refused on the thread that owns the default main context (the window's main loop),
// and without a session bus the keyring counts as absent: D-Bus would otherwise start a bus of its own through X11
// autolaunch. A failure's text is the keyring's reason, for the log (never the secret); modules map it to their
// own error keys.
#pragma once

#include "result.h"

#include <optional>
#include <string>

namespace cc {

// One item: `schema` names the kind of item, `service` and `account` are the attributes it is found by.
struct KeyringItem {
  std::string schema;
  std::string service;
  std::string account;
};

// The stored text; none when there is no item or the keyring cannot be reached or read (the reason is logged).
std::optional<std::string> keyring_read(const KeyringItem &item);
// Creates the item or replaces its secret.
Status keyring_store(const KeyringItem &item, const std::string &label, const std::string &secret);
// Removes the item; no item is no failure.
Status keyring_delete(const KeyringItem &item);
// Whether the keyring stores items now: a throw-away secret is stored as `item` and removed again. For a check
// before work whose result only the keyring may keep (nothing then has to be undone).
Status keyring_can_store(const KeyringItem &item);

}  // namespace cc
