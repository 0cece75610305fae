// What the user and assistant applications see of the server from outside: the saved settings, the bearer token
// in the Secret Service, the connection file, start and stop, and the status record of the settings screen.
//
// Process-wide state (settings.cpp): `TOKEN` (the token of this run), `KEYRING_ERROR` (why the token could not
// be stored), `SAVE_ERROR` (why the settings could not be saved) and `FILE_ERROR` (why the connection file could
// not be written), each behind its own mutex.
#pragma once

#include "json.h"
#include "mcp/app.h"
#include "result.h"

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
// A failure answers the system's reason and is kept for the status until a later save succeeds.
cc::Status save_settings(const App &app, const Settings &settings);

// The token of this run: kept, else the stored one when it is usable, else a new one that is stored.
std::string token_blocking();
// A new token, stored and used from the next request on.
std::string replace_token_blocking();
// 24 random bytes as 48 lower-case hex digits.
std::string random_token();

// The folder of the connection file: the data folder's "mcp".
std::optional<std::string> connection_dir(const App &app);
// Writes the file into a private folder of ours (made 0700; a link, a folder of another user or one that others
// may write is refused). A failure is kept for the status until a later write succeeds.
cc::Status publish_connection(const App &app, std::uint16_t port, const std::string &token);
// Removes the file only when it names this process: another instance's live file stays.
void withdraw_connection(const App &app);
// Removes a file left by a process that no longer runs.
void remove_stale_connection(const App &app);
// At exit: removes the connection file when this process serves.
void withdraw_at_exit(const App &app);

// Stores the handle (the first stays), removes a stale connection file and starts the server when the saved
// setting says so.
void start(const App &app);

// The assistant bridge executable; not built on this platform, so always none.
std::optional<std::string> helper_path();

// McpStatus: enabled, chatApproval, running, url, error, helper, claudeCommand, canInstall, header (the line
// "Authorization: Bearer <token>" a streamable-HTTP client sends, while running; else null). The error is the
// first of: a failed start, a failed save of the settings, a failed connection file, a failed store of the token.
cc::json status(const App &app);

// Saves `on`, then starts the server and waits up to about a second for it to serve or fail, or stops it. When
// the setting cannot be saved the server is not started (it would not match the saved setting) and the status
// carries the reason.
cc::json set_enabled(const App &app, bool on);
cc::json set_chat_approval(const App &app, bool on);
// Replaces the token and rewrites the connection file while serving.
cc::json new_token(const App &app);

}  // namespace mcp
