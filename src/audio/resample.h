// Moving a mono signal between sample rates with a band-limited windowed-sinc interpolator.
#pragma once

#include <cstdint>
#include <vector>

namespace audio {

// Never fails. Empty in → empty out; a rate of 0 or equal rates → a copy. Otherwise the input is fed in chunks of
// 1024 samples (the last padded with zeros) and the output is not trimmed: its content is late by 128 input
// samples (128 × to/from output samples; the first samples fade in from silence) and it ends with the resampled
// padding, so its length is about ceil(len / 1024) × 1024 × to/from. Callers that need an exact length cut it.
std::vector<float> resample(const std::vector<float> &samples, uint32_t from_rate, uint32_t to_rate);

// The linear interpolation the resampler falls back to: aligned and exactly max(round(ratio × len), 1) long.
std::vector<float> resample_linear(const std::vector<float> &samples, double ratio);

}  // namespace audio
