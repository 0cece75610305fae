// Reading requests and writing replies at the C boundary.
#pragma once

#include "json.h"

#include <optional>
#include <string>

namespace cck {

// A null pointer, text that is not JSON, or JSON whose top level is not an object all read as {}.
cc::json read_request(const char *text);

// A key that is absent or holds another JSON type reads as absent.
std::optional<std::string> string_key(const cc::json &request, const char *key);
std::optional<bool> bool_key(const cc::json &request, const char *key);

// A heap copy of the compact serialisation of `reply`; invalid UTF-8 in strings is replaced, and {} stands in
// for anything that cannot be serialised. Released with cck_free.
char *make_reply(const cc::json &reply);
// Releases a reply of make_reply; null is allowed.
void release_reply(char *reply);

}  // namespace cck
