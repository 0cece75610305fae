// Watching the page: a crashed web process is reset, a page that stops answering is ended and reset the same way.
#pragma once

#include "shell/window.h"

namespace shell {

// Connects the view's crash and responsiveness signals.
void watch_page(Shell &s);

// Checks that the page still answers a trivial script; one that stays silent past the grace is ended.
void probe_page(Shell &s);

// A save's answer has just gone to the page, which may already hang: once a trivial script comes back after it,
// the page has heard it and the backend forgets the save.
void confirm_save_heard(Shell &s);

// The page's web process is gone: forget what the dead page was doing (its busy flag, an answer it owed) and load
// it afresh. The backend's take or export runs on untouched; the new page asks for it at start.
void reset_page(Shell &s);

}  // namespace shell
