// The application window: a GtkApplication with one WebKitWebView showing the embedded page.
#pragma once

#include "shell/app.h"
#include "shell/media_server.h"
#include "shell/registry.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <deque>
#include <map>
#include <string>
#include <vector>

namespace shell {

inline constexpr const char *kAppOrigin = "corvo://localhost";
inline constexpr const char *kBinaryOrigin = "corvo-bin://localhost";

// Time the page's web process ran and waited for a processor, in nanoseconds (page_watch.cpp).
struct CpuShare {
  uint64_t ran = 0, waited = 0;
};

// Everything the window side holds; one per process, alive until exit.
struct Shell {
  App app;
  GtkApplication *gtk = nullptr;
  GtkWindow *window = nullptr;
  WebKitWebView *view = nullptr;
  MediaServer media;
  std::string csp;
  std::map<std::string, std::string> binaries;  // token → bytes of a binary answer, fetched once
  bool committed = false;                      // the page's document exists: deliveries may go
  bool loaded = false;                         // the page's load has finished since it last started
  bool watching_hang = false;                  // a grace for an unanswering page is running
  CpuShare hang_share;                         // the web process's share when that grace began
  guint hang_graces = 0;                       // graces given in a row to a page the machine held up
  std::deque<std::function<void()>> held;      // deliveries waiting for the document
  std::string hooks_dir;                       // test hooks, empty unless the tests turn them on
  std::vector<std::string> dragged;            // local paths of the drag over the view, if any
  GdkDragContext *drag = nullptr;              // the drag `dragged` belongs to (held)
  const void *dropped = nullptr;               // a drop waiting for its data (compared only, never used)
  bool probing = false;                        // a check that the page answers is out
  uint64_t probe_round = 0;                    // which check; a reload starts a new round
  guint logout_inhibit = 0;                    // set while the session's end is refused
  bool record_key_down = false;                // the record key is held (its repeats are not new presses)
  uint64_t stop_asked = 0, stop_heard = 0;     // checks that the page runs after a Stop key, and the last it ran
};

// The program: builds and runs the application; returns only through App::exit.
int run(int argc, char **argv);

// The page's services other than commands (dialogs, URLs, media, ...).
void run_service(Shell &shell, const std::string &name, const cc::json &args, Responder respond);

// The content-security policy of every page response.
std::string content_security_policy(const std::string &media_origin);

// Menu (menu.cpp).
namespace menu {
void build(Shell &shell);  // menubar, actions and accelerators, labels in the UI language
void handle(Shell &shell, const std::string &id);
}  // namespace menu
void handle_menu_event(Shell &shell, const std::string &id);

// The save folder now, by the recorder's one rule (the chosen folder, else Documents/CorvoCast), or none.
std::optional<std::string> current_save_folder();

// Opening addresses: http, https and mailto only. False when refused or nothing could open it.
bool open_url(const std::string &url);

}  // namespace shell
