// The program's client of libCCKit: every reply of the native library is read here, and the calls the recorder
// makes about folders and stored models come back as plain values.
#pragma once

#include "json.h"

#include <cstdint>
#include <optional>
#include <string>

namespace cckit_client {

// One reply as a JSON value. Null → {"error":"bridge returned null"} (nothing released). Otherwise the text is
// copied with invalid UTF-8 replaced, released with cck_free, and parsed as exactly one JSON value; anything else
// → {"error":"bad bridge json"}.
cc::json read_reply(char *reply);

// The save folder the user chose and the library keeps, if any.
std::optional<std::string> stored_save_folder();
// Keeps `path` as the chosen save folder; false when the library refused it.
bool store_save_folder(const std::string &path);
// Forgets the chosen save folder.
void clear_save_folder();
// The user's real home folder as the library sees it ("/" when it cannot tell).
std::string real_home();
// The bytes the downloaded speech models take (0 when the library cannot tell).
uint64_t speech_models_bytes();

}  // namespace cckit_client
