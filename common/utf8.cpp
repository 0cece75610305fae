/*
 * Copies text one sequence at a time. valid_length either accepts a whole well-formed sequence,
 * which is copied as is, or reports how many leading bytes form its invalid part, which become one
 * replacement character and are skipped.
 */
#include "utf8.h"

namespace cc {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the valid sequence starting at i, or 0 with `bad` set to how many bytes form the invalid subpart.
size_t valid_length(std::string_view s, size_t i, size_t &bad) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b0 = byte(i);
  bad = 1;
  if (b0 < 0x80) return 1;
  size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (size_t k = 1; k <= need; ++k) {
    // A sequence cut off by the end of the text leaves the k bytes read so far as one invalid
    // part, so a two-byte start of a three-byte sequence at the end costs one replacement.
    if (i + k >= s.size()) { bad = k; return 0; }
    const unsigned char b = byte(i + k);
    const unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (b < l || b > h) { bad = k; return 0; }
  }
  return need + 1;
}

}  // namespace

std::string utf8_sanitize(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    size_t bad = 0;
    const size_t n = valid_length(text, i, bad);
    if (n) {
      out.append(text.substr(i, n));
      i += n;
    } else {
      out.append(kReplacement);
      // bad is at least 1 on every failing path, so the loop always advances.
      i += bad;
    }
  }
  return out;
}

}  // namespace cc
