// The level rider: rides speech slowly towards its typical level, like a hand on a fader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace audio {

// Works on 10 ms blocks: each speech block's gain target is half its distance in dB to the speech median (clamped
// to −6..+9 dB), approached with 0.4 s when falling and 1.4 s when rising; pauses hold the gain. Signals with fewer
// than 8 blocks, or fewer than 8 speech blocks, are left unchanged.
void gain_rider(std::vector<float> &samples, uint32_t rate);

// Samples per 10 ms block (at least 1), shared by the rider and the plosive finder.
size_t block_length(uint32_t rate);

}  // namespace audio
