/*
 * Turns the stored sign-in record and the account endpoint's answer into the status object the
 * page shows. refresh_account holds AccountLock while it reads the record, makes the token fresh,
 * fetches, retries once after a 401, merges the answer through apply_answer and writes it back.
 * select_workspace stores the selection under the same lock and then refreshes. apply_answer
 * measures the record before its workspace list is added, and kept_workspaces fills the bytes that
 * are left.
 */
#include "corvohub/account.h"

#include "corvohub/config.h"
#include "corvohub/http.h"
#include "corvohub/store.h"

namespace corvohub {

cc::json status_from(const Stored &record, bool offline) {
  cc::json out = cc::json::object();
  // Signed in means a refresh token is stored; the account copy in ent may still be missing, which
  // leaves the names empty and the lists blank.
  out["signedIn"] = !record.refresh_token.empty();
  out["offline"] = offline;
  out["name"] = record.ent ? record.ent->name : "";
  out["email"] = record.ent ? record.ent->email : "";
  out["workspace"] = record.ent && record.ent->workspace ? workspace_json(*record.ent->workspace) : cc::json(nullptr);
  cc::json list = cc::json::array();
  if (record.ent)
    for (const auto &ws : record.ent->workspaces) list.push_back(workspace_json(ws));
  out["workspaces"] = list;
  return out;
}

cc::json signed_out_status() { return status_from(Stored{}, false); }

namespace {

// The workspaces the copy keeps: the selected one wherever it stands, then the first ones in the service's order
// while the count stays within kMaxWorkspaces and the record within `room` more bytes.
std::vector<Workspace> kept_workspaces(const std::vector<Workspace> &all, const std::optional<std::string> &selected,
                                       size_t room) {
  auto cost = [](const Workspace &ws) { return workspace_json(ws).dump().size() + 1; };
  std::optional<size_t> chosen;
  for (size_t i = 0; selected && !chosen && i < all.size(); ++i)
    if (all[i].id == *selected) chosen = i;
  // The selected workspace is paid for first, so it is kept even when it stands after workspaces
  // that would fill the room.
  size_t places = kMaxWorkspaces;
  if (chosen) {
    room -= std::min(room, cost(all[*chosen]));
    --places;
  }
  std::vector<Workspace> out;
  bool full = false;
  for (size_t i = 0; i < all.size(); ++i) {
    // Each workspace costs its serialised size plus one. Once one does not fit, none after it is
    // taken, so the copy keeps a prefix of the service's order; the loop only goes on to reach the
    // selected one. Example with places to spare: room 100, costs A 40, B 70, C 30, C selected:
    // room becomes 70, A fits and leaves 30, B is too big, C is kept, giving [A, C].
    if (chosen && i == *chosen) {
      out.push_back(all[i]);
      continue;
    }
    if (full) {
      if (!chosen || i > *chosen) break;
      continue;
    }
    const size_t c = cost(all[i]);
    if (places == 0 || c > room) {
      full = true;
      continue;
    }
    room -= c;
    --places;
    out.push_back(all[i]);
  }
  return out;
}

}  // namespace

void apply_answer(Stored &record, const RawAccount &answer, int64_t now) {
  // A selection the answer no longer lists is dropped before the copy is built, so no room is
  // reserved for it.
  if (record.workspace_id) {
    bool listed = false;
    for (const auto &ws : answer.workspaces) listed = listed || ws.id == *record.workspace_id;
    if (!listed) record.workspace_id.reset();
  }
  AccountRecord ent;
  ent.name = answer.name.value_or("");
  ent.email = answer.email.value_or("");
  ent.workspace = answer.workspace;
  ent.checked_at = now;
  record.ent = ent;
  // The record is measured with the new copy but no workspaces yet; when it cannot be turned into
  // text, no room is left and the list stays empty.
  const auto base = stored_to_text(record);
  const size_t used = base ? base->size() : kMaxRecordBytes;
  ent.workspaces = kept_workspaces(answer.workspaces, record.workspace_id,
                                   kMaxRecordBytes - std::min(kMaxRecordBytes, used));
  record.ent = std::move(ent);
}

cc::Result<RawAccount> fetch_account(const Stored &record) {
  auto http = client();
  if (!http) return http.failure();
  Request request;
  request.url = config().api_host + kAccountPath;
  set_timeout(request, 20000);
  set_bearer(request, record.access_token);
  auto body = answer_body(http->send(with_ws(std::move(request), record)));
  if (!body) return body.failure();
  auto answer = read_raw_account(*body);
  if (!answer) return cc::fail("chErr.server");
  return *answer;
}

cc::json refresh_account() {
  AccountLock hold;
  auto stored = stored_read();
  if (!stored) return signed_out_status();
  Stored record = *stored;
  if (auto ok = fresh(record); !ok) return status_from(record, ok.error() != "chErr.signedOut");

  auto answer = fetch_account(record);
  // With expires_at at 0, fresh refreshes the token; the request is retried only when that refresh
  // succeeds.
  if (!answer && answer.error() == "chErr.auth") {
    record.expires_at = 0;
    if (auto ok = fresh(record); !ok)
      answer = ok.failure();
    else
      answer = fetch_account(record);
  }
  if (!answer) {
    // A 401 even after a new token clears the local sign-in and stores that; the result of the
    // write is not checked.
    if (answer.error() == "chErr.auth") {
      sign_out_local(record);
      (void)stored_write(record);
      return status_from(record, false);
    }
    return status_from(record, answer.error() != "chErr.signedOut");
  }
  Stored updated = record;
  apply_answer(updated, *answer, now_secs());
  auto text = stored_to_text(updated);
  if (!text || text->size() > kMaxRecordBytes) return status_from(record, true);  // unreadable: the copy stays
  (void)stored_write(updated);
  return status_from(updated, false);
}

cc::json account(bool refresh) {
  if (refresh) return refresh_account();
  auto record = stored_read();
  return record ? status_from(*record, false) : signed_out_status();
}

cc::json refresh_if_due() {
  auto record = stored_read();
  bool due = false;
  if (record && !record->refresh_token.empty())
    due = !record->ent || sub_saturating(now_secs(), record->ent->checked_at) > 86399;
  return account(due);
}

cc::Result<cc::json> select_workspace(const std::string &id) {
  {
    AccountLock hold;
    auto record = stored_read();
    if (!record) return cc::fail("chErr.signedOut");
    // An empty or whitespace-only id clears the selection.
    bool blank = id.find_first_not_of(" \t\r\n\f\v") == std::string::npos;
    // An id that could not travel in the workspace header, or would swell every request, is no workspace of the
    // service's: every later request would fail.
    if (!blank && !usable_workspace_id(id)) return cc::fail("chErr.permission");
    if (blank)
      record->workspace_id.reset();
    else
      record->workspace_id = id;
    if (auto written = stored_write(*record); !written) return written.failure();
  }
  return refresh_account();
}

}  // namespace corvohub
