// Integrated loudness (EBU R128) and normalisation to a loudness target.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace audio {

// LUFS of one channel, or none: the meter failed, the result is not finite, or it is −70 LUFS or lower
// (digital silence, a near-silent signal, anything shorter than one 400 ms block).
std::optional<double> loudness(const std::vector<float> &samples, uint32_t rate);

// The peak limiter's ceiling after normalisation: about −1.5 dBFS.
constexpr float kLoudnormCeiling = 0.8414f;

// Gains the signal to the target (callers pass −16.0) when its loudness can be measured, then always limits it to
// kLoudnormCeiling, so the result may land a little under the target.
void loudnorm(std::vector<float> &samples, uint32_t rate, double target_lufs);

}  // namespace audio
