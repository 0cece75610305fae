/*
 * Brings a 48 kHz mix up toward -16 LUFS by gain followed by peak limiting, in at most four
 * rounds. A mix already that loud is left unchanged.
 */
#include "audio/limiter.h"
#include "audio/loudness.h"
#include "pipeline/shared.h"

#include <cmath>

namespace pipeline {

void settle_loudness(std::vector<float> &samples) {
  constexpr double kTarget = -16.0;
  double previous = -INFINITY;
  for (int round = 0; round < 4; ++round) {
    const auto lufs = audio::loudness(samples, 48000);
    // Also stops when a round gained under 0.05 LU, because limiting ate the previous gain.
    if (!lufs || *lufs >= kTarget - 0.1 || *lufs <= previous + 0.05) return;
    previous = *lufs;
    const float gain = std::pow(10.0f, float((kTarget - *lufs) / 20.0));
    for (float &v : samples) v *= gain;
    audio::limit_peaks(samples, 48000, audio::kLoudnormCeiling);
  }
}

}  // namespace pipeline
