// The unit of exchange between the audio functions.
#pragma once

#include <cstdint>
#include <vector>

namespace audio {

// Mono 32-bit float samples, nominally −1..1 and never clamped on the way, with their rate in Hz.
struct Signal {
  std::vector<float> samples;
  uint32_t rate = 0;
  uint64_t repaired = 0;  // samples the decoder set to 0: not finite, or far beyond full scale
};

}  // namespace audio
