// The recording commands: each reads nothing more than the registry handed it, calls the recording module and
// answers its value or error key. Also the module's hooks into the application, the close check's question and
// the exports the page may discard.
#include "shell/commands.h"

#include "exports/exports.h"
#include "recorder/recorder.h"
#include "shell/folders.h"
#include "shell/mic_access.h"

using shell::App;
using shell::Outcome;

namespace recorder {

using shell::answer;

void connect(App &app) {
  Hooks &h = hooks();
  h.emit = [&app](const std::string &event, const cc::json &payload) { app.emit(event, payload); };
  h.data_dir = []() -> std::optional<std::filesystem::path> {
    auto folder = shell::folders::data_dir();
    if (!folder) return std::nullopt;
    return std::filesystem::path(*folder);
  };
  h.ensure_mic = [] { return mic_access::ensure(); };
  h.mic_status = [] { return mic_access::platform::status(); };
  h.may_open_without_asking = [](int status) { return mic_access::may_open_without_asking(status); };
}

Outcome rec_start(App &, Opt device, bool call) { return answer(rec_start(device, call)); }

Outcome rec_stop(App &) {
  return answer(rec_stop(), [](const RecDone &done) { return to_json(done); });
}

Outcome rec_cancel(App &) {
  rec_cancel();
  return nullptr;
}

Outcome rec_pause(App &, bool on) {
  rec_pause(on);
  return nullptr;
}

Outcome tap_supported(App &) { return tap_supported(); }

Outcome mic_monitor_start(App &, Opt device) { return answer(mic_monitor_start(device)); }

Outcome mic_monitor_stop(App &) {
  stop_monitor();
  return nullptr;
}

Outcome rec_devices(App &) { return rec_devices(); }

Outcome mic_gain_get(App &, Opt device) {
  auto gain = mic_gain_get(device);
  if (!gain) return nullptr;
  return cc::json_f32(*gain);
}

Outcome mic_gain_set(App &, Opt device, double value) { return answer(mic_gain_set(device, value), cc::json_f32); }

Outcome open_mic_settings(App &, Opt pane) {
  open_mic_settings(pane);
  return nullptr;
}

Outcome recoverable_recordings(App &) { return answer(recoverable_recordings()); }

Outcome acknowledge_recovery(App &, const std::string &path) {
  acknowledge_recovery(path);
  return nullptr;
}

Outcome save_dir(App &) { return answer(save_dir()); }
Outcome save_dir_info(App &) { return answer(save_dir_info()); }
Outcome set_save_dir(App &, const std::string &path) { return answer(set_save_dir(path)); }

Outcome clear_save_dir(App &) {
  clear_save_dir();
  return nullptr;
}

Outcome ensure_dir(App &, const std::string &path) { return answer(ensure_dir(path)); }
Outcome storage_info(App &) { return answer(storage_info()); }
Outcome discard_recording(App &, const std::string &path) { return answer(discard_recording(path)); }
Outcome clear_recording_backups(App &) { return answer(clear_recording_backups()); }

Outcome discard_exports(App &, const std::vector<std::string> &paths) {
  exports::discard_exports(paths);
  return nullptr;
}

bool is_active() { return recorder().is_active(); }

void remove_part() { exports::remove_part(); }

}  // namespace recorder
