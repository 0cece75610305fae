// What the user and assistant applications see of the server from outside: the saved settings, the bearer token
// in the Secret Service, the connection file, start and stop, and the status record of the settings screen.
//
// Process-wide state (settings.cpp): `TOKEN` (the token of this run) and `KEYRING_ERROR` (why the token could not
// be stored), each behind its own mutex.
#pragma once

#include "json.h"
#include "mcp/app.h"

#include <cstdint>
#include <optional>
#include <string>

namespace mcp {

struct Settings {
  bool enabled = false;
  // Publish approvals given in the chat; the page reads it, the server does not. Off unless the user turns it on.
  bool chat_approval = false;
};

std::optional<std::string> settings_path(const App &app);
// Any failure (no folder, no file, not JSON, a key twice, a value not a boolean) reads as the defaults.
Settings load_settings(const App &app);
void save_settings(const App &app, const Settings &settings);

// The token of this run: kept, else the stored one when it is usable, else a new one that is stored.
std::string token_blocking();
// A new token, stored and used from the next request on.
std::string replace_token_blocking();
// 24 random bytes as 48 lower-case hex digits.
std::string random_token();

// The folder of the connection file: the data folder's "mcp".
std::optional<std::string> connection_dir(const App &app);
void publish_connection(const App &app, std::uint16_t port, const std::string &token);
void withdraw_connection(const App &app);
// At exit: removes the connection file when this process serves.
void withdraw_at_exit(const App &app);

// Stores the handle (the first stays) and starts the server when the saved setting says so.
void start(const App &app);

// The assistant bridge executable; not built on this platform, so always none.
std::optional<std::string> helper_path();

// McpStatus: enabled, chatApproval, running, url, error, helper, claudeCommand, canInstall.
cc::json status(const App &app);

// Saves `on`, then starts the server and waits up to about a second for it to serve or fail, or stops it.
cc::json set_enabled(const App &app, bool on);
cc::json set_chat_approval(const App &app, bool on);
// Replaces the token and rewrites the connection file while serving.
cc::json new_token(const App &app);

}  // namespace mcp
