// The menu bar's words, ids and keys in both languages.
#include "shell/menu_model.h"

#include <gtest/gtest.h>

namespace {

// Every item as "label|id|accelerator", submenu titles as "[title]", sections split by "--".
std::vector<std::string> flatten(i18n::Lang lang) {
  // The second argument says the install updates itself, so the check-updates item is built in its
  // enabled form. The enabled flag is not part of the flattened strings anyway.
  std::vector<std::string> out;
  for (const auto &submenu : shell::menu::model(lang, true)) {
    out.push_back("[" + submenu.title + "]");
    for (size_t i = 0; i < submenu.sections.size(); ++i) {
      // The "--" goes only between sections, never before the first. A submenu with two sections
      // flattens to its title, the first items, "--", then the rest.
      if (i) out.push_back("--");
      // An item with no accelerator still ends in "|", as in "Undo|undo|", so a missing key shows
      // as an empty last field rather than a shorter string.
      for (const auto &item : submenu.sections[i]) out.push_back(item.label + "|" + item.id + "|" + item.accelerator);
    }
  }
  return out;
}

// Whole vectors are compared, so the order of submenus, sections and items is checked as well as
// the words. The ids and accelerators are the same in both tables, and only the labels and titles
// differ.
TEST(Menu, SwedishAndEnglishLabels) {
  const std::vector<std::string> sv = {
      "[CorvoCast]", "Om CorvoCast|about|", "Sök efter uppdateringar …|check-updates|", "--",
      "Inställningar …|settings|<Control>comma", "Corvo Hub-konto …|account|", "--",
      "Avsluta CorvoCast|corvocast-quit|<Control>q",
      "[Arkiv]", "Öppna ljudfil …|open-file|<Control>o", "--", "Stäng fönster|close-window|<Control>w",
      "[Redigera]", "Ångra|undo|", "Gör om|redo|", "--", "Klipp ut|cut|", "Kopiera|copy|", "Klistra in|paste|",
      "Markera allt|select-all|",
      "[Fönster]", "Minimera|minimize|", "Zooma|zoom|", "--", "Helskärm|fullscreen|F11",
      "[Hjälp]", "CorvoCast support|help-support|", "Integritetspolicy|help-privacy|", "--",
      "Mejla support|help-email|"};
  const std::vector<std::string> en = {
      "[CorvoCast]", "About CorvoCast|about|", "Check for Updates…|check-updates|", "--",
      "Settings…|settings|<Control>comma", "Corvo Hub Account…|account|", "--",
      "Quit CorvoCast|corvocast-quit|<Control>q",
      "[File]", "Open Audio File…|open-file|<Control>o", "--", "Close Window|close-window|<Control>w",
      "[Edit]", "Undo|undo|", "Redo|redo|", "--", "Cut|cut|", "Copy|copy|", "Paste|paste|", "Select All|select-all|",
      "[Window]", "Minimize|minimize|", "Zoom|zoom|", "--", "Enter Full Screen|fullscreen|F11",
      "[Help]", "CorvoCast Support|help-support|", "Privacy Policy|help-privacy|", "--", "Email Support|help-email|"};
  EXPECT_EQ(flatten(i18n::Lang::Sv), sv);
  EXPECT_EQ(flatten(i18n::Lang::En), en);
}

// Where the install does not update itself only "Check for Updates…" is disabled.
TEST(Menu, CheckForUpdatesOnlyWhereTheInstallUpdatesItself) {
  // Both values of the updates flag are built, and the disabled ids are gathered from every
  // submenu and section.
  for (bool updates : {true, false}) {
    std::vector<std::string> disabled;
    for (const auto &submenu : shell::menu::model(i18n::Lang::En, updates))
      for (const auto &items : submenu.sections)
        for (const auto &item : items)
          if (!item.enabled) disabled.push_back(item.id);
    // With updates supported, no item is disabled. Without them, the only disabled item is
    // check-updates, so no other item depends on the flag.
    EXPECT_EQ(disabled, updates ? std::vector<std::string>{} : std::vector<std::string>{"check-updates"});
  }
}

}  // namespace
