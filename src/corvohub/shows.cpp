/*
 * Builds requests to the integration API and turns the service's show list into objects with the
 * page's key names. list_shows gets a usable sign-in from authed and sends GET "/shows" through
 * api_request. read_shows accepts either an object holding a "shows" array or a bare array, and
 * converts each entry with ch_show. A single malformed show makes the whole answer "chErr.server".
 */
#include "corvohub/integration.h"

#include "core/fields.h"
#include "corvohub/config.h"
#include "corvohub/store.h"

namespace corvohub {

namespace {


// A string, null or absent (listed keys that are missing count as null); false when another type.
bool nullable_string(const cc::json &show, const char *key, cc::json &out) {
  std::optional<std::string> value;
  if (!optional_string(show, key, value)) return false;
  out = value ? cc::json(*value) : cc::json(nullptr);
  return true;
}

bool nullable_i64(const cc::json &show, const char *key, cc::json &out) {
  // out starts as null, so an absent or null key yields JSON null. A float or an out-of-range
  // number refuses the show.
  out = nullptr;
  if (!show.contains(key) || show[key].is_null()) return true;
  auto value = as_i64(show[key]);
  if (!value) return false;
  out = *value;
  return true;
}

// Example: {"id":"a","language":""} becomes {"id":"a","title":"","language":"sv"} with
// episodeCount, nextEpisodeNumber, currentSeason and coverImageUrl all null. Only title and
// language get defaults.
std::optional<cc::json> ch_show(const cc::json &raw) {
  if (!raw.is_object() || !raw.contains("id") || !raw["id"].is_string()) return std::nullopt;
  cc::json title, language, count, next, season, cover;
  if (!nullable_string(raw, "title", title) || !nullable_string(raw, "language", language) ||
      !nullable_i64(raw, "episode_count", count) || !nullable_i64(raw, "next_episode_number", next) ||
      !nullable_i64(raw, "current_season", season) || !nullable_string(raw, "cover_image_url", cover))
    return std::nullopt;
  cc::json out = cc::json::object();
  out["id"] = raw["id"].get<std::string>();
  out["title"] = title.is_null() ? cc::json("") : title;
  out["language"] = language.is_null() || language.get<std::string>().empty() ? cc::json("sv") : language;
  out["episodeCount"] = count;
  out["nextEpisodeNumber"] = next;
  out["currentSeason"] = season;
  out["coverImageUrl"] = cover;
  return out;
}

}  // namespace

Request api_request(const Stored &record, std::string method, const std::string &path, long timeout_ms) {
  Request request;
  request.method = std::move(method);
  // The path is appended to api_host and kIntegrationBase. The record's access token becomes the
  // bearer, and with_ws receives the finished request together with the record.
  request.url = config().api_host + kIntegrationBase + path;
  set_timeout(request, timeout_ms);
  set_bearer(request, record.access_token);
  return with_ws(std::move(request), record);
}

std::optional<cc::json> read_shows(std::string_view body) {
  auto value = core::parse_strict(body);
  if (!value) return std::nullopt;
  const cc::json *list = nullptr;
  if (value->is_object() && value->contains("shows"))
    list = &(*value)["shows"];
  else if (value->is_array())
    list = &*value;
  // An object without "shows", or a "shows" that is not an array, is unreadable.
  if (!list || !list->is_array()) return std::nullopt;
  cc::json out = cc::json::array();
  for (const auto &raw : *list) {
    auto show = ch_show(raw);
    if (!show) return std::nullopt;
    out.push_back(std::move(*show));
  }
  return out;
}

cc::Result<cc::json> list_shows() {
  auto record = authed();
  if (!record) return record.failure();
  auto http = client();
  if (!http) return http.failure();
  auto body = answer_body(http->send(api_request(*record, "GET", "/shows", config().shows_timeout_ms)));
  if (!body) return body.failure();
  auto shows = read_shows(*body);
  // Failures from authed, client and answer_body pass through unchanged. Only a body that
  // read_shows refuses maps to "chErr.server".
  if (!shows) return cc::fail("chErr.server");
  return *shows;
}

}  // namespace corvohub
