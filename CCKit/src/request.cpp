/*
 * Turns request text from the C boundary into a JSON object, and a reply object back into heap
 * text, so each side always gets an object. The typed key lookups read a missing key, or a value
 * of another JSON type, as absent.
 */
#include "request.h"

#include "utf8.h"

#include <cstdlib>
#include <cstring>

namespace cck {

cc::json read_request(const char *text) {
  if (!text) return cc::json::object();
  // Invalid UTF-8 is sanitised before parsing, and a discarded result marks text the parser
  // rejected.
  cc::json parsed = cc::parse_json(cc::utf8_sanitize(text));
  if (parsed.is_discarded() || !parsed.is_object()) return cc::json::object();
  return parsed;
}

std::optional<std::string> string_key(const cc::json &request, const char *key) {
  const auto it = request.find(key);
  if (it == request.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<bool> bool_key(const cc::json &request, const char *key) {
  const auto it = request.find(key);
  if (it == request.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

namespace {

char *make_reply_text(const char *fixed) { return strdup(fixed); }

}  // namespace

void release_reply(char *reply) { std::free(reply); }

char *make_reply(const cc::json &reply) {
  if (!reply.is_object()) return make_reply_text("{}");
  try {
    // An indent of -1 gives compact output, and replace swaps invalid UTF-8 in strings instead of
    // throwing. Any other throw falls to the catch below.
    const std::string text = reply.dump(-1, ' ', false, cc::json::error_handler_t::replace);
    return make_reply_text(text.c_str());
  } catch (...) {
    return make_reply_text("{}");
  }
}

}  // namespace cck
