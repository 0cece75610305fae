// The bodies of the 62 commands, one plain function each, in the namespace of the module that serves it (the audio
// commands, served by several modules, in the shell's). The registry (registry.cpp) reads the arguments and calls
// these; each is defined in src/shell/<area>_commands.cpp. App is the injected application handle.
#pragma once

#include "shell/app.h"
#include "shell/outcome.h"
#include "transcribe/transcribe.h"

#include <optional>
#include <string>
#include <vector>

namespace shell {
Outcome set_busy(App &app, bool on);
Outcome take_pending_open(App &app);
Outcome quit_app(App &app);
Outcome version_gate(App &app);
}  // namespace shell

namespace app_update {
using shell::Outcome;
Outcome check_for_updates(shell::App &app);
Outcome updates_supported(shell::App &app);
Outcome is_appstore(shell::App &app);
// The user-requested check the menu item starts, as check_for_updates does.
void check_now(shell::App &app);
// Started once by the setup hook: the update thread.
void start(shell::App &app);
}  // namespace app_update

namespace recorder {
using shell::Outcome;
using Opt = std::optional<std::string>;
// Points the module's hooks at the application: its events, its data folder, the microphone permission. Each
// front end calls it once, before its loop runs.
void connect(shell::App &app);
Outcome rec_start(shell::App &app, Opt device, bool call);
Outcome rec_stop(shell::App &app);
Outcome rec_cancel(shell::App &app);
Outcome rec_pause(shell::App &app, bool on);
Outcome tap_supported(shell::App &app);
Outcome mic_monitor_start(shell::App &app, Opt device);
Outcome mic_monitor_stop(shell::App &app);
Outcome rec_devices(shell::App &app);
Outcome mic_gain_get(shell::App &app, Opt device);
Outcome mic_gain_set(shell::App &app, Opt device, double value);
Outcome open_mic_settings(shell::App &app, Opt pane);
Outcome recoverable_recordings(shell::App &app);
Outcome acknowledge_recovery(shell::App &app, const std::string &path);
Outcome save_dir(shell::App &app);
Outcome save_dir_info(shell::App &app);
Outcome set_save_dir(shell::App &app, const std::string &path);
Outcome clear_save_dir(shell::App &app);
Outcome ensure_dir(shell::App &app, const std::string &path);
Outcome storage_info(shell::App &app);
Outcome discard_recording(shell::App &app, const std::string &path);
Outcome clear_recording_backups(shell::App &app);
Outcome discard_exports(shell::App &app, const std::vector<std::string> &paths);
// The close check's question: is a take registered (starting, recording, paused or finalising)?
bool is_active();
// The exit hook: removes a partly written export.
void remove_part();
}  // namespace recorder

// The audio commands, served by the audio, listen, quality, pipeline and enhancement modules together.
namespace shell {
Outcome listen_audio(shell::App &app, const std::string &path);
Outcome waveform_data(shell::App &app, const std::string &path, double buckets);
Outcome analyze_quality(shell::App &app, const std::string &path, bool listen);
Outcome analyze_call(shell::App &app, const cc::json &req);
Outcome call_rough_mix(shell::App &app, const cc::json &req);
Outcome export_raw(shell::App &app, const cc::json &req, shell::Channel channel);
Outcome enhance_audio(shell::App &app, const cc::json &req, shell::Channel channel);
Outcome enhance_call(shell::App &app, const cc::json &req, shell::Channel channel);
Outcome cancel_job(shell::App &app);
Outcome engine_ready(shell::App &app);
Outcome prewarm_engine(shell::App &app);
}  // namespace shell

namespace transcribe {
using shell::Outcome;
using ExportArgs = ExportRequest;
Outcome stt_status(shell::App &app, const std::string &lang);
Outcome stt_download(shell::App &app, const std::string &lang);
Outcome stt_cancel(shell::App &app);
Outcome transcribe_export(shell::App &app, const ExportArgs &args);
Outcome clear_transcription_models(shell::App &app);
}  // namespace transcribe

namespace corvohub {
using shell::Outcome;
using Opt = std::optional<std::string>;
Outcome ch_login(shell::App &app);
Outcome ch_cancel_login(shell::App &app);
Outcome ch_logout(shell::App &app);
Outcome ch_account(shell::App &app, bool refresh);
Outcome ch_refresh_if_due(shell::App &app);
Outcome ch_select_workspace(shell::App &app, const std::string &id);
Outcome ch_list_shows(shell::App &app);
Outcome ch_write_text(shell::App &app, const std::string &transcript, Opt show_id, Opt working_title);
Outcome ch_publish_episode(shell::App &app, const cc::json &req);
Outcome ch_cancel_publish(shell::App &app);
}  // namespace corvohub

namespace mcp {
using shell::Outcome;
Outcome mcp_status(shell::App &app);
Outcome mcp_set_enabled(shell::App &app, bool on);
Outcome mcp_set_chat_approval(shell::App &app, bool on);
Outcome mcp_new_token(shell::App &app);
Outcome mcp_install(shell::App &app);
Outcome mcp_check_audio(shell::App &app, const std::string &path);
Outcome mcp_reply(shell::App &app, double id, bool ok, const cc::json &result);
// Started once by the setup hook; starts the assistant server when its saved setting is on.
void start(shell::App &app);
// At exit: the connection file goes when this process serves.
void at_exit(shell::App &app);
}  // namespace mcp
