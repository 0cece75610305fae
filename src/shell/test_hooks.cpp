/*
 * Turns on test-only behaviour when CORVOCAST_TEST_HOOKS holds an absolute folder path, which
 * install_test_hooks copies into Shell::hooks_dir; every other entry point returns at once while
 * that folder is empty. Once on, the shell's recording check and exit hook are replaced, the
 * folder's start.js and inject.js are injected into the page, events are appended to events.jsonl,
 * and test_service dispatches "test_" names through a fixed table. Services write their files into
 * the same folder the tests read.
 */
#include "shell/test_hooks.h"

#include "test_switches.h"

#include "shell/commands.h"
#include "shell/page_bridge.h"

#include <sys/stat.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <utility>

namespace shell {

namespace {

// A missing or unreadable file yields an empty string, which add_hook_scripts treats as no script.
std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Test services answer exactly once; most answer null once their effect is done.
using TestService = void (*)(Shell &s, const cc::json &args, Responder &respond);

void report(Shell &s, const cc::json &args, Responder &respond) {
  // Each call opens, appends one JSON line to and closes the file, so lines from successive
  // reports accumulate.
  std::ofstream(s.hooks_dir + "/report.jsonl", std::ios::app) << args.dump() << "\n";
  respond_once(respond, nullptr);
}

// From a worker thread, as a long command would: one event, then `count` progress messages.
void emit_from_worker(Shell &s, const cc::json &args, Responder &respond) {
  std::string event = args.value("event", std::string("test"));
  cc::json payload = args.value("payload", cc::json());
  int64_t channel = args.value("channel", int64_t{-1});
  int count = args.value("count", 0);
  App *app = &s.app;
  // Values are captured by copy and the App by pointer, which stays valid because the Shell lives
  // until exit.
  s.app.pool().submit([app, event, payload, channel, count] {
    app->emit(event, payload);
    // Progress values run from 0 to count-1: count 3 sends 0, 1, 2 on the channel, which defaults
    // to -1.
    for (int i = 0; i < count; ++i) send(Channel{app, channel}, "step", static_cast<float>(i));
  });
  respond_once(respond, nullptr);
}

void mark_recording(Shell &s, const cc::json &args, Responder &respond) {
  // The flag's existence is what the recording check installed by install_test_hooks looks for;
  // removing an absent flag simply fails unnoticed.
  std::string flag = s.hooks_dir + "/recording";
  if (args.value("on", false))
    std::ofstream(flag) << "1";
  else
    std::remove(flag.c_str());
  respond_once(respond, nullptr);
}

void close_window(Shell &s, const cc::json &, Responder &respond) {
  // The window pointer is cleared when the window is destroyed, so a second close does nothing.
  if (s.window) gtk_window_close(s.window);
  respond_once(respond, nullptr);
}

void raise_signal(Shell &, const cc::json &args, Responder &respond) {
  // The answer is sent only if raise returns, as it does for a signal the program handles (SIGTERM
  // by default).
  std::raise(args.value("signal", SIGTERM));
  respond_once(respond, nullptr);
}

// Answers the open dialog as a user would: `select` picks a file in a file chooser (the folder loads in the
// background, so the answer comes in a later call; this one answers whether the chooser holds the file yet),
// otherwise OK or Cancel is pressed (answering whether a dialog was there).
void answer_dialog(Shell &, const cc::json &args, Responder &respond) {
  bool ok = args.value("ok", false);
  std::string file = args.value("select", std::string());
  GList *windows = gtk_window_list_toplevels();
  bool found = false;
  // Only the first visible dialog is acted on; both branches below leave the loop.
  for (GList *w = windows; w; w = w->next) {
    if (!GTK_IS_DIALOG(w->data) || !gtk_widget_get_visible(GTK_WIDGET(w->data))) continue;
    found = true;
    if (GTK_IS_FILE_CHOOSER(w->data) && !file.empty()) {
      GtkFileChooser *chooser = GTK_FILE_CHOOSER(w->data);
      // A save chooser takes any name, while other choosers can only select an existing file.
      if (gtk_file_chooser_get_action(chooser) == GTK_FILE_CHOOSER_ACTION_SAVE)
        gtk_file_chooser_set_filename(chooser, file.c_str());
      else
        gtk_file_chooser_select_filename(chooser, file.c_str());
      char *held = gtk_file_chooser_get_filename(chooser);
      // True only once the chooser holds exactly the requested path, so a test repeats the call
      // until the folder has loaded.
      found = held && file == held;
      g_free(held);
      break;
    }
    // File choosers confirm with ACCEPT, other dialogs with OK.
    GtkResponseType response = GTK_IS_FILE_CHOOSER(w->data) ? GTK_RESPONSE_ACCEPT : GTK_RESPONSE_OK;
    gtk_dialog_response(GTK_DIALOG(w->data), ok ? response : GTK_RESPONSE_CANCEL);
    break;
  }
  g_list_free(windows);
  respond_once(respond, cc::json(found));
}

// How many pages have asked: a reload shows as a higher count.
void count_loads(Shell &, const cc::json &, Responder &respond) {
  // The static counter outlives page reloads: the first call answers 1, the next page's call 2.
  static int loads = 0;
  respond_once(respond, cc::json(++loads));
}

void resize(Shell &s, const cc::json &args, Responder &respond) {
  if (s.window) gtk_window_resize(s.window, args.value("width", 1080), args.value("height", 760));
  respond_once(respond, nullptr);
}

void crash_page(Shell &s, const cc::json &, Responder &respond) {
  if (s.view) webkit_web_view_terminate_web_process(s.view);
  respond_once(respond, nullptr);
}

// The visible page as <hooks>/<name>.png; answers its size once written.
void snapshot(Shell &s, const cc::json &args, Responder &respond) {
  std::string file = args.value("name", std::string());
  // Only lowercase letters, digits and hyphens are allowed, so "a/b" or "../x" is refused and the
  // file stays inside the hooks folder.
  bool plain = !file.empty() && file.size() <= 64 &&
               file.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-") == std::string::npos;
  if (!plain || !s.view) return respond_once(respond, Outcome::fail("bad snapshot name"));
  // The path and the moved Responder travel on the heap to the asynchronous callback, which
  // answers and deletes them.
  auto *pending = new std::pair<std::string, Responder>(s.hooks_dir + "/" + file + ".png", std::move(respond));
  webkit_web_view_get_snapshot(
      s.view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      [](GObject *view, GAsyncResult *result, gpointer data) {
        auto *pending = static_cast<std::pair<std::string, Responder> *>(data);
        GError *error = nullptr;
        cairo_surface_t *surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(view), result, &error);
        // The outcome starts as a failure and becomes the image size only when the PNG is written.
        Outcome out = Outcome::fail(error ? error->message : "no snapshot");
        g_clear_error(&error);
        if (surface && cairo_surface_write_to_png(surface, pending->first.c_str()) == CAIRO_STATUS_SUCCESS)
          out = cc::json{{"width", cairo_image_surface_get_width(surface)},
                         {"height", cairo_image_surface_get_height(surface)}};
        // The surface is released whether or not writing succeeded.
        if (surface) cairo_surface_destroy(surface);
        respond_once(pending->second, out);
        delete pending;
      },
      pending);
}

void menu_item(Shell &s, const cc::json &args, Responder &respond) {
  handle_menu_event(s, args.value("id", std::string()));
  respond_once(respond, nullptr);
}

const std::pair<std::string_view, TestService> kTestServices[] = {
    {"test_report", report},
    {"test_emit", emit_from_worker},
    {"test_recording", mark_recording},
    {"test_close_window", close_window},
    {"test_signal", raise_signal},
    {"test_answer_dialog", answer_dialog},
    {"test_loads", count_loads},
    {"test_resize", resize},
    {"test_crash", crash_page},
    {"test_snapshot", snapshot},
    {"test_menu", menu_item},
};

}  // namespace

bool test_service(Shell &s, const std::string &name, const cc::json &args, Responder &respond) {
  // With the hooks off no name matches, so the caller handles "test_" names like any other
  // service.
  if (s.hooks_dir.empty()) return false;
  for (const auto &[known, run] : kTestServices) {
    if (known != name) continue;
    run(s, args, respond);
    return true;
  }
  return false;
}

void hook_log(Shell &s, const cc::json &line) {
  if (s.hooks_dir.empty()) return;
  std::ofstream(s.hooks_dir + "/events.jsonl", std::ios::app) << page_text(line) << "\n";
}

void add_hook_scripts(Shell &s, WebKitUserContentManager *content) {
  if (s.hooks_dir.empty()) return;
  // start.js runs before the page's own scripts and inject.js once the document is parsed, both in
  // the top frame only.
  for (const auto &[file, when] : {std::pair{"/start.js", WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START},
                                   std::pair{"/inject.js", WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END}}) {
    std::string text = read_file(s.hooks_dir + file);
    if (text.empty()) continue;
    WebKitUserScript *script =
        webkit_user_script_new(text.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, when, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    // The content manager holds the script, so the local reference is dropped.
    webkit_user_script_unref(script);
  }
}

void install_test_hooks(Shell &s) {
  // A relative or empty value leaves the hooks off.
  if (const char *hooks = cc::test_env("CORVOCAST_TEST_HOOKS"); hooks && *hooks == '/') s.hooks_dir = hooks;
  if (s.hooks_dir.empty()) return;
  // The replacement hooks are captureless lambdas, so they reach the shell through this static,
  // set on the first call.
  static Shell *shell = &s;
  s.app.recording_active = [] {
    struct stat info {};
    // The flag file makes a take count as recording even when no real take runs; otherwise the
    // real check decides.
    return stat((shell->hooks_dir + "/recording").c_str(), &info) == 0 || recording_is_active();
  };
  s.app.before_exit = [](int code) { hook_log(*shell, cc::json{{"exit", code}}); };
}

}  // namespace shell
