// Input devices, input gain and the system's sound settings. Devices are the sound server's sources without the
// monitors of its outputs; a device's name is the source's description, its gain the source volume (1.0 = 100 %).
#pragma once

#include "recio/pulse.h"
#include "recorder/state.h"

#include <memory>
#include <optional>
#include <string>

namespace recorder {

// The input device: the named source (matched by its user-facing name, monitors skipped), else the default
// source unless that is a monitor; none when there is no such device or the server does not answer.
std::optional<recio::SourceInfo> find_input(recio::PulseConnection &conn, const std::optional<std::string> &name);
// A connection for the recorder's own queries and streams; none when the sound server cannot be reached.
std::unique_ptr<recio::PulseConnection> connect_sound_server();

// Array of MicInfo {name, default, sampleRate, gain}; empty unless microphone access is authorised or when the
// sound server cannot be reached.
cc::json rec_devices();
// The device's input volume 0..1 (none: the default input); none when unknown.
std::optional<float> mic_gain_get(const std::optional<std::string> &device);
// Sets the volume (clamped to 0..1) on every channel and answers the volume read back. Errors: the permission
// keys, "err.noMic", "err.gainUnsupported".
cc::Result<float> mic_gain_set(const std::optional<std::string> &device, double value);
// Opens the sound settings (pavucontrol, else the desktop's) without a shell: the recording streams for "audio",
// the input devices otherwise. "err.noSoundSettings" when neither program could be started.
cc::Status open_mic_settings(const std::optional<std::string> &pane);

}  // namespace recorder
