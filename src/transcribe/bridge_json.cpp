/*
 * Turns a libCCKit reply into a JSON value, taking ownership of the reply text and reporting a
 * null or unparsable reply as an object with an "error" member.
 */
#include "transcribe/bridge_json.h"

#include "cckit.h"
#include "utf8.h"

#include <string>

namespace transcribe {

nlohmann::json bridge_json(char *reply) {
  if (!reply) return {{"error", "bridge returned null"}};
  const std::string text = cc::utf8_sanitize(reply);
  cck_free(reply);
  nlohmann::json value = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return {{"error", "bad bridge json"}};
  return value;
}

}  // namespace transcribe
