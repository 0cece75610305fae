// The UI language rule and the Linux locale names it is fed with.
#include "shell/i18n.h"

#include <gtest/gtest.h>

namespace {

using i18n::Lang;

// Going by the rows, the first tag whose primary subtag is sv or en, in any case and with either
// separator, decides the language. Other languages are skipped ("nb-NO" before "sv" gives Sv),
// "svenska", "-sv" and "" do not count, and English is the fallback.
TEST(Language, ResolveTable) {
  struct Case {
    std::vector<std::string> tags;
    Lang want;
  };
  const Case cases[] = {
      {{"sv-SE", "en-US"}, Lang::Sv}, {{"en-GB", "sv-SE"}, Lang::En}, {{"de-DE", "fr-FR"}, Lang::En},
      {{"SV_se"}, Lang::Sv},          {{"nb-NO", "sv"}, Lang::Sv},    {{"svenska"}, Lang::En},
      {{}, Lang::En},                 {{"-sv", "sv"}, Lang::Sv},      {{"de-DE", "sv-SE", "en-US"}, Lang::Sv},
      {{"", "sv"}, Lang::Sv},
  };
  for (const auto &c : cases) {
    std::string joined;
    // The row's tags are joined so that a failure shows which row broke.
    for (const auto &t : c.tags) joined += t + " ";
    EXPECT_EQ(i18n::resolve(c.tags), c.want) << joined;
  }
}

// Encoding suffixes and @ modifiers are dropped and underscores become hyphens. A tag that repeats
// after normalising is kept once: "sv_SE.UTF-8" and "sv_SE" both give one "sv-SE". C and POSIX
// names give nothing.
TEST(Language, LinuxLocaleNamesBecomeTags) {
  EXPECT_EQ(i18n::normalise_locales({"sv_SE.UTF-8", "sv_SE", "sv.UTF-8", "sv", "C"}),
            (std::vector<std::string>{"sv-SE", "sv"}));
  EXPECT_EQ(i18n::normalise_locales({"C.UTF-8", "C", "POSIX"}), std::vector<std::string>{});
  EXPECT_EQ(i18n::normalise_locales({"en_GB@euro", "de_DE.ISO-8859-1"}), (std::vector<std::string>{"en-GB", "de-DE"}));
  EXPECT_EQ(i18n::resolve(i18n::normalise_locales({"sv_SE.UTF-8", "C"})), Lang::Sv);
  EXPECT_EQ(i18n::resolve(i18n::normalise_locales({"C.UTF-8"})), Lang::En);
  EXPECT_EQ(i18n::resolve(i18n::normalise_locales({"de_AT.UTF-8", "en_US.UTF-8"})), Lang::En);
}

TEST(Language, ProcessValueFollowsTheEnvironmentAndStays) {
  // g_get_language_names reads LANGUAGE first; the value is fixed on first read.
  setenv("LANGUAGE", "sv_SE:en_US", 1);
  // This expectation holds only if no earlier test in the same process has called i18n::lang(),
  // because whatever it read first would stay.
  EXPECT_EQ(i18n::lang(), Lang::Sv);
  setenv("LANGUAGE", "en_US", 1);
  EXPECT_EQ(i18n::lang(), Lang::Sv);
  EXPECT_STREQ(i18n::code(i18n::lang()), "sv");
}

}  // namespace
