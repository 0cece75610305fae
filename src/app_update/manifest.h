// The update server's manifest: {"version","notes","pub_date","url","signature"}, the last two at the top level
// or per platform under "platforms". Errors are the updater's own texts.
#pragma once

#include "json_depth.h"
#include "result.h"

#include <optional>
#include <string>
#include <string_view>

namespace app_update {

// An offered update.
struct Offer {
  std::string version;
  std::optional<std::string> notes;
  std::string url;
  std::string signature;  // Base64 of the minisign signature file
};

// Reads a manifest body. Nothing (no error) when the offered version is not newer than `running`; the address
// and signature of this platform (`platform_key`) otherwise. A body nested deeper than a manifest can be, or
// with a field of the wrong type, is an error.
cc::Result<std::optional<Offer>> read_manifest(std::string_view body, std::string_view platform_key,
                                               std::string_view running);

using cc::json_depth;

}  // namespace app_update
