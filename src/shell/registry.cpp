/*
 * Turns a page request into one call of a command body and exactly one answer. The command is
 * found by name in a fixed table, and `Call` reads its arguments. A `Loop` entry then runs at once
 * on the calling thread, a `Task` entry runs on the pool, and a `Job` entry runs on the pool with
 * a ticket taken from its jobs source. Whatever the thread, `Reply` posts the outcome back through
 * `app.post` and keeps `app.in_flight` counted until it is delivered. Save jobs get their
 * responder wrapped so the save's start and end are recorded around the answer.
 */
#include "shell/registry.h"

#include "audio/jobs.h"
#include "core/fields.h"
#include "corvohub/integration.h"
#include "corvohub/login.h"
#include "shell/commands.h"
#include "shell/save_jobs.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace shell {

namespace {

// Ends the argument reading of one request; caught by the dispatcher, never leaves it.
struct ArgFail {};

}  // namespace

// The arguments of one request, read by key in the order the table gives.
struct Call {
  // The App the command acts on. Channels read here point back to it.
  App &app;
  core::Fields in;
  // Left default for `Loop` and `Task` entries. `run` gives it only to `Job` entries.
  cc::CancelToken job;  // a Job's ticket

  // `Fields` records a failed read instead of throwing. This turns the first recorded failure into
  // an `ArgFail`, so a body stops at its first bad key and the command itself never runs.
  void check() {
    if (in.failed()) throw ArgFail{};
  }
  bool boolean(const char *key) { return checked(in.boolean(key)); }
  double number(const char *key) { return checked(in.number(key)); }
  std::string str(const char *key) { return checked(in.str(key)); }
  std::vector<std::string> strings(const char *key) { return checked(in.strings(key)); }
  cc::json record(const char *key) { return checked(in.object(key)); }
  cc::json any(const char *key) { return checked(in.any(key)); }
  std::optional<std::string> opt_str(const char *key) { return checked(in.opt_str(key)); }
  std::optional<double> opt_number(const char *key) { return checked(in.opt_number(key)); }
  std::optional<bool> opt_boolean(const char *key) { return checked(in.opt_boolean(key)); }
  // The page passes a channel as the integer id it got from channel().
  Channel channel(const char *key) {
    // Read through `any` first, so a missing key fails the usual way before the channel check.
    cc::json value = any(key);
    // Only a non-negative integer is a channel id: 3.5 or -1 fail here with their own reason.
    // `Fields` did not record these, hence `failed_key`.
    if (!value.is_number_integer() || value.get<int64_t>() < 0) {
      reason = "invalid type: " + core::describe(value) + ", expected a channel id";
      failed_key = key;
      throw ArgFail{};
    }
    return Channel{&app, value.get<int64_t>()};
  }

  std::string failed_key, reason;  // a failure of channel(); Fields keeps the others

 private:
  template <typename T>
  T checked(T value) {
    // The value is returned only while no read has failed. Otherwise the caller never sees it.
    check();
    return value;
  }
};

namespace {

using R = Runs;

// clang-format off
const Command kCommands[] = {
  {"set_busy", R::Loop, [](Call &c) { auto on = c.boolean("on"); return set_busy(c.app, on); }},
  {"take_pending_open", R::Loop, [](Call &c) { return take_pending_open(c.app); }},
  {"quit_app", R::Loop, [](Call &c) { return quit_app(c.app); }},
  {"version_gate", R::Task, [](Call &c) { return version_gate(c.app); }},
  {"check_for_updates", R::Loop, [](Call &c) { return check_for_updates(c.app); }},
  {"updates_supported", R::Loop, [](Call &c) { return updates_supported(c.app); }},
  {"is_appstore", R::Loop, [](Call &c) { return is_appstore(c.app); }},
  {"rec_start", R::Task, [](Call &c) {
    // Arguments are read into locals one statement at a time, because C++ leaves the order of
    // function arguments unspecified. This way the key reported on failure is always the first bad
    // one in table order.
    auto device = c.opt_str("device");
    auto call = c.boolean("call");
    return rec_start(c.app, device, call); }},
  {"rec_stop", R::Task, [](Call &c) { return rec_stop(c.app); }},
  {"rec_cancel", R::Task, [](Call &c) { return rec_cancel(c.app); }},
  {"rec_pause", R::Loop, [](Call &c) { auto on = c.boolean("on"); return rec_pause(c.app, on); }},
  {"tap_supported", R::Task, [](Call &c) { return tap_supported(c.app); }},
  {"mic_monitor_start", R::Task, [](Call &c) {
    auto device = c.opt_str("device");
    return mic_monitor_start(c.app, device); }},
  {"mic_monitor_stop", R::Loop, [](Call &c) { return mic_monitor_stop(c.app); }},
  {"rec_devices", R::Task, [](Call &c) { return rec_devices(c.app); }},
  {"mic_gain_get", R::Task, [](Call &c) {
    auto device = c.opt_str("device");
    return mic_gain_get(c.app, device); }},
  {"mic_gain_set", R::Task, [](Call &c) {
    auto device = c.opt_str("device");
    auto value = c.number("value");
    return mic_gain_set(c.app, device, value); }},
  {"open_mic_settings", R::Loop, [](Call &c) {
    auto pane = c.opt_str("pane");
    return open_mic_settings(c.app, pane); }},
  {"recoverable_recordings", R::Loop, [](Call &c) { return recoverable_recordings(c.app); }},
  {"acknowledge_recovery", R::Loop, [](Call &c) {
    auto path = c.str("path");
    return acknowledge_recovery(c.app, path); }},
  {"save_dir", R::Loop, [](Call &c) { return save_dir(c.app); }},
  {"save_dir_info", R::Loop, [](Call &c) { return save_dir_info(c.app); }},
  {"set_save_dir", R::Loop, [](Call &c) { auto path = c.str("path"); return set_save_dir(c.app, path); }},
  {"clear_save_dir", R::Loop, [](Call &c) { return clear_save_dir(c.app); }},
  {"ensure_dir", R::Loop, [](Call &c) { auto path = c.str("path"); return ensure_dir(c.app, path); }},
  {"storage_info", R::Loop, [](Call &c) { return storage_info(c.app); }},
  {"discard_recording", R::Loop, [](Call &c) {
    auto path = c.str("path");
    return discard_recording(c.app, path); }},
  {"clear_recording_backups", R::Loop, [](Call &c) { return clear_recording_backups(c.app); }},
  {"discard_exports", R::Loop, [](Call &c) {
    auto paths = c.strings("paths");
    return discard_exports(c.app, paths); }},
  {"listen_audio", R::Loop, [](Call &c) { auto path = c.str("path"); return listen_audio(c.app, path); }},
  {"waveform_data", R::Task, [](Call &c) {
    auto path = c.str("path");
    auto buckets = c.number("buckets");
    return waveform_data(c.app, path, buckets); }},
  {"analyze_quality", R::Task, [](Call &c) {
    auto path = c.str("path");
    auto listen = c.boolean("listen");
    return analyze_quality(c.app, path, listen); }},
  {"analyze_call", R::Task, [](Call &c) { auto req = c.record("req"); return analyze_call(c.app, req); }},
  {"call_rough_mix", R::Task, [](Call &c) { auto req = c.record("req"); return call_rough_mix(c.app, req); }},
  {"export_raw", R::Job, [](Call &c) {
    // `Job` entries also name the jobs source whose `take()` supplies their ticket. Here the
    // request is read before the channel, so a bad request is reported first.
    auto req = c.record("req");
    auto channel = c.channel("channel");
    return export_raw(c.app, req, channel, c.job); }, audio::jobs},
  {"enhance_audio", R::Job, [](Call &c) {
    auto req = c.record("req");
    auto channel = c.channel("channel");
    return enhance_audio(c.app, req, channel, c.job); }, audio::jobs},
  {"enhance_call", R::Job, [](Call &c) {
    auto req = c.record("req");
    auto channel = c.channel("channel");
    return enhance_call(c.app, req, channel, c.job); }, audio::jobs},
  {"cancel_job", R::Loop, [](Call &c) { return cancel_job(c.app); }},
  {"engine_ready", R::Loop, [](Call &c) { return engine_ready(c.app); }},
  {"prewarm_engine", R::Task, [](Call &c) { return prewarm_engine(c.app); }},
  {"stt_status", R::Task, [](Call &c) { auto lang = c.str("lang"); return stt_status(c.app, lang); }},
  {"stt_download", R::Job, [](Call &c) { auto lang = c.str("lang"); return stt_download(c.app, lang, c.job); },
   transcribe::jobs},
  {"stt_cancel", R::Loop, [](Call &c) { return stt_cancel(c.app); }},
  {"transcribe_export", R::Job, [](Call &c) {
    // Required keys are read first, then the optional ones, which stay empty when absent.
    transcribe::ExportRequest a;
    a.audio_path = c.str("audioPath");
    a.lang = c.str("lang");
    a.episode = c.str("episode");
    a.speaker_label = c.str("speakerLabel");
    a.mic_path = c.opt_str("micPath");
    a.remote_path = c.opt_str("remotePath");
    a.mic_start_ms = c.opt_number("micStartMs");
    a.remote_start_ms = c.opt_number("remoteStartMs");
    a.trim_start = c.opt_number("trimStart");
    a.trim_end = c.opt_number("trimEnd");
    a.host_label = c.opt_str("hostLabel");
    a.guest_label = c.opt_str("guestLabel");
    // A missing `localText` counts as true. Any other present but wrong value still fails the
    // read.
    a.local_text = c.opt_boolean("localText").value_or(true);
    return transcribe_export(c.app, a, c.job); }, transcribe::jobs},
  {"clear_transcription_models", R::Task, [](Call &c) { return clear_transcription_models(c.app); }},
  {"ch_login", R::Job, [](Call &c) { return ch_login(c.app, c.job); }, corvohub::login_jobs},
  {"ch_cancel_login", R::Loop, [](Call &c) { return ch_cancel_login(c.app); }},
  {"ch_logout", R::Task, [](Call &c) { return ch_logout(c.app); }},
  {"ch_account", R::Task, [](Call &c) { auto refresh = c.boolean("refresh"); return ch_account(c.app, refresh); }},
  {"ch_refresh_if_due", R::Task, [](Call &c) { return ch_refresh_if_due(c.app); }},
  {"ch_select_workspace", R::Task, [](Call &c) {
    auto id = c.str("id");
    return ch_select_workspace(c.app, id); }},
  {"ch_list_shows", R::Task, [](Call &c) { return ch_list_shows(c.app); }},
  {"ch_write_text", R::Task, [](Call &c) {
    auto transcript = c.str("transcript");
    auto show_id = c.opt_str("showId");
    auto working_title = c.opt_str("workingTitle");
    return ch_write_text(c.app, transcript, show_id, working_title); }},
  {"ch_publish_episode", R::Job, [](Call &c) {
    auto req = c.record("req");
    return ch_publish_episode(c.app, req, c.job); }, corvohub::publish_jobs},
  {"ch_cancel_publish", R::Loop, [](Call &c) { return ch_cancel_publish(c.app); }},
  {"mcp_status", R::Loop, [](Call &c) { return mcp_status(c.app); }},
  {"mcp_set_enabled", R::Task, [](Call &c) { auto on = c.boolean("on"); return mcp_set_enabled(c.app, on); }},
  {"mcp_set_chat_approval", R::Loop, [](Call &c) {
    auto on = c.boolean("on");
    return mcp_set_chat_approval(c.app, on); }},
  {"mcp_new_token", R::Task, [](Call &c) { return mcp_new_token(c.app); }},
  {"mcp_install", R::Task, [](Call &c) { return mcp_install(c.app); }},
  {"mcp_check_audio", R::Task, [](Call &c) { auto path = c.str("path"); return mcp_check_audio(c.app, path); }},
  {"mcp_reply", R::Loop, [](Call &c) {
    // Read as a JSON number, so `id` arrives as a double.
    auto id = c.number("id");
    auto ok = c.boolean("ok");
    auto result = c.any("result");
    return mcp_reply(c.app, id, ok, result); }},
  {"mcp_claim", R::Loop, [](Call &c) { auto id = c.number("id"); return mcp_claim(c.app, id); }},
};
// clang-format on

static_assert(std::size(kCommands) == 63);

// Answers exactly once: a request whose body ends without answering (it cannot here, but a task may be dropped
// by a dying pool) still gets an error.
class Reply {
 public:
  // Counted from creation, and uncounted only in the posted closure after the responder has run.
  // `in_flight` therefore covers requests whose answer is still on its way to the loop.
  Reply(App &app, Responder respond) : app_(app), respond_(std::move(respond)) { ++app_.in_flight; }
  // Runs when the last shared owner goes, for example a pool task dropped without running, and
  // answers a failure then.
  ~Reply() {
    if (respond_) answer(Outcome::fail("command ended without an answer"));
  }
  // Whatever thread calls this, the responder runs on the loop through `app.post`. After the move,
  // `respond_` is set to null explicitly, because a moved-from `std::function` may or may not be
  // empty. This makes a second `answer` and the destructor do nothing.
  void answer(Outcome outcome) {
    if (!respond_) return;
    app_.post([respond = std::move(respond_), outcome = std::move(outcome), &app = app_] {
      respond(outcome);
      --app.in_flight;
    });
    respond_ = nullptr;
  }

 private:
  App &app_;
  Responder respond_;
};

// A `Call` failure reported by `channel()` takes precedence over the key and reason `Fields` kept.
// Otherwise `Fields` supplies both.
Outcome run(App &app, const Command &command, const cc::json &args, cc::CancelToken job = {}) {
  Call call{app, core::Fields(args), job, {}, {}};
  try {
    return command.run(call);
  } catch (const ArgFail &) {
    const std::string &key = call.failed_key.empty() ? call.in.error_key() : call.failed_key;
    const std::string &reason = call.reason.empty() ? call.in.reason() : call.reason;
    return invalid_args(key, command.name, reason);
  } catch (const std::exception &e) {
    // Bodies answer errors as values; this only catches what escapes a library (allocation and the like). Its
    // text is for the log, never for the page: the answer is what a task without a result answers.
    std::fprintf(stderr, "[shell] %s: %s\n", command.name, e.what());
    return Outcome::fail("err.startFailed");
  }
}

}  // namespace

// The whole table, in declaration order.
std::span<const Command> commands() { return kCommands; }

// For example, key `path`, command `ensure_dir` and reason R give "invalid args `path` for command
// `ensure_dir`: R". An empty command name leaves out the "for command" part.
Outcome invalid_args(const std::string &key, const std::string &command, const std::string &reason) {
  const std::string named = command.empty() ? "" : " for command `" + command + "`";
  return Outcome::fail("invalid args `" + key + "`" + named + ": " + reason);
}

// A linear scan of the table. The first entry with the name wins, and an unknown name gives null.
const Command *find_command(std::string_view name) {
  for (const auto &command : kCommands)
    if (name == command.name) return &command;
  return nullptr;
}

std::string not_found_text(const std::string &name) { return "command " + name + " not found"; }

// Returns false only for an unknown name, and then the responder is never called. Any known name
// returns true and is answered once, sooner or later.
bool dispatch_command(App &app, const std::string &name, const cc::json &args, Responder respond) {
  const Command *command = find_command(name);
  if (!command) return false;
  // The save's end is recorded before the page's responder sees the outcome.
  if (is_save_job(name)) {
    save_job_started(app, name, args);
    respond = [&app, respond = std::move(respond)](const Outcome &outcome) {
      save_job_ended(app, outcome);
      respond(outcome);
    };
  }
  respond = track_save_step(app, name, args, std::move(respond));
  // Shared, because a pool closure holds the reply alongside this frame. A `Loop` entry still
  // answers through the posted path.
  auto reply = std::make_shared<Reply>(app, std::move(respond));
  if (command->runs == Runs::Loop) {
    reply->answer(run(app, *command, args));
    return true;
  }
  if (command->runs == Runs::Job) {
    // The ticket is taken now, on the dispatching thread, before the task is queued.
    app.pool().submit([&app, command, args, reply, job = command->jobs().take()] {
      reply->answer(run(app, *command, args, job));
    });
    return true;
  }
  // `Task` entries run on the pool with a default token.
  app.pool().submit([&app, command, args, reply] { reply->answer(run(app, *command, args)); });
  return true;
}

// Calls the responder after moving it out of the caller's variable, and does nothing when it is
// empty.
void respond_once(Responder &respond, Outcome outcome) {
  auto once = std::move(respond);
  if (once) once(outcome);
}

}  // namespace shell
