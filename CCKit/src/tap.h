// The system-audio recorder (the default output's monitor) as the boundary's tap functions answer it.
#pragma once

#include "cckit.h"
#include "json.h"

namespace cck::tap {

bool supported();
// {"path"} in; {"ok":true,"startEpochMs"}, {"error":"err.tapDenied"|"err.tapUnsupported"} or
// {"error":"err.tapFailed","detail"?}. meter runs on an audio thread.
cc::json start(const cc::json &request, CCTapMeter meter);
void pause(bool paused);
// {"ok":true,"durationSecs","startEpochMs",…}.
cc::json stop();
double start_ms();

}  // namespace cck::tap
