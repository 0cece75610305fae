// The bodies of the 63 commands, one plain function each, all in the shell's namespace and grouped below by the
// module that serves them, with the shell's hooks into those modules (setup, close check, exit). The registry
// (registry.cpp) reads the arguments and calls these. Each is defined in src/shell/<area>_commands.cpp (shell,
// app_update, recorder, transcribe, corvohub, mcp; the audio commands in audio, analysis, pipeline and engine),
// which calls the module by its qualified name and turns its result into an Outcome. App is the injected
// application handle.
#pragma once

#include "cancel.h"
#include "shell/app.h"
#include "shell/outcome.h"
#include "transcribe/transcribe.h"

#include <optional>
#include <string>
#include <vector>

namespace shell {

using Opt = std::optional<std::string>;

// The shell's own commands.
Outcome set_busy(App &app, bool on);
Outcome take_pending_open(App &app);
Outcome quit_app(App &app);
Outcome version_gate(App &app);

// Self-update (app_update).
Outcome check_for_updates(App &app);
Outcome updates_supported(App &app);
Outcome is_appstore(App &app);
// The user-requested check the menu item starts, as check_for_updates does.
void check_updates_now(App &app);
// Whether this install updates itself (what updates_supported answers); where not, the menu's check is disabled.
bool self_updating(App &app);
// At exit: removes what an update of this process was unpacking.
void abandon_update();
// Started once by the setup hook: the update thread.
void start_update_thread(App &app);

// Recording (recorder).
// Points the module's hooks at the application: its events, its data folder, the microphone permission; and
// removes the ".part" files of exports that a killed run left. Each front end calls it once, before its loop runs.
void connect_recorder(App &app);
Outcome rec_start(App &app, Opt device, bool call);
Outcome rec_stop(App &app);
Outcome rec_cancel(App &app);
Outcome rec_pause(App &app, bool on);
Outcome tap_supported(App &app);
Outcome mic_monitor_start(App &app, Opt device);
Outcome mic_monitor_stop(App &app);
Outcome rec_devices(App &app);
Outcome mic_gain_get(App &app, Opt device);
Outcome mic_gain_set(App &app, Opt device, double value);
Outcome open_mic_settings(App &app, Opt pane);
Outcome recoverable_recordings(App &app);
Outcome acknowledge_recovery(App &app, const std::string &path);
Outcome save_dir(App &app);
Outcome save_dir_info(App &app);
Outcome set_save_dir(App &app, const std::string &path);
Outcome clear_save_dir(App &app);
Outcome ensure_dir(App &app, const std::string &path);
Outcome storage_info(App &app);
Outcome discard_recording(App &app, const std::string &path);
Outcome clear_recording_backups(App &app);
Outcome discard_exports(App &app, const std::vector<std::string> &paths);
// The close check's question: is a take registered (starting, recording, paused or finalising)?
bool recording_is_active();
// The exit hook: removes a partly written export.
void remove_export_part();

// Audio, served by the audio, listen, quality, pipeline and enhancement modules together.
Outcome listen_audio(App &app, const std::string &path);
Outcome waveform_data(App &app, const std::string &path, double buckets);
Outcome analyze_quality(App &app, const std::string &path, bool listen);
Outcome analyze_call(App &app, const cc::json &req);
Outcome call_rough_mix(App &app, const cc::json &req);
Outcome export_raw(App &app, const cc::json &req, Channel channel, const cc::CancelToken &job);
Outcome enhance_audio(App &app, const cc::json &req, Channel channel, const cc::CancelToken &job);
Outcome enhance_call(App &app, const cc::json &req, Channel channel, const cc::CancelToken &job);
Outcome cancel_job(App &app);
Outcome engine_ready(App &app);
Outcome prewarm_engine(App &app);

// Speech (transcribe).
Outcome stt_status(App &app, const std::string &lang);
Outcome stt_download(App &app, const std::string &lang, const cc::CancelToken &job);
Outcome stt_cancel(App &app);
Outcome transcribe_export(App &app, const transcribe::ExportRequest &args, const cc::CancelToken &job);
Outcome clear_transcription_models(App &app);

// The online client (corvohub).
Outcome ch_login(App &app, const cc::CancelToken &job);
Outcome ch_cancel_login(App &app);
Outcome ch_logout(App &app);
Outcome ch_account(App &app, bool refresh);
Outcome ch_refresh_if_due(App &app);
Outcome ch_select_workspace(App &app, const std::string &id);
Outcome ch_list_shows(App &app);
Outcome ch_write_text(App &app, const std::string &transcript, Opt show_id, Opt working_title);
Outcome ch_publish_episode(App &app, const cc::json &req, const cc::CancelToken &job);
Outcome ch_cancel_publish(App &app);

// The assistant server (mcp).
Outcome mcp_status(App &app);
Outcome mcp_set_enabled(App &app, bool on);
Outcome mcp_set_chat_approval(App &app, bool on);
Outcome mcp_new_token(App &app);
Outcome mcp_install(App &app);
Outcome mcp_check_audio(App &app, const std::string &path);
Outcome mcp_reply(App &app, double id, bool ok, const cc::json &result);
// The page asks before it carries out an assistant's call: true while the server still waits for it.
Outcome mcp_claim(App &app, double id);
// Started once by the setup hook; starts the assistant server when its saved setting is on.
void start_assistant_server(App &app);
// At exit: the connection file goes when this process serves.
void withdraw_assistant_server(App &app);

}  // namespace shell
