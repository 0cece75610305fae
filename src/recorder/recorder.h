// The recording module as the command registry sees it. Each command body reads its arguments, calls one function
// below and answers its value (as JSON) or its error key:
//
//   rec_start {device, call}        rec_start(device, call) → take path        worker pool (waits up to 12 s)
//   rec_pause {on}                  rec_pause(on) → null                       event loop
//   rec_stop                        rec_stop() → to_json(RecDone)              worker pool (waits up to 10 s)
//   rec_cancel                      rec_cancel() → null                        worker pool
//   tap_supported                   tap_supported() → bool                     event loop
//   rec_devices                     rec_devices() → [MicInfo]                  worker pool
//   mic_gain_get {device}           mic_gain_get(device) → number or null      worker pool
//   mic_gain_set {device, value}    mic_gain_set(device, value) → number       worker pool
//   open_mic_settings {pane}        open_mic_settings(pane) → null or error    event loop
//   mic_monitor_start {device}      mic_monitor_start(device) → null           worker pool (waits up to 8 s)
//   mic_monitor_stop                stop_monitor() → null                      event loop
//   recoverable_recordings          recoverable_recordings() → [Recovered…]    event loop
//   acknowledge_recovery {path}     acknowledge_recovery(path) → null          event loop
//   save_dir, save_dir_info, set_save_dir {path}, clear_save_dir, ensure_dir {path}, storage_info,
//   clear_recording_backups, discard_recording {path}                          event loop
//
// The close check asks recorder().is_active(). Events leave through hooks().emit; the application data folder
// and the microphone permission come in through the other hooks.
#pragma once

#include "recorder/devices.h"
#include "recorder/lifecycle.h"
#include "recorder/monitor.h"
#include "recorder/state.h"
#include "recorder/storage.h"
#include "recorder/takes.h"
