#include "audio/rider.h"

#include <algorithm>
#include <cmath>

namespace audio {

size_t block_length(uint32_t rate) { return std::max<size_t>(size_t(double(rate) * 0.01), 1); }

void gain_rider(std::vector<float> &x, uint32_t rate) {
  const size_t block = block_length(rate);
  const size_t blocks = x.size() / block;
  if (blocks < 8) return;

  std::vector<float> rms(blocks);
  for (size_t k = 0; k < blocks; ++k) {
    double sum = 0.0;
    for (size_t i = k * block; i < (k + 1) * block; ++i) sum += double(x[i]) * x[i];
    rms[k] = float(std::sqrt(sum / double(block)));
  }
  std::vector<float> sorted(rms);
  std::sort(sorted.begin(), sorted.end());
  const float ref = std::max(sorted[size_t(std::floor(0.95 * double(blocks)))], 1e-9f);

  std::vector<float> speech;
  for (float v : rms)
    if (v >= 0.02f * ref) speech.push_back(v);
  if (speech.size() < 8) return;
  std::sort(speech.begin(), speech.end());
  const float median = std::max(speech[speech.size() / 2], 1e-9f);

  const double per_second = double(rate) / double(block);  // blocks per second
  const float down = float(std::exp(-1.0 / (per_second * 0.4)));
  const float up = float(std::exp(-1.0 / (per_second * 1.4)));
  std::vector<float> gains(blocks);
  float g = 1.0f;
  for (size_t k = 0; k < blocks; ++k) {
    float target = g;  // a pause holds the gain, so room noise is never pumped up
    if (rms[k] >= 0.063f * ref) target = std::clamp(std::sqrt(median / rms[k]), 0.5f, 2.82f);
    const float coefficient = target < g ? down : up;
    g = g + (1.0f - coefficient) * (target - g);
    gains[k] = g;
  }

  for (size_t j = 0; j < blocks; ++j) {
    const float from = gains[j];
    const float to = gains[std::min(j + 1, blocks - 1)];
    for (size_t s = 0; s < block; ++s) x[j * block + s] *= from + (to - from) * float(s) / float(block);
  }
  for (size_t i = blocks * block; i < x.size(); ++i) x[i] *= gains[blocks - 1];
}

}  // namespace audio
