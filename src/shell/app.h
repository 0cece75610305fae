// The application handle: what every command body and module reaches of the running application, whether the
// front end is the window or the headless host. Events, channel messages and answers from any thread go through
// one FIFO drained on the main loop, so their order is the order in which they were posted.
#pragma once

#include "json.h"
#include "version.h"
#include "shell/worker_pool.h"

#include <glib.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace shell {

inline constexpr const char *kProductName = "CorvoCast";
using cc::kVersion;

// The shell's managed state.
struct AppState {
  std::mutex pending_lock;
  std::optional<std::string> pending_open;  // a document the system asked to open, not yet taken by the page
  std::atomic<bool> busy{false};            // the page saves or uploads
  std::atomic<int> save_jobs_running{0};    // the backend runs a save or upload (save_jobs.h)
  std::mutex job_lock;                      // guards save_job
  cc::json save_job;                        // the latest save or upload, null when forgotten (save_jobs.cpp)
  cc::json save_request;                    // the page's whole save with its steps, null when none (save_jobs.cpp)
};

// Jobs posted from any thread, run in order on the thread of one GMainContext.
class MainQueue {
 public:
  explicit MainQueue(GMainContext *context);
  ~MainQueue();
  void post(std::function<void()> job);

 private:
  static gboolean drain(gpointer self);

  GMainContext *context_;
  std::mutex lock_;
  std::deque<std::function<void()>> jobs_;
  bool scheduled_ = false;
};

class App {
 public:
  explicit App(GMainContext *context = nullptr);
  App(const App &) = delete;
  App &operator=(const App &) = delete;

  // Any thread. Delivery happens on the main loop; a payload that cannot be delivered is dropped.
  void emit(const std::string &event, cc::json payload);
  void message(int64_t channel, cc::json message);
  void post(std::function<void()> job) { queue_.post(std::move(job)); }

  WorkerPool &pool() { return pool_; }
  AppState &state() { return state_; }
  const char *version() const { return kVersion; }
  std::optional<std::string> data_folder() const;
  std::optional<std::string> config_folder() const;

  // Ends the process with `code` after the exit hook (the partial export is removed). Any thread.
  [[noreturn]] void exit(int code);

  // Wired by the front end before the main loop runs; called on the main loop only.
  std::function<void(const std::string &event, const cc::json &payload)> deliver_event;
  std::function<void(int64_t channel, const cc::json &message)> deliver_message;
  // Whether a take is recording; the recorder's answer unless a front end puts something in front of it.
  std::function<bool()> recording_active;
  // Runs last before the process ends.
  std::function<void(int code)> before_exit;
  // The URL opener service: hands a web address to the system's default handler without waiting for it; false
  // when it cannot be opened. Any thread. Empty where there is no desktop (the host).
  std::function<bool(const std::string &url)> open_url;

  // Requests that will still be answered (the host waits for them at end of input).
  std::atomic<int> in_flight{0};

 private:
  MainQueue queue_;
  WorkerPool pool_;
  AppState state_;
};

// A progress channel the page passed with a request. Copyable; lives as long as a body holds it.
struct Channel {
  App *app = nullptr;
  int64_t id = -1;
};

// Writes one Progress message to the channel; never fails towards the caller.
void send(const Channel &channel, std::string_view stage, float progress);

// The JSON of one Progress message: {"progress","stage","etaSecs":null}; a non-finite progress is null.
cc::json progress_message(std::string_view stage, float progress);

}  // namespace shell
