/*
 * Parses version strings of the form MAJOR.MINOR.PATCH[-PRE][+BUILD] into SemVer and orders them.
 * parse_semver strips build metadata first, then the pre-release, then requires exactly three
 * numeric core parts; identifiers and number do the character and digit checks. compare ranks by
 * the core numbers, then by pre-release identifiers, and is_newer applies it to two texts.
 */
#include "app_update/semver.h"

#include <algorithm>

namespace app_update {

namespace {

bool is_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_ident_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

std::optional<uint64_t> number(std::string_view s) {
  // At most 19 digits, so the largest accepted, 9999999999999999999, still fits in uint64_t;
  // leading zeros are refused, but "0" alone is allowed.
  if (!is_digits(s) || (s.size() > 1 && s[0] == '0') || s.size() > 19) return std::nullopt;
  uint64_t value = 0;
  for (char c : s) value = value * 10 + static_cast<uint64_t>(c - '0');
  return value;
}

// Splits on '.', every part a non-empty identifier.
std::optional<std::vector<std::string>> identifiers(std::string_view s) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t dot = s.find('.', start);
    std::string_view part = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (part.empty() || !std::all_of(part.begin(), part.end(), is_ident_char)) return std::nullopt;
    out.emplace_back(part);
    if (dot == std::string_view::npos) return out;
    start = dot + 1;
  }
}

}  // namespace

std::optional<SemVer> parse_semver(std::string_view text) {
  // Build metadata is cut first because it may itself hold '-': in "1.0.0+b-5" the dash belongs to
  // the build.
  if (size_t plus = text.find('+'); plus != std::string_view::npos) {
    if (!identifiers(text.substr(plus + 1))) return std::nullopt;
    text = text.substr(0, plus);
  }
  std::vector<std::string> pre;
  // The first dash starts the pre-release, since the core holds none: "1.0.0-rc-1" gives the
  // single identifier "rc-1".
  if (size_t dash = text.find('-'); dash != std::string_view::npos) {
    auto ids = identifiers(text.substr(dash + 1));
    if (!ids) return std::nullopt;
    for (const auto &id : *ids)
      if (is_digits(id) && !number(id)) return std::nullopt;  // numeric identifiers have no leading zeros
    pre = std::move(*ids);
    text = text.substr(0, dash);
  }
  auto core = identifiers(text);
  if (!core || core->size() != 3) return std::nullopt;
  auto major = number((*core)[0]), minor = number((*core)[1]), patch = number((*core)[2]);
  if (!major || !minor || !patch) return std::nullopt;
  return SemVer{*major, *minor, *patch, std::move(pre)};
}

int compare(const SemVer &a, const SemVer &b) {
  if (a.major != b.major) return a.major < b.major ? -1 : 1;
  if (a.minor != b.minor) return a.minor < b.minor ? -1 : 1;
  if (a.patch != b.patch) return a.patch < b.patch ? -1 : 1;
  // A release ranks above any of its pre-releases.
  if (a.pre.empty() || b.pre.empty()) return a.pre.empty() == b.pre.empty() ? 0 : (a.pre.empty() ? 1 : -1);
  for (size_t i = 0; i < a.pre.size() && i < b.pre.size(); ++i) {
    const std::string &x = a.pre[i], &y = b.pre[i];
    const bool nx = is_digits(x), ny = is_digits(y);
    if (nx && ny) {
      auto vx = number(x), vy = number(y);
      // Both numeric: compared as numbers, so 2 ranks below 10 although "10" sorts before "2" as
      // text.
      if (*vx != *vy) return *vx < *vy ? -1 : 1;
    } else if (nx != ny) {
      return nx ? -1 : 1;  // numeric identifiers rank below alphanumeric ones
    } else if (x != y) {
      // Both alphanumeric: compared byte by byte, so "Beta" ranks below "alpha".
      return x < y ? -1 : 1;
    }
  }
  // With an equal common prefix the longer list ranks higher: 1.0.0-alpha is below 1.0.0-alpha.1.
  if (a.pre.size() != b.pre.size()) return a.pre.size() < b.pre.size() ? -1 : 1;
  return 0;
}

bool is_newer(std::string_view offered, std::string_view running) {
  auto a = parse_semver(offered), b = parse_semver(running);
  return a && b && compare(*a, *b) > 0;
}

}  // namespace app_update
