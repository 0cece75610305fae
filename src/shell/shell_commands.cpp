// The shell's own commands: busy flag, pending document, quit and the version gate.
#include "shell/commands.h"

namespace shell {

Outcome set_busy(App &app, bool on) {
  app.state().busy.store(on, std::memory_order_relaxed);
  return nullptr;
}

Outcome take_pending_open(App &app) {
  std::optional<std::string> path;
  {
    std::lock_guard guard(app.state().pending_lock);
    path.swap(app.state().pending_open);
  }
  if (!path) return nullptr;
  return *path;
}

Outcome quit_app(App &app) {
  // Leave the loop first so the exit runs after this command's turn; the page gets no answer.
  app.post([&app] { app.exit(0); });
  return nullptr;
}

// This version is never refused: nothing is asked of any server.
Outcome version_gate(App &) { return nullptr; }

}  // namespace shell
