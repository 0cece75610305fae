#include "audio/loudness.h"

#include "audio/limiter.h"

#include <ebur128.h>

#include <algorithm>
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

std::optional<double> settle_loudness(std::vector<float> &samples, uint32_t rate, double target_lufs) {
  double previous = -INFINITY;
  double slope = 1.0;       // LU gained per dB of gain: below 1 where the limiter takes part of it back
  double last_gain_db = 0;  // the gain of the previous round
  for (int round = 0; round < 4; ++round) {
    const auto lufs = loudness(samples, rate);
    if (!lufs || *lufs >= target_lufs - 0.1 || *lufs <= previous + 0.05) return lufs;
    // From the second round on, the gain is aimed with what the previous one achieved, so peaky speech
    // arrives in one or two rounds instead of creeping up by a shrinking part of the shortfall.
    if (round > 0 && last_gain_db > 0) slope = std::clamp((*lufs - previous) / last_gain_db, 0.25, 1.0);
    previous = *lufs;
    last_gain_db = (target_lufs - *lufs) / slope;
    const float gain = std::pow(10.0f, float(last_gain_db / 20.0));
    for (float &v : samples) v *= gain;
    limit_peaks(samples, rate, kLoudnormCeiling);
  }
  return loudness(samples, rate);
}

bool short_of_target(std::optional<double> lufs, double target_lufs) { return lufs && *lufs < target_lufs - 3.0; }

}  // namespace audio
