// Watching the page: a crashed web process is reset, a page that stops answering is ended and reset the same way.
#pragma once

#include "shell/window.h"

namespace shell {

// What this process's web processes (its children named WebKitWebProcess) have run and waited to run so far.
CpuShare web_process_share();

// Whether a page was held up by the machine rather than by itself between two shares: its web process waited for a
// processor at least half as long as it ran. A page spinning in a loop runs nearly all the time it is given; one
// that is deadlocked or stopped neither runs nor waits; both count as hung.
bool held_up_by_the_machine(const CpuShare &before, const CpuShare &now);

// Connects the view's crash and responsiveness signals.
void watch_page(Shell &s);

// The record key (Ctrl+R) as the window hears it, before the page: the page still handles it, and while a take
// records a page that has not run a trivial script soon after the key is stalled, so the window stops the take
// itself (take_stop.h).
void watch_record_key(Shell &s);

// Checks that the page still answers a trivial script; one that stays silent past the grace is ended.
void probe_page(Shell &s);

// A save's answer has just gone to the page, which may already hang: once a trivial script comes back after it,
// the page has heard it and the backend forgets the save.
void confirm_save_heard(Shell &s);

// The page's web process is gone: forget what the dead page was doing (its busy flag, an answer it owed) and load
// it afresh. The backend's take or export runs on untouched; the new page asks for it at start.
void reset_page(Shell &s);

}  // namespace shell
