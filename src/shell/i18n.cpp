/*
 * Picks the UI language once from the C library's locale names, which are cut to language tags;
 * the first Swedish or English tag decides, else English.
 */
#include "shell/i18n.h"

#include <glib.h>

#include <algorithm>

namespace i18n {

const char *code(Lang lang) { return lang == Lang::Sv ? "sv" : "en"; }

Lang resolve(const std::vector<std::string> &tags) {
  for (const auto &tag : tags) {
    // E.g. "sv-SE" gives "sv" and "EN_us" gives "en"; a tag that starts with "_" or "-" has an
    // empty primary subtag and is skipped.
    std::string primary = tag.substr(0, tag.find_first_of("_-"));
    if (primary.empty()) continue;
    for (char &c : primary) c = g_ascii_tolower(c);
    if (primary == "sv") return Lang::Sv;
    if (primary == "en") return Lang::En;
  }
  return Lang::En;
}

std::vector<std::string> normalise_locales(const std::vector<std::string> &names) {
  std::vector<std::string> tags;
  for (const auto &name : names) {
    // E.g. "en_GB@euro" becomes "en-GB", while "C.UTF-8" cuts to "C" and is dropped.
    std::string base = name.substr(0, name.find_first_of(".@"));
    if (base.empty() || base == "C" || base == "POSIX") continue;
    std::replace(base.begin(), base.end(), '_', '-');
    if (std::find(tags.begin(), tags.end(), base) == tags.end()) tags.push_back(base);
  }
  return tags;
}

std::vector<std::string> preferred_languages() {
  std::vector<std::string> names;
  for (const char *const *n = g_get_language_names(); n && *n; ++n) names.emplace_back(*n);
  return normalise_locales(names);
}

Lang lang() {
  // A function-local static, so the choice is made on the first call only, even when several
  // threads call at once.
  static const Lang chosen = resolve(preferred_languages());
  return chosen;
}

}  // namespace i18n
