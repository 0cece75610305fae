// The peak limiter: a 5 ms look-ahead gain computer with instant attack and a 60 ms release, then one global scale
// if the curve between samples still rises over the ceiling.
#pragma once

#include <cstdint>
#include <vector>

namespace audio {

// Changes the signal in place so that no sample, and no point of the Catmull-Rom curve through the samples
// (checked at quarter steps), exceeds the ceiling (a linear amplitude).
// A long signal is limited in stretches side by side, with the same result as in one pass.
void limit_peaks(std::vector<float> &samples, uint32_t rate, float ceiling);
// The same in `parts` stretches (1: one pass).
void limit_peaks(std::vector<float> &samples, uint32_t rate, float ceiling, unsigned parts);

}  // namespace audio
