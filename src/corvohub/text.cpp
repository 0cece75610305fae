/*
 * Sends a transcript to the metadata endpoint and reads back suggested titles, a description and
 * show notes. write_text posts show_id, transcript and working_title as JSON through api_request.
 * read_text_answer then takes the fields from the top level, or from the "suggestions" object
 * alone when one is present and not null.
 */
#include "corvohub/integration.h"

#include "core/fields.h"
#include "corvohub/config.h"
#include "corvohub/store.h"

namespace corvohub {

namespace {


// titles, description and show_notes of one level; absent keys are empty, null or another type is unreadable.
bool read_level(const cc::json &object, TextAnswer &out) {
  // Titles are appended to out. An absent key leaves its field as it was, while null or a wrong
  // type makes the level unreadable.
  if (object.contains("titles")) {
    if (!object["titles"].is_array()) return false;
    for (const auto &title : object["titles"]) {
      if (!title.is_string()) return false;
      out.titles.push_back(title.get<std::string>());
    }
  }
  // Each pair binds a key to the member it fills, so description and show_notes share one check.
  for (auto [key, field] : {std::pair{"description", &out.description}, std::pair{"show_notes", &out.show_notes}}) {
    if (!object.contains(key)) continue;
    if (!object[key].is_string()) return false;
    *field = object[key].get<std::string>();
  }
  return true;
}

}  // namespace

std::optional<TextAnswer> read_text_answer(std::string_view body) {
  auto value = core::parse_strict(body);
  if (!value || !value->is_object()) return std::nullopt;
  TextAnswer outer;
  if (!read_level(*value, outer)) return std::nullopt;
  // When "suggestions" is present, the top level must still be valid but is discarded. Example:
  // {"titles":["A"],"suggestions":{"description":"B"}} answers no titles and description "B".
  if (!value->contains("suggestions") || (*value)["suggestions"].is_null()) return outer;
  const cc::json &inner = (*value)["suggestions"];
  if (!inner.is_object()) return std::nullopt;
  TextAnswer chosen;
  if (!read_level(inner, chosen)) return std::nullopt;
  return chosen;
}

cc::Result<cc::json> write_text(const std::string &transcript, const std::optional<std::string> &show_id,
                                const std::optional<std::string> &working_title) {
  auto record = authed();
  if (!record) return record.failure();
  auto http = client();
  if (!http) return http.failure();
  cc::json fields = cc::json::object();
  // An absent show id or working title is sent as JSON null rather than left out.
  fields["show_id"] = show_id ? cc::json(*show_id) : cc::json(nullptr);
  fields["transcript"] = transcript;
  fields["working_title"] = working_title ? cc::json(*working_title) : cc::json(nullptr);
  Request request = api_request(*record, "POST", "/metadata", config().text_timeout_ms);
  request.header("Content-Type", "application/json");
  // The replace error handler substitutes invalid UTF-8 in the transcript instead of throwing out
  // of write_text.
  request.body = fields.dump(-1, ' ', false, cc::json::error_handler_t::replace);

  Exchange ex = http->send(request);
  // Only a timeout before any status arrived is reported as "chErr.aiTimeout". A timeout after the
  // status goes through answer_body.
  if (ex.ended == Ended::TimedOut && !ex.status_arrived) return cc::fail("chErr.aiTimeout");
  auto body = answer_body(std::move(ex));
  if (!body) return body.failure();
  auto answer = read_text_answer(*body);
  // An answer with neither titles nor a description counts as a server failure, even when show
  // notes are present.
  if (!answer || (answer->titles.empty() && answer->description.empty())) return cc::fail("chErr.server");
  cc::json out = cc::json::object();
  out["titles"] = answer->titles;
  out["description"] = answer->description;
  out["showNotes"] = answer->show_notes;
  return out;
}

}  // namespace corvohub
