// Placeholder bodies for the commands whose modules have not landed. Each answers err.notAvailable; a module that
// lands defines its bodies in its own sources and deletes its block here.
#include "shell/commands.h"

using shell::App;
using shell::Outcome;
using shell::kNotAvailable;

namespace app_update {
Outcome check_for_updates(App &) { return Outcome::fail(kNotAvailable); }
Outcome updates_supported(App &) { return Outcome::fail(kNotAvailable); }
Outcome is_appstore(App &) { return Outcome::fail(kNotAvailable); }
void check_now(App &) {}
void start(App &) {}
}  // namespace app_update

namespace recorder {
Outcome rec_start(App &, Opt, bool) { return Outcome::fail(kNotAvailable); }
Outcome rec_stop(App &) { return Outcome::fail(kNotAvailable); }
Outcome rec_cancel(App &) { return Outcome::fail(kNotAvailable); }
Outcome rec_pause(App &, bool) { return Outcome::fail(kNotAvailable); }
Outcome tap_supported(App &) { return Outcome::fail(kNotAvailable); }
Outcome mic_monitor_start(App &, Opt) { return Outcome::fail(kNotAvailable); }
Outcome mic_monitor_stop(App &) { return Outcome::fail(kNotAvailable); }
Outcome rec_devices(App &) { return Outcome::fail(kNotAvailable); }
Outcome mic_gain_get(App &, Opt) { return Outcome::fail(kNotAvailable); }
Outcome mic_gain_set(App &, Opt, double) { return Outcome::fail(kNotAvailable); }
Outcome open_mic_settings(App &, Opt) { return Outcome::fail(kNotAvailable); }
Outcome recoverable_recordings(App &) { return Outcome::fail(kNotAvailable); }
Outcome acknowledge_recovery(App &, const std::string &) { return Outcome::fail(kNotAvailable); }
Outcome save_dir(App &) { return Outcome::fail(kNotAvailable); }
Outcome save_dir_info(App &) { return Outcome::fail(kNotAvailable); }
Outcome set_save_dir(App &, const std::string &) { return Outcome::fail(kNotAvailable); }
Outcome clear_save_dir(App &) { return Outcome::fail(kNotAvailable); }
Outcome ensure_dir(App &, const std::string &) { return Outcome::fail(kNotAvailable); }
Outcome storage_info(App &) { return Outcome::fail(kNotAvailable); }
Outcome discard_recording(App &, const std::string &) { return Outcome::fail(kNotAvailable); }
Outcome clear_recording_backups(App &) { return Outcome::fail(kNotAvailable); }
Outcome discard_exports(App &, const std::vector<std::string> &) { return Outcome::fail(kNotAvailable); }
bool is_active() { return false; }
void remove_part() {}
}  // namespace recorder

namespace audio {
Outcome listen_audio(App &, const std::string &) { return Outcome::fail(kNotAvailable); }
Outcome waveform_data(App &, const std::string &, double) { return Outcome::fail(kNotAvailable); }
Outcome analyze_quality(App &, const std::string &, bool) { return Outcome::fail(kNotAvailable); }
Outcome analyze_call(App &, const json &) { return Outcome::fail(kNotAvailable); }
Outcome call_rough_mix(App &, const json &) { return Outcome::fail(kNotAvailable); }
Outcome export_raw(App &, const json &, shell::Channel) { return Outcome::fail(kNotAvailable); }
Outcome enhance_audio(App &, const json &, shell::Channel) { return Outcome::fail(kNotAvailable); }
Outcome enhance_call(App &, const json &, shell::Channel) { return Outcome::fail(kNotAvailable); }
Outcome cancel_job(App &) { return Outcome::fail(kNotAvailable); }
Outcome engine_ready(App &) { return Outcome::fail(kNotAvailable); }
Outcome prewarm_engine(App &) { return Outcome::fail(kNotAvailable); }
}  // namespace audio

namespace transcribe {
Outcome stt_status(App &, const std::string &) { return Outcome::fail(kNotAvailable); }
Outcome stt_download(App &, const std::string &) { return Outcome::fail(kNotAvailable); }
Outcome stt_cancel(App &) { return Outcome::fail(kNotAvailable); }
Outcome transcribe_export(App &, const ExportArgs &) { return Outcome::fail(kNotAvailable); }
Outcome clear_transcription_models(App &) { return Outcome::fail(kNotAvailable); }
}  // namespace transcribe

namespace corvohub {
Outcome ch_login(App &) { return Outcome::fail(kNotAvailable); }
Outcome ch_cancel_login(App &) { return Outcome::fail(kNotAvailable); }
Outcome ch_logout(App &) { return Outcome::fail(kNotAvailable); }
Outcome ch_account(App &, bool) { return Outcome::fail(kNotAvailable); }
Outcome ch_refresh_if_due(App &) { return Outcome::fail(kNotAvailable); }
Outcome ch_select_workspace(App &, const std::string &) { return Outcome::fail(kNotAvailable); }
Outcome ch_list_shows(App &) { return Outcome::fail(kNotAvailable); }
Outcome ch_write_text(App &, const std::string &, Opt, Opt) { return Outcome::fail(kNotAvailable); }
Outcome ch_publish_episode(App &, const shell::json &) { return Outcome::fail(kNotAvailable); }
Outcome ch_cancel_publish(App &) { return Outcome::fail(kNotAvailable); }
}  // namespace corvohub

namespace mcp {
Outcome mcp_status(App &) { return Outcome::fail(kNotAvailable); }
Outcome mcp_set_enabled(App &, bool) { return Outcome::fail(kNotAvailable); }
Outcome mcp_set_chat_approval(App &, bool) { return Outcome::fail(kNotAvailable); }
Outcome mcp_new_token(App &) { return Outcome::fail(kNotAvailable); }
Outcome mcp_install(App &) { return Outcome::fail(kNotAvailable); }
Outcome mcp_check_audio(App &, const std::string &) { return Outcome::fail(kNotAvailable); }
Outcome mcp_reply(App &, double, bool, const shell::json &) { return Outcome::fail(kNotAvailable); }
void start(App &) {}
}  // namespace mcp
