// The records the online client reads and writes: the stored sign-in, the token answer and the account answer.
// Every reader is strict: exactly one JSON value, a repeated key refused, required keys present with their types;
// anything else is unreadable as a whole.
#pragma once

#include "json.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvohub {

// A signed 64-bit JSON integer: written without fraction or exponent and within the range; nullopt otherwise.
std::optional<int64_t> as_i64(const cc::json &v);
// A string, null or absent: nullopt in `out` for the last two; false when the type is wrong.
bool optional_string(const cc::json &object, const char *key, std::optional<std::string> &out);

// The client id of records made by the sign-in, and the one sent when a stored record has none.
inline constexpr const char *kClientId = "corvocast-mac";

// A workspace as stored and as sent to the page (ChWorkspace).
struct Workspace {
  std::string id, slug, name, role;
  bool can_podcast = false;
};

// The stored copy of the last good account answer ("ent").
struct AccountRecord {
  std::string name, email;
  std::optional<Workspace> workspace;
  std::vector<Workspace> workspaces;
  int64_t checked_at = 0;
};

// The sign-in record. An empty refresh token means signed out.
struct Stored {
  std::string client_id, access_token, refresh_token;
  int64_t expires_at = 0;
  std::optional<std::string> workspace_id;
  std::optional<AccountRecord> ent;
};

// Compact JSON, keys in the record's order, null for an absent optional field. Throws nothing: text that is not
// valid UTF-8 answers nullopt.
std::optional<std::string> stored_to_text(const Stored &record);
// Unknown keys are ignored; client_id, workspace_id and ent may be absent.
std::optional<Stored> stored_from_text(std::string_view text);

cc::json workspace_json(const Workspace &ws);

// The answer of the token endpoint.
struct TokenResp {
  std::string access_token, refresh_token;
  int64_t expires_in = 0;
};
// An access token that could not travel in a header (a control character) makes the answer unreadable.
std::optional<TokenResp> read_token_resp(std::string_view body);

// The account copy is read from the keyring for every request, so its size is what every command pays: it keeps
// at most kMaxWorkspaces workspaces and stays within kMaxRecordBytes. A longer answer is kept in part (the
// selected workspace and the first ones that fit), never refused whole.
inline constexpr size_t kMaxWorkspaces = 500;
inline constexpr size_t kMaxRecordBytes = 128 * 1024;
// The longest workspace id: every request carries the selected one in a header.
inline constexpr size_t kMaxIdBytes = 256;
// The longest name, e-mail, slug or role kept; a longer one is cut at a character boundary.
inline constexpr size_t kMaxTextBytes = 1024;

// Whether a workspace id can be selected: short enough for a header, and no control character in it.
bool usable_workspace_id(const std::string &id);

// The service's account answer (only the keys used). A workspace whose id could not be selected (too long, or a
// control character) is dropped; texts longer than kMaxTextBytes are cut.
struct RawAccount {
  std::optional<std::string> name, email;  // from "user"
  std::vector<Workspace> workspaces;
  std::optional<Workspace> workspace;
};
std::optional<RawAccount> read_raw_account(std::string_view body);

}  // namespace corvohub
