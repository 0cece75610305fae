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
  if (state.save_request.is_object()) state.save_request["orphaned"] = true;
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

namespace {

// The save request's steps, when it has any.
cc::json *steps_of(cc::json &request) {
  if (!request.is_object()) return nullptr;
  auto it = request.find("steps");
  return it != request.end() && it->is_array() ? &*it : nullptr;
}

}  // namespace

bool set_save_request(App &app, cc::json request) {
  if (!request.is_object() || !steps_of(request) || request.dump().size() > core::kMaxRequestBytes) return false;
  for (auto &step : *steps_of(request)) {
    if (!step.is_object() || !step.contains("command") || !step["command"].is_string()) return false;
    step["state"] = "waiting";
    step.erase("value");
    step.erase("error");
  }
  static std::atomic<uint64_t> serials{0};
  request["orphaned"] = false;
  request["serial"] = ++serials;
  auto &state = app.state();
  std::lock_guard guard(state.job_lock);
  state.save_request = std::move(request);
  return true;
}

void clear_save_request(App &app) {
  auto &state = app.state();
  std::lock_guard guard(state.job_lock);
  state.save_request = nullptr;
}

cc::json adopt_save_request(App &app) {
  auto &state = app.state();
  std::lock_guard guard(state.job_lock);
  if (!state.save_request.is_object()) return nullptr;
  cc::json shown = state.save_request;
  shown.erase("orphaned");
  shown.erase("serial");
  if (state.save_request.value("orphaned", false)) {
    shown["adopted"] = true;
    state.save_request["orphaned"] = false;
    // Its running step's end is the request's to tell from now on, not the lone job's.
    if (state.save_job.is_object() && state.save_job.value("in_request", false)) {
      if (state.save_job.value("running", true))
        state.save_job["orphaned"] = false;
      else
        state.save_job = nullptr;
    }
  }
  // The running step's progress, which went to the channel of the page that asked for it.
  if (state.save_job.is_object() && state.save_job.value("in_request", false) && state.save_job.value("running", false))
    shown["progress"] = state.save_job["progress"];
  return shown;
}

Responder track_save_step(App &app, const std::string &command, const cc::json &args, Responder respond) {
  auto &state = app.state();
  size_t index = 0;
  uint64_t request_id = 0;
  {
    std::lock_guard guard(state.job_lock);
    cc::json *steps = steps_of(state.save_request);
    if (!steps) return respond;
    // Past the steps that have ended (a failed recovery acknowledgement does not stop a save).
    for (; index < steps->size(); ++index) {
      const std::string step_state = (*steps)[index].value("state", "");
      if (step_state != "done" && step_state != "failed") break;
    }
    if (index == steps->size() || (*steps)[index].value("state", "") != "waiting" ||
        (*steps)[index].value("command", "") != command)
      return respond;
    (*steps)[index]["state"] = "running";
    (*steps)[index]["args"] = args;
    if (is_save_job(command) && state.save_job.is_object()) state.save_job["in_request"] = true;
    request_id = state.save_request.value("serial", uint64_t{0});
  }
  return [&app, index, request_id, respond = std::move(respond)](const Outcome &outcome) {
    {
      auto &state = app.state();
      std::lock_guard guard(state.job_lock);
      cc::json *steps = steps_of(state.save_request);
      // Only the request that step belongs to: a newer one may have taken its place meanwhile.
      if (steps && index < steps->size() && state.save_request.value("serial", uint64_t{0}) == request_id) {
        cc::json &step = (*steps)[index];
        step["state"] = outcome.ok ? "done" : "failed";
        if (outcome.ok)
          step["value"] = outcome.value;
        else
          step["error"] = outcome.error;
      }
    }
    respond(outcome);
  };
}

bool save_job_running(App &app) { return app.state().save_jobs_running.load() > 0; }

cc::json take_orphaned_save_job(App &app) {
  auto &state = app.state();
  std::lock_guard guard(state.job_lock);
  const cc::json &job = state.save_job;
  if (!job.is_object() || !job.value("orphaned", false)) return nullptr;
  // A step of a save request is shown with the request (adopt_save_request), not on its own.
  if (job.value("in_request", false) && state.save_request.is_object()) return nullptr;
  cc::json shown{{"kind", job["kind"]}, {"input", job["input"]}, {"running", job["running"]},
                 {"progress", job["progress"]}, {"outcome", job["outcome"]}};
  if (!job.value("running", true)) state.save_job = nullptr;
  return shown;
}

}  // namespace shell
