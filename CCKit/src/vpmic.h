// The echo-cancelled microphone as the boundary's microphone functions answer it.
#pragma once

#include "cckit.h"
#include "json.h"

#include <cstdint>

namespace cck::vpmic {

// {"path","device"?} in; {"ok":true} or {"error":"err.noMic"|"err.vpFailed","detail"?}. meter runs on an audio
// thread.
cc::json start(const cc::json &request, CCMicMeter meter);
void pause(bool paused);
// {"ok":true,"durationSecs","startEpochMs",…}.
cc::json stop();
double start_ms();
// Microphone authorisation as the boundary numbers it (3: authorised).
int32_t mic_auth();

}  // namespace cck::vpmic
