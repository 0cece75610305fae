// The input level monitor: the chosen input's peak and RMS level as "mic-level" about every 66 ms while no take
// records. Nothing is written to disk; it stops by itself after the monitor's longest run.
//
// Process-wide state: MONITOR_STOP, the stop flag of the monitor that runs now.
#pragma once

#include "recorder/state.h"

#include <optional>
#include <string>

namespace recorder {

// Payload of "mic-level".
struct MicLevel {
  float peak_db = -100;
  float rms_db = -100;
  bool live = true;
};
cc::json to_json(const MicLevel &level);
// dBFS of a linear level, floored at -100.
float level_db(float linear);

// Starts the monitor on the device (none: the default input); waits for it to run. Errors: "err.recActive",
// the permission keys, "err.noMic", "err.micBusy".
cc::Status mic_monitor_start(const std::optional<std::string> &device);
// Stops the running monitor (its last event follows); pauses 60 ms when one was running.
void stop_monitor();

}  // namespace recorder
