// Version numbers of the form MAJOR.MINOR.PATCH[-PRERELEASE][+BUILD], ordered by their precedence.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace app_update {

struct SemVer {
  uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;  // dot-separated pre-release identifiers; empty for a release
};

// Strict reading: no leading "v", no leading zeros in numbers, identifiers of [0-9A-Za-z-] only. Build metadata
// is checked and dropped (it has no precedence).
std::optional<SemVer> parse_semver(std::string_view text);

// <0, 0 or >0 as a has lower, equal or higher precedence than b.
int compare(const SemVer &a, const SemVer &b);

// Whether `offered` is a valid version of higher precedence than `running`; false when either is invalid.
bool is_newer(std::string_view offered, std::string_view running);

}  // namespace app_update
