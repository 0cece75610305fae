/*
 * Converts the sign-in record, the token answer and the account answer between JSON text and
 * structs, refusing any value whose required keys or types do not match. Stored records are
 * written by stored_to_text with "canPodcast" as the workspace flag, and read back by
 * stored_from_text through stored_account and stored_workspace, which demand every key. The
 * service's answers go through read_token_resp and read_raw_account instead, where raw_workspace
 * takes "can_podcast" and fills absent texts with empty strings. Service texts are cut by bounded,
 * and a workspace whose id fails usable_workspace_id is dropped rather than refusing the answer.
 */
#include "corvohub/record.h"

#include "core/fields.h"
#include "http_client.h"

#include <limits>

namespace corvohub {


// An unsigned JSON number above the int64_t maximum, e.g. 9223372036854775808, answers nullopt
// instead of wrapping to a negative value. Signed integers pass through. Floats, strings and every
// other type answer nullopt.
std::optional<int64_t> as_i64(const cc::json &v) {
  if (v.is_number_unsigned()) {
    auto u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<int64_t>();
  return std::nullopt;
}

namespace {

// Cut at kMaxTextBytes on a UTF-8 character boundary.
std::string bounded(std::string text) {
  if (text.size() <= kMaxTextBytes) return text;
  // Steps back from index kMaxTextBytes over UTF-8 continuation bytes (10xxxxxx), so the cut lands
  // on a character's lead byte, which resize then drops. Example: a two-byte character at bytes
  // 1023 and 1024 gives end = 1023, so 1023 bytes are kept.
  size_t end = kMaxTextBytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  text.resize(end);
  return text;
}

std::optional<cc::json> parse_object(std::string_view text) {
  auto value = core::parse_strict(text);
  // Arrays and scalars are refused as well as unparsable text, so every caller can index keys on
  // the result.
  if (!value || !value->is_object()) return std::nullopt;
  return *value;
}

// A stored workspace: all five keys, with their types.
std::optional<Workspace> stored_workspace(const cc::json &v) {
  if (!v.is_object()) return std::nullopt;
  for (const char *key : {"id", "slug", "name", "role"})
    if (!v.contains(key) || !v[key].is_string()) return std::nullopt;
  if (!v.contains("canPodcast") || !v["canPodcast"].is_boolean()) return std::nullopt;
  // The keys are the ones workspace_json writes, so a workspace saved by stored_to_text reads
  // back. Extra keys are ignored.
  return Workspace{v["id"], v["slug"], v["name"], v["role"], v["canPodcast"].get<bool>()};
}

std::optional<AccountRecord> stored_account(const cc::json &v) {
  if (!v.is_object()) return std::nullopt;
  for (const char *key : {"name", "email", "workspace", "workspaces", "checked_at"})
    if (!v.contains(key)) return std::nullopt;
  // The types of "workspace" and "checked_at" are checked below, through stored_workspace and
  // as_i64.
  if (!v["name"].is_string() || !v["email"].is_string() || !v["workspaces"].is_array()) return std::nullopt;
  AccountRecord out;
  out.name = v["name"];
  out.email = v["email"];
  // A null "workspace" leaves the selection empty. Any other value must be a complete stored
  // workspace, or the whole record is refused.
  if (!v["workspace"].is_null()) {
    out.workspace = stored_workspace(v["workspace"]);
    if (!out.workspace) return std::nullopt;
  }
  // One malformed entry refuses the whole account copy, unlike read_raw_account, which drops
  // workspaces whose id is unusable.
  for (const auto &item : v["workspaces"]) {
    auto ws = stored_workspace(item);
    if (!ws) return std::nullopt;
    out.workspaces.push_back(*ws);
  }
  auto checked = as_i64(v["checked_at"]);
  if (!checked) return std::nullopt;
  out.checked_at = *checked;
  return out;
}

// The service's workspace: id required; slug, name, role strings (absent: empty, null refused); can_podcast a
// boolean (absent: false).
std::optional<Workspace> raw_workspace(const cc::json &v) {
  if (!v.is_object() || !v.contains("id") || !v["id"].is_string()) return std::nullopt;
  Workspace ws;
  ws.id = v["id"];
  // The two arrays pair by index: keys[i] fills *fields[i]. An absent key leaves that field as the
  // empty string.
  std::string *fields[] = {&ws.slug, &ws.name, &ws.role};
  const char *keys[] = {"slug", "name", "role"};
  for (int i = 0; i < 3; ++i) {
    if (!v.contains(keys[i])) continue;
    if (!v[keys[i]].is_string()) return std::nullopt;
    *fields[i] = bounded(v[keys[i]]);
  }
  // The service spells this flag "can_podcast", while the stored form uses "canPodcast".
  if (v.contains("can_podcast")) {
    if (!v["can_podcast"].is_boolean()) return std::nullopt;
    ws.can_podcast = v["can_podcast"];
  }
  return ws;
}

}  // namespace

bool usable_workspace_id(const std::string &id) {
  return id.size() <= kMaxIdBytes && cc::http::valid_header_value(id);
}

// An absent or null key answers true and leaves out as it was. Every caller here passes an empty
// optional, so it stays nullopt.
bool optional_string(const cc::json &object, const char *key, std::optional<std::string> &out) {
  if (!object.contains(key) || object[key].is_null()) return true;
  if (!object[key].is_string()) return false;
  out = object[key].get<std::string>();
  return true;
}

cc::json workspace_json(const Workspace &ws) {
  cc::json out = cc::json::object();
  out["id"] = ws.id;
  out["slug"] = ws.slug;
  out["name"] = ws.name;
  out["role"] = ws.role;
  out["canPodcast"] = ws.can_podcast;
  return out;
}

std::optional<std::string> stored_to_text(const Stored &r) {
  cc::json out = cc::json::object();
  out["client_id"] = r.client_id;
  out["access_token"] = r.access_token;
  out["refresh_token"] = r.refresh_token;
  out["expires_at"] = r.expires_at;
  // An absent workspace id is written as null, which optional_string reads back as nullopt, so it
  // round-trips.
  out["workspace_id"] = r.workspace_id ? cc::json(*r.workspace_id) : cc::json(nullptr);
  if (r.ent) {
    cc::json ent = cc::json::object();
    ent["name"] = r.ent->name;
    ent["email"] = r.ent->email;
    ent["workspace"] = r.ent->workspace ? workspace_json(*r.ent->workspace) : cc::json(nullptr);
    cc::json list = cc::json::array();
    for (const auto &ws : r.ent->workspaces) list.push_back(workspace_json(ws));
    ent["workspaces"] = list;
    ent["checked_at"] = r.ent->checked_at;
    out["ent"] = ent;
  } else {
    out["ent"] = nullptr;
  }
  // dump's exception, raised for text it cannot encode, becomes nullopt. stored_write then reports
  // "chErr.keychain" instead of letting the exception escape.
  try {
    return out.dump();
  } catch (const cc::json::exception &) {
    return std::nullopt;
  }
}

std::optional<Stored> stored_from_text(std::string_view text) {
  auto v = parse_object(text);
  if (!v) return std::nullopt;
  const cc::json &o = *v;
  Stored r;
  // An absent client_id stays empty, and the token refresh then sends kClientId in its place.
  if (o.contains("client_id")) {
    if (!o["client_id"].is_string()) return std::nullopt;
    r.client_id = o["client_id"];
  }
  if (!o.contains("access_token") || !o["access_token"].is_string()) return std::nullopt;
  if (!o.contains("refresh_token") || !o["refresh_token"].is_string()) return std::nullopt;
  r.access_token = o["access_token"];
  r.refresh_token = o["refresh_token"];
  if (!o.contains("expires_at")) return std::nullopt;
  auto expires = as_i64(o["expires_at"]);
  if (!expires) return std::nullopt;
  r.expires_at = *expires;
  if (!optional_string(o, "workspace_id", r.workspace_id)) return std::nullopt;
  // A missing or null "ent" means there is no account copy. Any other value must be a full stored
  // account.
  if (o.contains("ent") && !o["ent"].is_null()) {
    r.ent = stored_account(o["ent"]);
    if (!r.ent) return std::nullopt;
  }
  return r;
}

std::optional<TokenResp> read_token_resp(std::string_view body) {
  auto v = parse_object(body);
  if (!v) return std::nullopt;
  const cc::json &o = *v;
  if (!o.contains("access_token") || !o["access_token"].is_string()) return std::nullopt;
  if (!o.contains("refresh_token") || !o["refresh_token"].is_string()) return std::nullopt;
  if (!o.contains("expires_in")) return std::nullopt;
  auto expires = as_i64(o["expires_in"]);
  if (!expires) return std::nullopt;
  // The access token later travels in the Authorization header through set_bearer, so one that is
  // not a valid header value refuses the whole answer. The refresh token is not checked this way.
  if (!cc::http::valid_header_value(o["access_token"].get<std::string>())) return std::nullopt;
  return TokenResp{o["access_token"], o["refresh_token"], *expires};
}

// Every key is optional: an answer of {} gives no name, no email and no workspaces.
std::optional<RawAccount> read_raw_account(std::string_view body) {
  auto v = parse_object(body);
  if (!v) return std::nullopt;
  const cc::json &o = *v;
  RawAccount out;
  if (o.contains("user") && !o["user"].is_null()) {
    const cc::json &user = o["user"];
    if (!user.is_object()) return std::nullopt;
    if (!optional_string(user, "name", out.name) || !optional_string(user, "email", out.email)) return std::nullopt;
    if (out.name) out.name = bounded(*out.name);
    if (out.email) out.email = bounded(*out.email);
  }
  if (o.contains("workspaces")) {
    if (!o["workspaces"].is_array()) return std::nullopt;
    for (const auto &item : o["workspaces"]) {
      auto ws = raw_workspace(item);
      if (!ws) return std::nullopt;
      // A workspace with the wrong shape refuses the whole answer, while one with an unusable id
      // is silently left out.
      if (usable_workspace_id(ws->id)) out.workspaces.push_back(std::move(*ws));
    }
  }
  if (o.contains("workspace") && !o["workspace"].is_null()) {
    out.workspace = raw_workspace(o["workspace"]);
    if (!out.workspace) return std::nullopt;
    // An unusable selected workspace is dropped, but the rest of the answer is still accepted.
    if (!usable_workspace_id(out.workspace->id)) out.workspace.reset();
  }
  return out;
}

}  // namespace corvohub
