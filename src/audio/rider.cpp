#include "audio/rider.h"

#include "side_by_side.h"

#include <algorithm>
#include <cmath>

namespace audio {

size_t block_length(uint32_t rate) { return std::max<size_t>(size_t(double(rate) * 0.01), 1); }

namespace {

// Runs work(from, to) over blocks [0, count): a long take's blocks in stretches side by side (each block's own
// result does not depend on the others), a short one here. False when a stretch failed.
template <typename Work>
bool in_stretches(size_t count, const Work &work) {
  constexpr size_t kFewest = 6000;  // a minute of 10 ms blocks: less is not worth a thread
  const size_t parts = std::min<size_t>(cc::side_by_side_width(), count / kFewest);
  if (parts <= 1) {
    work(size_t(0), count);
    return true;
  }
  return bool(cc::run_side_by_side(parts, [&](size_t j) { work(count * j / parts, count * (j + 1) / parts); }));
}

}  // namespace

void gain_rider(std::vector<float> &x, uint32_t rate) {
  const size_t block = block_length(rate);
  const size_t blocks = x.size() / block;
  if (blocks < 8) return;

  std::vector<float> rms(blocks);
  auto measure = [&](size_t from, size_t to) {
    for (size_t k = from; k < to; ++k) {
      double sum = 0.0;
      for (size_t i = k * block; i < (k + 1) * block; ++i) sum += double(x[i]) * x[i];
      rms[k] = float(std::sqrt(sum / double(block)));
    }
  };
  if (!in_stretches(blocks, measure)) measure(0, blocks);  // each block's level is simply taken again
  // Only one rank of each list is read: found without sorting the whole list (the same value a sort gives).
  std::vector<float> sorted(rms);
  const auto at95 = sorted.begin() + long(std::floor(0.95 * double(blocks)));
  std::nth_element(sorted.begin(), at95, sorted.end());
  const float ref = std::max(*at95, 1e-9f);

  std::vector<float> speech;
  for (float v : rms)
    if (v >= 0.02f * ref) speech.push_back(v);
  if (speech.size() < 8) return;
  const auto middle = speech.begin() + long(speech.size() / 2);
  std::nth_element(speech.begin(), middle, speech.end());
  const float median = std::max(*middle, 1e-9f);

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

  // Plain arithmetic on memory already there: a stretch cannot fail half-way.
  (void)in_stretches(blocks, [&](size_t first, size_t last) {
    for (size_t j = first; j < last; ++j) {
      const float from = gains[j];
      const float to = gains[std::min(j + 1, blocks - 1)];
      for (size_t s = 0; s < block; ++s) x[j * block + s] *= from + (to - from) * float(s) / float(block);
    }
  });
  for (size_t i = blocks * block; i < x.size(); ++i) x[i] *= gains[blocks - 1];
}

}  // namespace audio
