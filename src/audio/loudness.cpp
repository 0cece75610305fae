#include "audio/loudness.h"

#include "audio/limiter.h"
#include "side_by_side.h"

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

namespace {

using Meter = std::unique_ptr<ebur128_state, MeterFree>;

// The meter's gating blocks are 400 ms long, the first ending 400 ms after its first sample and one more every
// 100 ms after that. A part that starts 300 ms before its boundary (on a 100 ms step) therefore opens with exactly
// the three blocks that straddle the boundary, which the part before it never completes: together the parts
// hold the blocks of one meter over the whole signal, none twice, none lost. Only the filter differs: it starts
// from rest at each part's first sample, a few milliseconds inside one block.
constexpr size_t kPreRollHops = 3;

// Below this a signal is measured in one piece, as it always was.
constexpr double kPartedFromSeconds = 120.0;

// Feeds samples [begin, end) to a fresh meter; none when the meter fails or meets a non-finite sample (the
// caller then measures in one piece, so such a signal reads as it always did).
Meter meter_part(const float *begin, const float *end, uint32_t rate) {
  for (const float *p = begin; p != end; ++p)
    if (!std::isfinite(*p)) return nullptr;
  Meter meter(ebur128_init(1, rate, EBUR128_MODE_I));
  if (!meter) return nullptr;
  if (begin != end && ebur128_add_frames_float(meter.get(), begin, size_t(end - begin)) != EBUR128_SUCCESS)
    return nullptr;
  return meter;
}

std::optional<double> gated(double lufs) {
  if (!std::isfinite(lufs) || lufs <= -70.0) return std::nullopt;
  return lufs;
}

std::optional<double> loudness_whole(const std::vector<float> &samples, uint32_t rate) {
  Meter meter(ebur128_init(1, rate, EBUR128_MODE_I));
  if (!meter) return std::nullopt;
  if (!samples.empty() && ebur128_add_frames_float(meter.get(), samples.data(), samples.size()) != EBUR128_SUCCESS)
    return std::nullopt;
  double lufs = 0.0;
  if (ebur128_loudness_global(meter.get(), &lufs) != EBUR128_SUCCESS) return std::nullopt;
  return gated(lufs);
}

// Scales every sample by `gain`: a long signal in stretches side by side (each sample's product is the same).
void scale(std::vector<float> &samples, float gain) {
  constexpr size_t kStretch = size_t(1) << 22;
  const size_t parts = std::clamp<size_t>(samples.size() / kStretch, 1, cc::side_by_side_width());
  const size_t n = samples.size();
  auto stretch = [&](size_t j) {
    for (size_t i = n / parts * j, end = j + 1 == parts ? n : n / parts * (j + 1); i < end; ++i) samples[i] *= gain;
  };
  (void)cc::run_side_by_side(parts, stretch);  // plain arithmetic on memory already there: cannot fail half-way
}

}  // namespace

std::optional<double> loudness_in_parts(const std::vector<float> &samples, uint32_t rate, unsigned parts) {
  if (rate == 0) return std::nullopt;
  // The 100 ms step must be a whole number of samples for the parts to line up with the one meter's blocks.
  const size_t hop = rate / 10;
  const size_t hops = samples.size() / std::max<size_t>(hop, 1);
  // Each part keeps at least 40 steps (4 s) of its own.
  parts = unsigned(std::min<size_t>(parts, hops / 40));
  if (parts <= 1 || rate % 10 != 0) return loudness_whole(samples, rate);

  std::vector<size_t> starts(parts + 1);
  for (unsigned j = 0; j < parts; ++j) starts[j] = hops * j / parts * hop;
  starts[parts] = samples.size();
  std::vector<Meter> meters(parts);
  const cc::Status measured = cc::run_side_by_side(parts, [&](size_t j) {
    const size_t begin = j == 0 ? 0 : starts[j] - kPreRollHops * hop;
    meters[j] = meter_part(samples.data() + begin, samples.data() + starts[j + 1], rate);
  });
  if (!measured) return loudness_whole(samples, rate);  // a part failed: one meter over the whole instead

  std::vector<ebur128_state *> states;
  for (const auto &m : meters) {
    if (!m) return loudness_whole(samples, rate);
    states.push_back(m.get());
  }
  double lufs = 0.0;
  if (ebur128_loudness_global_multiple(states.data(), states.size(), &lufs) != EBUR128_SUCCESS) return std::nullopt;
  return gated(lufs);
}

std::optional<double> loudness(const std::vector<float> &samples, uint32_t rate) {
  unsigned parts = 1;
  if (rate != 0 && double(samples.size()) >= kPartedFromSeconds * rate)
    parts = cc::side_by_side_width();
  return loudness_in_parts(samples, rate, parts);
}

void loudnorm(std::vector<float> &samples, uint32_t rate, double target_lufs) {
  if (auto measured = loudness(samples, rate)) {
    const double exponent = (target_lufs - *measured) / 20.0;
    const float gain = std::pow(10.0f, float(exponent));
    scale(samples, gain);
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
    scale(samples, gain);
    limit_peaks(samples, rate, kLoudnormCeiling);
  }
  return loudness(samples, rate);
}

bool short_of_target(std::optional<double> lufs, double target_lufs) { return lufs && *lufs < target_lufs - 3.0; }

namespace {

// Loudness of every 400 ms block, one every 100 ms, as the meter gates them (−inf for silence); empty when the
// meter fails.
std::vector<double> block_loudness(const std::vector<float> &samples, uint32_t rate) {
  std::vector<double> out;
  Meter meter(ebur128_init(1, rate, EBUR128_MODE_M));
  if (!meter || rate == 0) return out;
  const size_t hop = std::max<size_t>(rate / 10, 1);
  out.reserve(samples.size() / hop);
  for (size_t at = 0; at < samples.size(); at += hop) {
    const size_t count = std::min(hop, samples.size() - at);
    if (ebur128_add_frames_float(meter.get(), samples.data() + at, count) != EBUR128_SUCCESS) return {};
    if (at + count < 4 * hop) continue;
    double lufs = 0;
    if (ebur128_loudness_momentary(meter.get(), &lufs) == EBUR128_SUCCESS) out.push_back(lufs);
  }
  return out;
}

double at_fraction(const std::vector<double> &sorted, double q) {
  return sorted[size_t(std::lround(q * double(sorted.size() - 1)))];
}

// A block counts as buried speech when it lies this far under the measured loudness and its 20 ms frames vary by
// this much (syllables and the gaps between them; a steady noise floor varies by a few dB at most). The episode's
// level was set by something else when such blocks outnumber twice the blocks near that loudness by a second
// (speech at its level keeps most of its blocks within a few LU of it).
constexpr double kQuieterLu = 6.0;
constexpr double kSpeechSpreadDb = 10.0;
constexpr size_t kOutlastBlocks = 10;

}  // namespace

bool speech_far_under(const std::vector<float> &samples, uint32_t rate) {
  const auto blocks = block_loudness(samples, rate);
  // The measurement's own gates: −70 LUFS, then 10 LU under the mean power of the blocks that passed.
  double power = 0;
  size_t measured = 0;
  for (double l : blocks)
    if (std::isfinite(l) && l > -70.0) {
      power += std::pow(10.0, l / 10.0);
      ++measured;
    }
  if (measured == 0) return false;
  const double gate = 10.0 * std::log10(power / double(measured)) - 10.0;
  double gated_power = 0;
  size_t gated = 0;
  for (double l : blocks)
    if (std::isfinite(l) && l > -70.0 && l >= gate) {
      gated_power += std::pow(10.0, l / 10.0);
      ++gated;
    }
  if (gated == 0) return false;
  const double integrated = 10.0 * std::log10(gated_power / double(gated));

  // Levels of the signal's 20 ms frames (−inf for digital silence); a block spans 20 of them from frame 5 j.
  const size_t frame = std::max<size_t>(rate / 50, 1);
  std::vector<double> frame_db(samples.size() / frame);
  for (size_t f = 0; f < frame_db.size(); ++f) {
    double sum = 0;
    for (size_t i = f * frame; i < (f + 1) * frame; ++i) sum += double(samples[i]) * samples[i];
    frame_db[f] = sum > 0 ? 10.0 * std::log10(sum / double(frame)) : -HUGE_VAL;
  }
  size_t loud = 0, buried = 0;
  std::vector<double> spread(20);
  for (size_t j = 0; j < blocks.size(); ++j) {
    const double l = blocks[j];
    if (!std::isfinite(l)) continue;
    if (l >= integrated - kQuieterLu) {
      ++loud;
      continue;
    }
    if (5 * j + 20 > frame_db.size()) break;
    std::copy_n(frame_db.begin() + ptrdiff_t(5 * j), 20, spread.begin());
    std::sort(spread.begin(), spread.end());
    if (at_fraction(spread, 0.9) - at_fraction(spread, 0.1) >= kSpeechSpreadDb) ++buried;
  }
  return buried > 2 * loud + kOutlastBlocks;
}

}  // namespace audio
