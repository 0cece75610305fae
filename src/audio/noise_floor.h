// The background level of a signal.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace audio {

// The 10th percentile of the levels (dBFS of the mean square) of its whole 50 ms frames, digitally silent frames
// skipped; none with fewer than 10 frames left.
std::optional<float> noise_floor_db(const std::vector<float> &samples, uint32_t rate);

}  // namespace audio
