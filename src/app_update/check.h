// One update check and its schedule. A check asks the update server, downloads and verifies a newer version and
// installs it; every step is told as an UpdateState ("checking", "downloading", "ready", "up_to_date",
// "failed"). Only one check runs at a time; a version this process installed is remembered and reported
// without asking again.
#pragma once

#include "app_update/config.h"
#include "json.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace app_update {

// The update status of the process.
class UpdateStatus {
 public:
  std::atomic<bool> running{false};  // taken by compare-and-swap for the length of one check

  // A copy of the version this process installed, if any.
  std::optional<std::string> ready_version() const;
  void set_ready(std::string version);

 private:
  mutable std::mutex lock_;
  std::optional<std::string> ready_;
};

// The one status of the process (created on first use).
UpdateStatus &process_status();

// The payload of "app-update".
struct UpdateState {
  std::string status;
  std::optional<std::string> version, notes, error;
  bool requested = false;

  // All five keys, absent values as null.
  cc::json to_json() const;
};

using Emit = std::function<void(const UpdateState &)>;

// One check, to its end; every outcome is an emitted state. Returns at once, emitting nothing, while another
// check holds `status.running`.
void run_check(UpdateStatus &status, const Config &config, bool requested, const Emit &emit);

// The error key of an updater error text: "upd.errVerify" for a signature or version check, "upd.errNetwork" for
// a connection, name lookup or time-out failure, "upd.errOther" otherwise.
std::string error_key(std::string_view text);

// The update thread's loop: sleeps `first`, runs `check` to its end, then sleeps `every` after each check.
// `sleep` is the clock; it answers false to end the loop (the program's never does).
void run_schedule(const std::function<bool(std::chrono::seconds)> &sleep, const std::function<void()> &check,
                  std::chrono::seconds first = std::chrono::seconds(20),
                  std::chrono::seconds every = std::chrono::seconds(21600));

}  // namespace app_update
