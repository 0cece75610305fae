// Take files and recovery: names of a take's files, the recovery marker beside a take, repair of a header that
// its writer never finished, the list of takes offered for recovery, and the start-times thread of a call.
#pragma once

#include "recorder/state.h"

#include <filesystem>
#include <optional>
#include <string>

namespace recorder {

// The folder "recordings" inside the application data folder; none when the data folder cannot be named.
std::optional<std::filesystem::path> recordings_dir();

std::string mic_take_name(uint64_t start_number);     // "rec_N.wav"
std::string remote_take_name(uint64_t start_number);  // "rec_N_remote.wav"
// The take's path followed by ".recovery".
std::string recovery_marker(const std::string &take_path);
// {"micStartMs":…,"remoteStartMs":…} with shortest round-trip numbers, integral values with ".0"; a take that
// lost audio adds "lostAudio": [{"atSecs":…,"secs":…}, …], the microphone take's stretches filled with silence,
// and "remoteLostAudio" likewise for the far-side take.
std::string starts_marker(double mic_start_ms, double remote_start_ms, const std::vector<LostStretch> &lost = {},
                          const std::vector<LostStretch> &remote_lost = {});
// The same with the take's lost stretches so far.
std::string starts_marker(double mic_start_ms, double remote_start_ms, const TakeFlags &flags);
// Every trailing ".wav" removed, then "_remote.wav".
std::string far_side_name(const std::string &take_path);

// Replaces the whole file; failures are ignored by every caller, so only success is told.
bool write_marker(const std::string &take_path, const std::string &text);
// Deletes a regular file (never a folder or what a link points to); a failure is ignored.
void remove_file(const std::string &path);

// Whether the take group of a microphone take, far-side take or rough mix has a recovery marker.
bool take_is_kept(const std::string &path);

// Bytes available to the user on the volume that holds the folder; 0 when the system cannot tell.
uint64_t free_bytes(const std::string &folder);

// Fills in the RIFF and data sizes of an interrupted take and marks it "interrupted\n" when it had no marker.
// Answers whether the file was changed, or "err.openFailed", "err.badAudio", "err.saveFailed".
cc::Result<bool> repair_interrupted_wav(const std::string &path);

// Repairs interrupted takes and lists the microphone takes that carry a marker, newest first. The take being
// recorded right now is left alone. Answers an array of RecoveredRecording, or "err.noHome".
cc::Result<cc::json> recoverable_recordings();
// Deletes both markers of the take group; only for paths inside the recordings folder.
void acknowledge_recovery(const std::string &path);

// True when `path` lies inside `folder` (component by component) and no component is "..".
bool path_inside(const std::filesystem::path &path, const std::filesystem::path &folder);

// The start-times thread of a call: writes the marker as soon as both start times are known.
void keep_call_starts(std::string mic_path, bool native_mic, std::shared_ptr<TakeFlags> flags);

}  // namespace recorder
