// The native menu bar: GMenu with actions, Ctrl accelerators, labels in the UI language chosen once at start.
#include "shell/close.h"
#include "shell/commands.h"
#include "shell/i18n.h"
#include "shell/menu_model.h"
#include "shell/window.h"

#include <string>

#ifndef CORVOCAST_SITE_URL
#define CORVOCAST_SITE_URL "https://corvo.app"
#endif
#ifndef CORVOCAST_SUPPORT_EMAIL
#define CORVOCAST_SUPPORT_EMAIL "support@corvo.app"
#endif

namespace shell {

namespace {

// The action's name is the menu item's id.
void on_action(GSimpleAction *action, GVariant *, gpointer self) {
  handle_menu_event(*static_cast<Shell *>(self), g_action_get_name(G_ACTION(action)));
}

void show_about(Shell &s) {
  // The about dialog shows only the product name and the version.
  gtk_show_about_dialog(s.window, "program-name", kProductName, "version", kVersion, nullptr);
}

void edit(Shell &s, const char *command) {
  // Editing commands act on the web view's focused content and do nothing once the view is gone.
  if (s.view) webkit_web_view_execute_editing_command(s.view, command);
}

}  // namespace

// Builds the GMenu bar from menu::model in the fixed UI language. Each item gets a GSimpleAction
// named by its id in the application's action map, so "app.<id>" reaches on_action with the Shell
// as user data; the Shell must therefore outlive the actions.
void menu::build(Shell &s) {
  GMenu *bar = g_menu_new();
  for (const auto &submenu : menu::model(i18n::lang(), self_updating(s.app))) {
    GMenu *menu = g_menu_new();
    for (const auto &items : submenu.sections) {
      GMenu *part = g_menu_new();
      for (const auto &item : items) {
        std::string action = "app." + item.id;
        g_menu_append(part, item.label.c_str(), action.c_str());
        // The action's enabled state greys the item, which is how "Check for Updates…" is turned
        // off where the install does not update itself.
        GSimpleAction *handler = g_simple_action_new(item.id.c_str(), nullptr);
        g_signal_connect(handler, "activate", G_CALLBACK(on_action), &s);
        g_simple_action_set_enabled(handler, item.enabled);
        g_action_map_add_action(G_ACTION_MAP(s.gtk), G_ACTION(handler));
        // The action map and the parent menus keep their own references, so the local ones are
        // dropped after adding.
        g_object_unref(handler);
        if (!item.accelerator.empty()) {
          const char *keys[] = {item.accelerator.c_str(), nullptr};
          // Only items with an accelerator get keys, one key per action.
          gtk_application_set_accels_for_action(s.gtk, action.c_str(), keys);
        }
      }
      g_menu_append_section(menu, nullptr, G_MENU_MODEL(part));
      g_object_unref(part);
    }
    g_menu_append_submenu(bar, submenu.title.c_str(), G_MENU_MODEL(menu));
    g_object_unref(menu);
  }
  gtk_application_set_menubar(s.gtk, G_MENU_MODEL(bar));
  g_object_unref(bar);
}

void handle_menu_event(Shell &s, const std::string &id) {
  // Quit asks the close check first and exits with 0 only if it allows; it never reaches
  // menu::handle.
  if (id == "corvocast-quit") {
    if (may_close(s.app)) s.app.exit(0);
    return;
  }
  menu::handle(s, id);
}

void menu::handle(Shell &s, const std::string &id) {
  const std::string site = CORVOCAST_SITE_URL;
  const std::string code = i18n::code(i18n::lang());
  // These three are the page's concern: it gets a "menu" event carrying the item's id.
  if (id == "account" || id == "settings" || id == "open-file") {
    s.app.emit("menu", id);
  } else if (id == "check-updates") {
    App *app = &s.app;
    // The check runs on the pool, and only where the install updates itself. The settings page
    // opens in every case, where the outcome is shown.
    if (self_updating(s.app)) s.app.pool().submit([app] { check_updates_now(*app); });
    s.app.emit("menu", "settings");
  } else if (id == "help-support") {
    // The help pages are built from the site address and the UI language code, so Swedish users
    // get the Swedish pages.
    open_url(site + "/" + code + "/apps/");
  } else if (id == "help-privacy") {
    open_url(site + "/" + code + "/apps/privacy/");
  } else if (id == "help-email") {
    // The space in the mail subject is percent-encoded, and the subject ends with the running
    // version.
    open_url(std::string("mailto:") + CORVOCAST_SUPPORT_EMAIL + "?subject=CorvoCast%20" + kVersion);
  } else if (id == "about") {
    show_about(s);
  } else if (id == "close-window") {
    if (s.window) gtk_window_close(s.window);  // the window's close request, through the close check
  } else if (id == "undo") {
    edit(s, WEBKIT_EDITING_COMMAND_UNDO);
  } else if (id == "redo") {
    edit(s, WEBKIT_EDITING_COMMAND_REDO);
  } else if (id == "cut") {
    edit(s, WEBKIT_EDITING_COMMAND_CUT);
  } else if (id == "copy") {
    edit(s, WEBKIT_EDITING_COMMAND_COPY);
  } else if (id == "paste") {
    edit(s, WEBKIT_EDITING_COMMAND_PASTE);
  } else if (id == "select-all") {
    edit(s, WEBKIT_EDITING_COMMAND_SELECT_ALL);
  } else if (id == "minimize") {
    if (s.window) gtk_window_iconify(s.window);
  } else if (id == "zoom") {
    // Zoom toggles between maximised and normal.
    if (s.window) gtk_window_is_maximized(s.window) ? gtk_window_unmaximize(s.window) : gtk_window_maximize(s.window);
  } else if (id == "fullscreen") {
    if (!s.window) return;
    GdkWindow *gdk = gtk_widget_get_window(GTK_WIDGET(s.window));
    // A window that has not been realised has no GDK window and counts as not fullscreen, so F11
    // then makes it fullscreen.
    bool full = gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_FULLSCREEN);
    full ? gtk_window_unfullscreen(s.window) : gtk_window_fullscreen(s.window);
  }
}

}  // namespace shell
