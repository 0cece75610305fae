// The menu bar as data: submenus, sections and items with their labels in the UI language, actions and keys.
// The window turns it into a GMenu; tests read it directly.
#pragma once

#include "shell/i18n.h"

#include <string>
#include <vector>

namespace shell::menu {

struct Item {
  std::string label;
  std::string id;           // the item's id; the window's action is "app.<id>"
  std::string accelerator;  // GTK accelerator, empty for none
  bool enabled = true;
};

struct Submenu {
  std::string title;
  std::vector<std::vector<Item>> sections;  // separators between sections
};

// `updates`: whether this install updates itself; where not (a package, a build tree) "Check for Updates…" is
// disabled, since the package manager brings updates.
std::vector<Submenu> model(i18n::Lang lang, bool updates);

}  // namespace shell::menu
