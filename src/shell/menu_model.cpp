/*
 * Describes the menu bar as plain data for the chosen language: five submenus of sections of
 * items. Each label is picked by t from a Swedish and an English text, and each item is written as
 * label, id, accelerator and, optionally, enabled. Only "Check for Updates…" sets enabled, to the
 * updates flag; every other item keeps the default of true.
 */
#include "shell/menu_model.h"

namespace shell::menu {

std::vector<Submenu> model(i18n::Lang lang, bool updates) {
  const bool sv = lang == i18n::Lang::Sv;
  // Both texts are given at every call, so a label always exists in both languages.
  auto t = [sv](const char *swedish, const char *english) { return std::string(sv ? swedish : english); };
  // Linux has no Services, Hide, Hide Others or Show All; the rest keeps its place and its words.
  return {
      {"CorvoCast",
       {{{t("Om CorvoCast", "About CorvoCast"), "about", ""},
         {t("Sök efter uppdateringar …", "Check for Updates…"), "check-updates", "", updates}},
        {{t("Inställningar …", "Settings…"), "settings", "<Control>comma"},
         {t("Corvo Hub-konto …", "Corvo Hub Account…"), "account", ""}},
        {{t("Avsluta CorvoCast", "Quit CorvoCast"), "corvocast-quit", "<Control>q"}}}},
      {t("Arkiv", "File"),
       {{{t("Öppna ljudfil …", "Open Audio File…"), "open-file", "<Control>o"}},
        {{t("Stäng fönster", "Close Window"), "close-window", "<Control>w"}}}},
      {t("Redigera", "Edit"),
       {{{t("Ångra", "Undo"), "undo", ""}, {t("Gör om", "Redo"), "redo", ""}},
        {{t("Klipp ut", "Cut"), "cut", ""},
         {t("Kopiera", "Copy"), "copy", ""},
         {t("Klistra in", "Paste"), "paste", ""},
         {t("Markera allt", "Select All"), "select-all", ""}}}},
      {t("Fönster", "Window"),
       {{{t("Minimera", "Minimize"), "minimize", ""}, {t("Zooma", "Zoom"), "zoom", ""}},
        {{t("Helskärm", "Enter Full Screen"), "fullscreen", "F11"}}}},
      {t("Hjälp", "Help"),
       {{{t("CorvoCast support", "CorvoCast Support"), "help-support", ""},
         {t("Integritetspolicy", "Privacy Policy"), "help-privacy", ""}},
        {{t("Mejla support", "Email Support"), "help-email", ""}}}},
  };
}

}  // namespace shell::menu
