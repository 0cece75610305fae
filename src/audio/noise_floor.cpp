/*
 * Estimates a signal's background level as a low percentile of its 50 ms frame levels, so speech
 * and loud stretches do not raise it.
 */
#include "audio/noise_floor.h"

#include <algorithm>
#include <cmath>

namespace audio {

std::optional<float> noise_floor_db(const std::vector<float> &x, uint32_t rate) {
  const size_t frame = std::max<size_t>(rate / 20, 1);
  std::vector<float> levels;
  for (size_t start = 0; start + frame <= x.size(); start += frame) {
    double sum = 0.0;
    for (size_t i = start; i < start + frame; ++i) sum += double(x[i]) * x[i];
    const double mean_square = sum / double(frame);
    if (mean_square <= 1e-12) continue;
    levels.push_back(float(10.0 * std::log10(mean_square)));
  }
  if (levels.size() < 10) return std::nullopt;
  std::sort(levels.begin(), levels.end());
  // After sorting, index size / 10 is read: with 25 frame levels this is levels[2], the third
  // quietest.
  return levels[levels.size() / 10];
}

}  // namespace audio
