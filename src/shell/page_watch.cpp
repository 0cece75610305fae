#include "shell/page_watch.h"

#include "mcp/rpc.h"
#include "recorder/recorder.h"
#include "shell/save_jobs.h"
#include "shell/take_stop.h"

#include <cstdio>
#include <dirent.h>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <unistd.h>
#include <utility>

namespace shell {

// The page's web processes are this process's children named WebKitWebProcess (after a reset the old one may
// linger a moment: their shares add up). Their main threads' schedstat: nanoseconds run, then waited to run.
CpuShare web_process_share() {
  CpuShare total;
  const long self = long(getpid());
  DIR *proc = opendir("/proc");
  if (!proc) return total;
  while (dirent *entry = readdir(proc)) {
    if (entry->d_name[0] < '1' || entry->d_name[0] > '9') continue;
    const std::string base = std::string("/proc/") + entry->d_name;
    std::ifstream stat(base + "/stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    const auto open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) continue;
    if (line.compare(open + 1, 15, "WebKitWebProces") != 0) continue;
    std::istringstream rest(line.substr(close + 1));
    std::string state;
    long parent = 0;
    if (!(rest >> state >> parent) || parent != self) continue;
    std::ifstream sched(base + "/schedstat");
    uint64_t ran = 0, waited = 0;
    if (sched >> ran >> waited) {
      total.ran += ran;
      total.waited += waited;
    }
  }
  closedir(proc);
  return total;
}

// Whether the page was held up by the machine rather than by itself since `before`: its web process waited for a
// processor at least half as long as it ran. A page spinning in a loop runs nearly all the time it is given; one
// that is deadlocked neither runs nor waits; both are hung.
bool held_up_by_the_machine(const CpuShare &before, const CpuShare &now) {
  if (now.ran < before.ran || now.waited < before.waited) return false;
  const uint64_t ran = now.ran - before.ran, waited = now.waited - before.waited;
  return waited > 0 && 2 * waited >= ran;
}

namespace {

// Runs a trivial script in the page; `ran` hears whether it came back (false when the web process went first).
void run_trivial_script(Shell &s, std::function<void(bool ran)> ran) {
  webkit_web_view_evaluate_javascript(
      s.view, "0", -1, nullptr, nullptr, nullptr,
      [](GObject *view, GAsyncResult *result, gpointer data) {
        std::unique_ptr<std::function<void(bool)>> ran(static_cast<std::function<void(bool)> *>(data));
        JSCValue *value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, nullptr);
        if (value) g_object_unref(value);
        (*ran)(value != nullptr);
      },
      new std::function<void(bool)>(std::move(ran)));
}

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
// A page the machine kept from running gets further graces, up to this many in all.
constexpr guint kMostGraces = 4;

// WebKit says the web process stopped answering: if it is still so after a grace, end it. A page still
// loading is given more time rather than ended: a slow start is not a hang, and ending it only starts it over.
// Nor is a page the machine keeps from running: it gets further graces while that lasts, a few at most.
void on_responsive_changed(GObject *, GParamSpec *, gpointer self) {
  auto &s = *static_cast<Shell *>(self);
  if (!s.view || webkit_web_view_get_is_web_process_responsive(s.view) || s.watching_hang) return;
  s.watching_hang = true;
  s.hang_graces = 1;
  s.hang_share = web_process_share();
  g_timeout_add_seconds(kHungPageSecs, [](gpointer self) -> gboolean {
    auto &s = *static_cast<Shell *>(self);
    if (!s.view || webkit_web_view_get_is_web_process_responsive(s.view)) {
      s.watching_hang = false;
      return G_SOURCE_REMOVE;
    }
    if (!s.loaded) return G_SOURCE_CONTINUE;
    const CpuShare now = web_process_share();
    const bool held_up = held_up_by_the_machine(s.hang_share, now);
    s.hang_share = now;
    if (held_up && s.hang_graces < kMostGraces) {
      ++s.hang_graces;
      std::fprintf(stderr, "[window] the page is slow to answer while the machine is busy: waiting longer\n");
      return G_SOURCE_CONTINUE;
    }
    s.watching_hang = false;
    end_hung_page(s, "unresponsive");
    return G_SOURCE_REMOVE;
  }, self);
}

// A crashed or hung page must not leave the window unclosable.
void on_web_process_terminated(WebKitWebView *, WebKitWebProcessTerminationReason, gpointer self) {
  reset_page(*static_cast<Shell *>(self));
}

// How long the page has to run a script sent with the record key before the window stops the take itself. Short:
// the user asked for the Stop, and a page this slow would only add to the take what nobody wants in it; a page
// that runs on handles the same key itself and is answered the same take (take_stop.h).
constexpr guint kStopHeardMs = 1500;

void check_stop_heard(Shell &s) {
  if (!s.view) return;
  const uint64_t asked = ++s.stop_asked;
  // No answer when the web process is gone: then nothing will handle the key either.
  run_trivial_script(s, [&s, asked](bool ran) {
    if (ran && s.stop_heard < asked) s.stop_heard = asked;
  });
  g_timeout_add(kStopHeardMs, [](gpointer data) -> gboolean {
    auto *token = static_cast<std::pair<Shell *, uint64_t> *>(data);
    Shell &s = *token->first;
    if (s.stop_heard < token->second) {
      std::fprintf(stderr, "[window] the page did not run after the record key: stopping the take here\n");
      stop_take_for_page(s.app);
    }
    delete token;
    return G_SOURCE_REMOVE;
  }, new std::pair<Shell *, uint64_t>(&s, asked));
}

gboolean on_record_key(GtkWidget *, GdkEventKey *event, gpointer self) {
  auto &s = *static_cast<Shell *>(self);
  const guint modifiers = event->state & gtk_accelerator_get_default_mod_mask();
  if (gdk_keyval_to_lower(event->keyval) != GDK_KEY_r || modifiers != GDK_CONTROL_MASK) return FALSE;
  if (event->type == GDK_KEY_RELEASE) {
    s.record_key_down = false;
    return FALSE;
  }
  if (s.record_key_down) return FALSE;  // held down: a repeat, not a new press
  s.record_key_down = true;
  if (recorder::recorder().is_active()) check_stop_heard(s);
  return FALSE;  // the page gets the key as always
}

}  // namespace

void watch_record_key(Shell &s) {
  if (!s.window) return;
  g_signal_connect(s.window, "key-press-event", G_CALLBACK(on_record_key), &s);
  g_signal_connect(s.window, "key-release-event", G_CALLBACK(on_record_key), &s);
}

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
  run_trivial_script(s, [&s, round](bool) {
    if (s.probe_round == round) s.probing = false;
  });
  struct Grace {
    Shell *s;
    uint64_t round;
    CpuShare share;
    guint graces;
  };
  g_timeout_add_seconds(kHungPageSecs, [](gpointer data) -> gboolean {
    auto *grace = static_cast<Grace *>(data);
    Shell &s = *grace->s;
    if (s.probing && s.probe_round == grace->round) {
      const CpuShare now = web_process_share();
      const bool held_up = held_up_by_the_machine(grace->share, now);
      grace->share = now;
      if (held_up && grace->graces < kMostGraces) {
        ++grace->graces;
        return G_SOURCE_CONTINUE;
      }
      s.probing = false;
      end_hung_page(s, "no answer to a close");
    }
    delete grace;
    return G_SOURCE_REMOVE;
  }, new Grace{&s, round, web_process_share(), 1});
}

void confirm_save_heard(Shell &s) {
  if (!s.view) return;
  // Not heard when the web process was ended first: the save stays for the next page.
  run_trivial_script(s, [&s, serial = save_job_serial(s.app)](bool ran) {
    if (ran) save_job_heard(s.app, serial);
  });
}

}  // namespace shell
