// The audio check of the assistant tool check_audio: numbers an assistant can read instead of listening.
#pragma once

#include "json.h"
#include "result.h"

#include <cstdint>
#include <string>
#include <vector>

namespace mcp {

// AudioCheck: durationSeconds, integratedLufs, truePeakDbtp, samplePeakDbfs, clippedShare, noiseFloorDbfs,
// activeShare, silences ([start, end] pairs, at most 40). Never fails; what cannot be measured is null.
cc::json measure(const std::vector<float> &samples, std::uint32_t rate);

// Decodes the file and measures it; the decoder's error keys pass through.
cc::Result<cc::json> check_audio(const std::string &path);

}  // namespace mcp
