/*
 * Wraps the native library's calls. Each call's returned text goes through read_reply, and each
 * caller then looks for one expected field, falling back to a plain default when the reply is an
 * error object or lacks that field.
 */
#include "cckit_client/cckit_client.h"

#include "cckit.h"
#include "utf8.h"

namespace cckit_client {

cc::json read_reply(char *reply) {
  if (!reply) return {{"error", "bridge returned null"}};
  // The text is copied before cck_free, and only the copy is used after the release.
  const std::string text = cc::utf8_sanitize(reply);
  cck_free(reply);
  cc::json value = cc::parse_json(text);
  if (value.is_discarded()) return {{"error", "bad bridge json"}};
  return value;
}

std::optional<std::string> stored_save_folder() {
  const auto reply = read_reply(cck_savedir_get());
  if (reply.is_object() && reply.contains("path") && reply["path"].is_string())
    return reply["path"].get<std::string>();
  return std::nullopt;
}

bool store_save_folder(const std::string &path) {
  const std::string request = cc::json{{"path", path}}.dump(-1, ' ', false, cc::json::error_handler_t::replace);
  const auto reply = read_reply(cck_savedir_set(request.c_str()));
  return reply.is_object() && reply.contains("ok") && reply["ok"].is_boolean() && reply["ok"].get<bool>();
}

void clear_save_folder() { cck_savedir_clear(); }

std::string real_home() {
  const auto home = read_reply(cck_real_home());
  // Returns "/" when the reply is an error object or has no string "home".
  return home.is_object() && home.contains("home") && home["home"].is_string() ? home["home"].get<std::string>()
                                                                               : "/";
}

uint64_t speech_models_bytes() {
  const auto models = read_reply(cck_models_bytes());
  // A negative or fractional count fails is_number_unsigned and reads as 0, the same as a failed
  // call.
  if (models.is_object() && models.contains("bytes") && models["bytes"].is_number_unsigned())
    return models["bytes"].get<uint64_t>();
  return 0;
}

}  // namespace cckit_client
