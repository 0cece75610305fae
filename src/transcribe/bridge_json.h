// Turning a reply of libCCKit into a JSON value; every reply the program receives passes through here.
#pragma once

#include <nlohmann/json.hpp>

namespace transcribe {

// Null → {"error":"bridge returned null"} (nothing released). Otherwise the text is copied with invalid UTF-8
// replaced, released with cck_free, and parsed as exactly one JSON value; anything else → {"error":"bad bridge json"}.
nlohmann::json bridge_json(char *reply);

}  // namespace transcribe
