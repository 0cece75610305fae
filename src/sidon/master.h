// The mastering chain every treated voice ends in: 70 Hz high-pass, de-plosive, level rider, −16 LUFS with peak
// limiting settled at the target (so every treated file and preview of a save agrees), and 15 ms fades at both ends.
// Always 48 kHz, in place.
#pragma once

#include "sidon/progress.h"

#include <cstddef>
#include <optional>
#include <vector>

namespace sidon {

// Reports "mastering" 93 before the chain and 96 after the de-plosive (mapped for the call tracks). Never fails;
// answers the loudness the voice was settled at (none when it cannot be measured).
std::optional<double> master(std::vector<float> &samples, const Progress &progress);

// Linear fades over min(length, 720) samples at each end: sample i from either end is scaled by i / k.
void fade_ends(std::vector<float> &samples);

}  // namespace sidon
