// The call analysis: both voices of a recorded call lined up, the 8 seconds where both talk most, each voice
// judged on its own, and one generation of listening excerpts mixing the two voices stop by stop (plus an "auto"
// mix when the voices are best served by different stops).
#pragma once

#include "json.h"
#include "result.h"
#include "tracks/tracks.h"

#include <cstdint>
#include <vector>

namespace quality {

// One flag per 500 ms block (the last holds the rest): 1 when the block's RMS is above a tenth of the loudest
// block's (and that one above 1e-6). An empty track has none.
std::vector<uint8_t> activity_flags(const std::vector<float> &samples, uint32_t rate);

// Where the excerpt starts, in seconds: the 16-block window where both people are most active (the quieter voice
// counts twice), the nearest to 15 % into the call among equals, then the earliest; 0 for calls of 8 s or less.
float both_talking(const std::vector<float> &mic, uint32_t mic_rate, const std::vector<float> &remote,
                   uint32_t remote_rate);

// The CallAnalysis record {you, guest, listen}. Holds QUALITY_ANALYSIS_LOCK throughout. Errors: the decoder's
// keys, the judge's keys, the excerpt writer's keys.
cc::Result<cc::json> run_call_analysis(const tracks::CallFiles &req);

}  // namespace quality
