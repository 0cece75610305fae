#include "shell/take_stop.h"

#include "recorder/recorder.h"
#include "shell/app.h"

#include <condition_variable>
#include <mutex>

namespace shell {

namespace {

// One per process: the window has one recorder and one page.
struct KeptStop {
  std::mutex lock;
  std::condition_variable finished;
  bool stopping = false;
  std::optional<Outcome> outcome;
};

KeptStop &kept() {
  static KeptStop k;
  return k;
}

}  // namespace

void stop_take_for_page(App &app) {
  if (!recorder::recorder().is_active()) return;
  auto &k = kept();
  {
    std::lock_guard guard(k.lock);
    if (k.stopping) return;
    k.stopping = true;
    k.outcome.reset();
  }
  app.pool().submit([&k] {
    auto stopped = recorder::rec_stop();
    std::optional<Outcome> outcome;
    if (stopped)
      outcome = Outcome(recorder::to_json(*stopped));
    else if (stopped.error() != "err.generic")  // "no take": the page's own stop came first and answers it
      outcome = Outcome::fail(stopped.error());
    std::lock_guard guard(k.lock);
    k.stopping = false;
    k.outcome = std::move(outcome);
    k.finished.notify_all();
  });
}

std::optional<Outcome> take_kept_stop(App &) {
  auto &k = kept();
  std::unique_lock guard(k.lock);
  k.finished.wait(guard, [&k] { return !k.stopping; });
  // A take recording now is a newer one: this stop is for it, not the kept outcome.
  if (recorder::recorder().is_active()) return std::nullopt;
  std::optional<Outcome> out = std::move(k.outcome);
  k.outcome.reset();
  return out;
}

}  // namespace shell
