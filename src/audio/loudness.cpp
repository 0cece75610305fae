#include "audio/loudness.h"

#include "audio/limiter.h"

#include <ebur128.h>

#include <cmath>
#include <memory>

namespace audio {
namespace {

struct MeterFree {
  void operator()(ebur128_state *state) const { ebur128_destroy(&state); }
};

}  // namespace

std::optional<double> loudness(const std::vector<float> &samples, uint32_t rate) {
  if (rate == 0) return std::nullopt;
  std::unique_ptr<ebur128_state, MeterFree> meter(ebur128_init(1, rate, EBUR128_MODE_I));
  if (!meter) return std::nullopt;
  if (!samples.empty() && ebur128_add_frames_float(meter.get(), samples.data(), samples.size()) != EBUR128_SUCCESS)
    return std::nullopt;
  double lufs = 0.0;
  if (ebur128_loudness_global(meter.get(), &lufs) != EBUR128_SUCCESS) return std::nullopt;
  if (!std::isfinite(lufs) || lufs <= -70.0) return std::nullopt;
  return lufs;
}

void loudnorm(std::vector<float> &samples, uint32_t rate, double target_lufs) {
  if (auto measured = loudness(samples, rate)) {
    const double exponent = (target_lufs - *measured) / 20.0;
    const float gain = std::pow(10.0f, float(exponent));
    for (float &x : samples) x *= gain;
  }
  limit_peaks(samples, rate, kLoudnormCeiling);
}

void settle_loudness(std::vector<float> &samples, uint32_t rate, double target_lufs) {
  double previous = -INFINITY;
  for (int round = 0; round < 4; ++round) {
    const auto lufs = loudness(samples, rate);
    if (!lufs || *lufs >= target_lufs - 0.1 || *lufs <= previous + 0.05) return;
    previous = *lufs;
    const float gain = std::pow(10.0f, float((target_lufs - *lufs) / 20.0));
    for (float &v : samples) v *= gain;
    limit_peaks(samples, rate, kLoudnormCeiling);
  }
}

}  // namespace audio
