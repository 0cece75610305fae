// The page's files embedded in the program, Brotli-compressed, keyed by their path under the build folder
// ("/index.html", "/assets/...").
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace shell::assets {

struct Asset {
  const char *key;
  const unsigned char *data;  // Brotli stream
  size_t size;
  size_t plain_size;
};

// Ends with an entry whose key is null.
const Asset *table();

// The decompressed file, or nullopt for an unknown key.
std::optional<std::string> load(std::string_view key);

// The MIME type served for a key, from its extension.
const char *mime_type(std::string_view key);

}  // namespace shell::assets
