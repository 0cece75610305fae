// The recording commands: each reads nothing more than the registry handed it, calls the recording module and
// answers its value or error key. Also the module's hooks into the application, the close check's question and
// the exports the page may discard.
#include "shell/commands.h"

#include "exports/exports.h"
#include "recorder/recorder.h"
#include "shell/folders.h"
#include "shell/mic_access.h"
#include "shell/take_stop.h"

namespace shell {

// Fills the recording module's global hooks. `emit` and nothing else captures `app`, by reference,
// so the App must outlive any recorder event. `data_dir` asks the folders module afresh on each
// call and gives no path when there is none. Partial-export records are kept only when a data
// folder exists, under its "partial-exports".
void connect_recorder(App &app) {
  recorder::Hooks &h = recorder::hooks();
  h.emit = [&app](const std::string &event, const cc::json &payload) { app.emit(event, payload); };
  h.data_dir = []() -> std::optional<std::filesystem::path> {
    auto folder = folders::data_dir();
    if (!folder) return std::nullopt;
    return std::filesystem::path(*folder);
  };
  h.ensure_mic = [] { return mic_access::ensure(); };
  h.mic_status = [] { return mic_access::platform::status(); };
  h.may_open_without_asking = [](int status) { return mic_access::may_open_without_asking(status); };
  if (auto data = folders::data_dir()) exports::keep_part_records(*data + "/partial-exports");
}

Outcome rec_start(App &, Opt device, bool call) { return answer(recorder::rec_start(device, call)); }

Outcome rec_stop(App &app) {
  // The window may have stopped this take already because the page did not answer its Stop key in time.
  if (auto kept = take_kept_stop(app)) return *kept;
  // Otherwise the recorder stops the take now, and a finished take is answered as its JSON form.
  // Its error key passes through `answer` unchanged.
  return answer(recorder::rec_stop(), [](const recorder::RecDone &done) { return recorder::to_json(done); });
}

// Commands with nothing to report answer a null value, not an error.
Outcome rec_cancel(App &) {
  recorder::rec_cancel();
  return nullptr;
}

Outcome rec_pause(App &, bool on) {
  recorder::rec_pause(on);
  return nullptr;
}

Outcome tap_supported(App &) { return recorder::tap_supported(); }

Outcome mic_monitor_start(App &, Opt device) { return answer(recorder::mic_monitor_start(device)); }

Outcome mic_monitor_stop(App &) {
  recorder::stop_monitor();
  return nullptr;
}

Outcome rec_devices(App &) { return recorder::rec_devices(); }

// An unknown gain answers null rather than failing. A known one is sent as a 32-bit float value.
Outcome mic_gain_get(App &, Opt device) {
  auto gain = recorder::mic_gain_get(device);
  if (!gain) return nullptr;
  return cc::json_f32(*gain);
}

// On success the gain the recorder reports back is sent through `cc::json_f32`. On failure its
// error key is sent instead.
Outcome mic_gain_set(App &, Opt device, double value) {
  return answer(recorder::mic_gain_set(device, value), cc::json_f32);
}

Outcome open_mic_settings(App &, Opt pane) { return answer(recorder::open_mic_settings(pane)); }

Outcome recoverable_recordings(App &) { return answer(recorder::recoverable_recordings()); }

Outcome acknowledge_recovery(App &, const std::string &path) {
  recorder::acknowledge_recovery(path);
  return nullptr;
}

Outcome save_dir(App &) { return answer(recorder::save_dir()); }
Outcome save_dir_info(App &) { return answer(recorder::save_dir_info()); }
Outcome set_save_dir(App &, const std::string &path) { return answer(recorder::set_save_dir(path)); }

Outcome clear_save_dir(App &) {
  recorder::clear_save_dir();
  return nullptr;
}

Outcome ensure_dir(App &, const std::string &path) { return answer(recorder::ensure_dir(path)); }
Outcome storage_info(App &) { return answer(recorder::storage_info()); }
Outcome discard_recording(App &, const std::string &path) { return answer(recorder::discard_recording(path)); }
Outcome clear_recording_backups(App &) { return answer(recorder::clear_recording_backups()); }

Outcome discard_exports(App &, const std::vector<std::string> &paths) {
  exports::discard_exports(paths);
  return nullptr;
}

// The close check's question: whether a take is still recording.
bool recording_is_active() { return recorder::recorder().is_active(); }

// Removes the export part kept by the exports module.
void remove_export_part() { exports::remove_part(); }

}  // namespace shell
