// The process-wide UI language: Swedish or English, the first of the system's preferred languages that decides.
#pragma once

#include <string>
#include <vector>

namespace i18n {

enum class Lang { Sv, En };

const char *code(Lang lang);  // "sv" or "en"

// The first tag whose primary subtag (before the first "_" or "-", ASCII lower-cased) is "sv" or "en"; else En.
Lang resolve(const std::vector<std::string> &tags);

// Locale names as the C library gives them ("sv_SE.UTF-8", "C.UTF-8", "en_GB@euro") turned into language tags
// ("sv-SE", "en-GB"); C and POSIX are left out, duplicates dropped.
std::vector<std::string> normalise_locales(const std::vector<std::string> &names);

// The system's preferred languages as tags (from the locale environment).
std::vector<std::string> preferred_languages();

// Fixed on first read.
Lang lang();

}  // namespace i18n
