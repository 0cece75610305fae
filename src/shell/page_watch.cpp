#include "shell/page_watch.h"

#include "mcp/rpc.h"
#include "shell/save_jobs.h"

#include <cstdio>
#include <utility>

namespace shell {

namespace {

// A page that stays hung is ended like a crashed one: its web process goes, the termination path resets
// the busy flag and reloads, and the backend's take or export runs on untouched (the reloaded page asks for a
// running take at start).
void end_hung_page(Shell &s, const char *why) {
  if (!s.view) return;
  std::fprintf(stderr, "[window] the page does not answer (%s): ending its web process\n", why);
  webkit_web_view_terminate_web_process(s.view);
}

// How long a page may stay silent before it counts as hung. Generous: on a machine busy with other work a
// healthy page can miss WebKit's own checks for seconds, and ending it then only costs it more time.
constexpr guint kHungPageSecs = 10;

// WebKit says the web process stopped answering: if it is still so after a grace, end it. A page still
// loading is given more time rather than ended: a slow start is not a hang, and ending it only starts it over.
void on_responsive_changed(GObject *, GParamSpec *, gpointer self) {
  auto &s = *static_cast<Shell *>(self);
  if (!s.view || webkit_web_view_get_is_web_process_responsive(s.view) || s.watching_hang) return;
  s.watching_hang = true;
  g_timeout_add_seconds(kHungPageSecs, [](gpointer self) -> gboolean {
    auto &s = *static_cast<Shell *>(self);
    if (!s.view || webkit_web_view_get_is_web_process_responsive(s.view)) {
      s.watching_hang = false;
      return G_SOURCE_REMOVE;
    }
    if (!s.loaded) return G_SOURCE_CONTINUE;
    s.watching_hang = false;
    end_hung_page(s, "unresponsive");
    return G_SOURCE_REMOVE;
  }, self);
}

// A crashed or hung page must not leave the window unclosable.
void on_web_process_terminated(WebKitWebView *, WebKitWebProcessTerminationReason, gpointer self) {
  reset_page(*static_cast<Shell *>(self));
}

}  // namespace

void watch_page(Shell &s) {
  g_signal_connect(s.view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), &s);
  g_signal_connect(s.view, "notify::is-web-process-responsive", G_CALLBACK(on_responsive_changed), &s);
}

void reset_page(Shell &s) {
  s.app.state().busy.store(false, std::memory_order_relaxed);
  orphan_save_job(s.app);  // the next page shows the running save, and its end
  s.committed = false;
  ++s.probe_round;  // an answer still owed by the dead page no longer counts
  s.probing = false;
  mcp::fail_waiting_calls();  // the dead page can no longer answer the assistant's calls it was given
  if (s.view) webkit_web_view_reload(s.view);
}

// Our own check, for when no input has made WebKit look: a trivial script must come back within the grace.
void probe_page(Shell &s) {
  if (!s.view || s.probing) return;
  s.probing = true;
  const uint64_t round = ++s.probe_round;
  auto *token = new std::pair<Shell *, uint64_t>(&s, round);
  webkit_web_view_evaluate_javascript(
      s.view, "0", -1, nullptr, nullptr, nullptr,
      [](GObject *view, GAsyncResult *result, gpointer data) {
        auto *token = static_cast<std::pair<Shell *, uint64_t> *>(data);
        JSCValue *value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, nullptr);
        if (value) g_object_unref(value);
        if (token->first->probe_round == token->second) token->first->probing = false;
        delete token;
      },
      token);
  g_timeout_add_seconds(kHungPageSecs, [](gpointer data) -> gboolean {
    auto *token = static_cast<std::pair<Shell *, uint64_t> *>(data);
    Shell &s = *token->first;
    if (s.probing && s.probe_round == token->second) {
      s.probing = false;
      end_hung_page(s, "no answer to a close");
    }
    delete token;
    return G_SOURCE_REMOVE;
  }, new std::pair<Shell *, uint64_t>(&s, round));
}

void confirm_save_heard(Shell &s) {
  if (!s.view) return;
  auto *token = new std::pair<Shell *, uint64_t>(&s, save_job_serial(s.app));
  webkit_web_view_evaluate_javascript(
      s.view, "0", -1, nullptr, nullptr, nullptr,
      [](GObject *view, GAsyncResult *result, gpointer data) {
        auto *token = static_cast<std::pair<Shell *, uint64_t> *>(data);
        // No value when the web process was ended first: the save stays for the next page.
        JSCValue *value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, nullptr);
        if (value) {
          g_object_unref(value);
          save_job_heard(token->first->app, token->second);
        }
        delete token;
      },
      token);
}

}  // namespace shell
