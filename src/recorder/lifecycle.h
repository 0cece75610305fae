// A take's life: rec_start, rec_pause, rec_stop, rec_cancel and tap_supported. Each blocks its caller for as long
// as the step takes (rec_start up to the start limit, rec_stop up to the finalise limit), so the command layer runs
// them on its worker pool, except rec_pause and tap_supported, which are quick.
#pragma once

#include "recorder/state.h"

#include <optional>
#include <string>

namespace recorder {

// Starts a solo take, or a call take (microphone plus system audio). Answers the microphone take's path.
cc::Result<std::string> rec_start(const std::optional<std::string> &device, bool call);
void rec_pause(bool on);
// Ends the take and answers its files and start times.
cc::Result<RecDone> rec_stop();
// Ends the take and deletes its files and marker.
void rec_cancel();
bool tap_supported();

// "err.diskWrite", "err.recOverrun", "err.micDisconnected" gain ".empty"; any other key is "err.emptyAudio".
std::string empty_take_error(const std::string &key);

// Free space below this refuses a take.
constexpr uint64_t kLowDiskBytes = 536870912;

}  // namespace recorder
