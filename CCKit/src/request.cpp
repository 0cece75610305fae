#include "request.h"

#include "utf8.h"

#include <cstdlib>
#include <cstring>

namespace cck {

json read_request(const char *text) {
  if (!text) return json::object();
  json parsed = json::parse(cc::utf8_sanitize(text), nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded() || !parsed.is_object()) return json::object();
  return parsed;
}

std::optional<std::string> string_key(const json &request, const char *key) {
  const auto it = request.find(key);
  if (it == request.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<bool> bool_key(const json &request, const char *key) {
  const auto it = request.find(key);
  if (it == request.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

char *make_reply_text(const char *fixed) {
  char *copy = strdup(fixed);
  return copy;
}

char *make_reply(const json &reply) {
  if (!reply.is_object()) return make_reply_text("{}");
  try {
    const std::string text = reply.dump(-1, ' ', false, json::error_handler_t::replace);
    return make_reply_text(text.c_str());
  } catch (...) {
    return make_reply_text("{}");
  }
}

}  // namespace cck
