/*
 * Decompresses embedded page files on request and picks the MIME type each is served with.
 */
#include "shell/assets.h"

#include <brotli/decode.h>

namespace shell::assets {

std::optional<std::string> load(std::string_view key) {
  // Linear search up to the null-key sentinel; the first entry with a matching key decides.
  for (const Asset *a = table(); a->key; ++a) {
    if (key != a->key) continue;
    std::string out(a->plain_size, '\0');
    size_t size = out.size();
    // The buffer is sized to plain_size in advance, and a decode error or a different decoded
    // length gives nullopt, the same answer as an unknown key.
    if (BrotliDecoderDecompress(a->size, a->data, &size, reinterpret_cast<uint8_t *>(out.data())) !=
            BROTLI_DECODER_RESULT_SUCCESS ||
        size != a->plain_size)
      return std::nullopt;
    return out;
  }
  return std::nullopt;
}

const char *mime_type(std::string_view key) {
  struct Type {
    const char *ext, *mime;
  };
  static const Type kTypes[] = {
      {".html", "text/html; charset=utf-8"}, {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"}, {".css", "text/css; charset=utf-8"},
      {".json", "application/json"}, {".png", "image/png"}, {".svg", "image/svg+xml"},
      {".ico", "image/x-icon"}, {".woff2", "font/woff2"}, {".woff", "font/woff"}, {".wasm", "application/wasm"},
      {".txt", "text/plain; charset=utf-8"}, {".map", "application/json"},
  };
  for (const auto &t : kTypes) {
    std::string_view ext(t.ext);
    // Case-sensitive suffix match, so "/a.JS" or a key with no extension gets octet-stream.
    if (key.size() >= ext.size() && key.substr(key.size() - ext.size()) == ext) return t.mime;
  }
  return "application/octet-stream";
}

}  // namespace shell::assets
