// Reading requests and writing replies at the C boundary.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace cck {

using json = nlohmann::json;

// A null pointer, text that is not JSON, or JSON whose top level is not an object all read as {}.
json read_request(const char *text);

// A key that is absent or holds another JSON type reads as absent.
std::optional<std::string> string_key(const json &request, const char *key);
std::optional<bool> bool_key(const json &request, const char *key);

// A heap copy of the compact serialisation of `reply`; invalid UTF-8 in strings is replaced, and {} stands in
// for anything that cannot be serialised. Released with cck_free.
char *make_reply(const json &reply);
char *make_reply_text(const char *fixed);

}  // namespace cck
