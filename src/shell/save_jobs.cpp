#include "shell/save_jobs.h"

#include "shell/app.h"

#include "core/fields.h"

#include <array>
#include <atomic>
#include <mutex>
#include <string_view>

namespace shell {

namespace {

constexpr std::array<std::string_view, 4> kSaveJobs = {"export_raw", "enhance_audio", "enhance_call",
                                                       "ch_publish_episode"};

// The job's card is drawn before the body reads the request, so its fields are read leniently here: one the body
// will refuse (another type, null, missing) shows as nothing, and the body answers the refusal.
template <typename T, typename Read>
T lenient(const cc::json &record, const char *key, T otherwise, Read read) {
  core::Fields in(record);
  auto value = read(in, key);
  return value && !in.failed() ? T(*value) : otherwise;
}

std::string text_of(const cc::json &record, const char *key) {
  return lenient(record, key, std::string(), [](core::Fields &in, const char *k) { return in.opt_str(k); });
}

}  // namespace

bool is_save_job(const std::string &command) {
  for (auto name : kSaveJobs)
    if (name == command) return true;
  return false;
}

void save_job_started(App &app, const std::string &command, const cc::json &args) {
  const cc::json request = lenient(args, "req", cc::json::object(), [](core::Fields &in, const char *k) {
    cc::json value = in.object(k);
    return value.is_object() ? std::optional<cc::json>(std::move(value)) : std::nullopt;
  });
  std::string kind = "file";
  std::string input = text_of(request, command == "enhance_call" ? "micPath" : "inputPath");
  if (command == "ch_publish_episode") {
    const bool publish =
        lenient(request, "publish", false, [](core::Fields &in, const char *k) { return in.opt_boolean(k); });
    kind = publish ? "publish" : "draft";
    input = text_of(request, "audioPath");
  }
  const int64_t channel =
      lenient(args, "channel", int64_t{-1}, [](core::Fields &in, const char *k) { return in.opt_i64(k); });
  static std::atomic<uint64_t> serials{0};
  auto &state = app.state();
  state.save_jobs_running.fetch_add(1);
  std::lock_guard guard(state.job_lock);
  state.save_job = cc::json{{"kind", kind},     {"input", input},       {"running", true},
                            {"progress", nullptr}, {"outcome", nullptr}, {"channel", channel},
                            {"orphaned", false}, {"serial", ++serials}};
}

void save_job_ended(App &app, const Outcome &outcome) {
  auto &state = app.state();
  state.save_jobs_running.fetch_sub(1);
  std::lock_guard guard(state.job_lock);
  if (state.save_job.is_null()) return;
  // Kept until the page is seen to run on after the answer (save_job_heard): a page that hangs before it reads
  // the answer and is ended leaves the end for the next page.
  state.save_job["running"] = false;
  state.save_job["outcome"] = outcome.ok ? cc::json{{"ok", true}, {"value", outcome.value}}
                                         : cc::json{{"ok", false}, {"error", outcome.error}};
}

void save_job_progress(App &app, int64_t channel, const cc::json &message) {
  auto &state = app.state();
  if (state.save_jobs_running.load() == 0) return;
  std::lock_guard guard(state.job_lock);
  if (state.save_job.is_object() && state.save_job.value("channel", int64_t{-1}) == channel)
    state.save_job["progress"] = message;
}

void orphan_save_job(App &app) {
  auto &state = app.state();
  std::lock_guard guard(state.job_lock);
  if (state.save_job.is_object()) state.save_job["orphaned"] = true;
}

uint64_t save_job_serial(App &app) {
  auto &state = app.state();
  std::lock_guard guard(state.job_lock);
  return state.save_job.is_object() ? state.save_job.value("serial", uint64_t{0}) : 0;
}

void save_job_heard(App &app, uint64_t serial) {
  auto &state = app.state();
  std::lock_guard guard(state.job_lock);
  const cc::json &job = state.save_job;
  if (job.is_object() && !job.value("running", true) && !job.value("orphaned", false) &&
      job.value("serial", uint64_t{0}) == serial)
    state.save_job = nullptr;
}

bool save_job_running(App &app) { return app.state().save_jobs_running.load() > 0; }

cc::json take_orphaned_save_job(App &app) {
  auto &state = app.state();
  std::lock_guard guard(state.job_lock);
  const cc::json &job = state.save_job;
  if (!job.is_object() || !job.value("orphaned", false)) return nullptr;
  cc::json shown{{"kind", job["kind"]}, {"input", job["input"]}, {"running", job["running"]},
                 {"progress", job["progress"]}, {"outcome", job["outcome"]}};
  if (!job.value("running", true)) state.save_job = nullptr;
  return shown;
}

}  // namespace shell
