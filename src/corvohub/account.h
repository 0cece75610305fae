// The signed-in host's account view: who is signed in, the account's workspaces and the selected one. The answer
// of the account endpoint is merged into the stored record ("ent") and the record becomes the AccountStatus the
// page shows.
#pragma once

#include "json.h"
#include "result.h"
#include "corvohub/record.h"

#include <string>

namespace corvohub {

// GET /api/integrations/apps/v1/{name}?app=corvocast
inline constexpr const char *kAccountPath = "/api/integrations/apps/v1/me?app=corvocast";

// {"signedIn","offline","name","email","workspace","workspaces"} from the record.
cc::json status_from(const Stored &record, bool offline);
// The status with nothing stored.
cc::json signed_out_status();

// Merges an answer into the record: the converted workspaces, the selection kept only when still listed, a new
// account copy checked at `now`. The copy keeps the selected workspace and the first others within kMaxWorkspaces
// and kMaxRecordBytes.
void apply_answer(Stored &record, const RawAccount &answer, int64_t now);

// The account request with the record's access token and workspace (20 s).
cc::Result<RawAccount> fetch_account(const Stored &record);

// Under AccountLock: token, fetch (a 401 forces one token refresh and one retry; a second 401 signs out
// locally), merge and write. Never fails; offline is true when the service could not give a usable answer (also one
// that would make the record longer than kMaxRecordBytes: the stored copy stays).
cc::json refresh_account();

// The stored status, refreshed from the service first when `refresh`.
cc::json account(bool refresh);
// Refreshes when an account copy is missing or older than 86,399 s.
cc::json refresh_if_due();
// Stores the selection (blank: cleared), then refreshes. "chErr.signedOut", "chErr.keychain", or
// "chErr.permission" for an id no workspace can have (longer than kMaxIdBytes or with a control character;
// nothing is stored).
cc::Result<cc::json> select_workspace(const std::string &id);

}  // namespace corvohub
