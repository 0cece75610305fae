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

// Below this a signal is measured in one piece.
constexpr double kPartedFromSeconds = 120.0;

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

// The K-weighting of the loudness measurement: a high shelf (+4 dB above about 1.7 kHz, the head's effect)
// followed by a high-pass at about 38 Hz, each a biquad designed for the rate by the bilinear transform.
struct KWeighting {
  double b[3];     // the shelf's; the high-pass's are 1, −2, 1
  double a[2][2];  // a0 is 1
  double s[2][2] = {{0, 0}, {0, 0}};

  explicit KWeighting(uint32_t rate) {
    const double pi = 3.14159265358979323846;
    {
      const double f0 = 1681.974450955533, gain_db = 3.999843853973347, q = 0.7071752369554196;
      const double k = std::tan(pi * f0 / rate);
      const double vh = std::pow(10.0, gain_db / 20.0);
      const double vb = std::pow(vh, 0.4996667741545416);
      const double a0 = 1.0 + k / q + k * k;
      b[0] = (vh + vb * k / q + k * k) / a0;
      b[1] = 2.0 * (k * k - vh) / a0;
      b[2] = (vh - vb * k / q + k * k) / a0;
      a[0][0] = 2.0 * (k * k - 1.0) / a0;
      a[0][1] = (1.0 - k / q + k * k) / a0;
    }
    {
      const double f0 = 38.13547087602444, q = 0.5003270373238773;
      const double k = std::tan(pi * f0 / rate);
      const double a0 = 1.0 + k / q + k * k;
      a[1][0] = 2.0 * (k * k - 1.0) / a0;
      a[1][1] = (1.0 - k / q + k * k) / a0;
    }
  }

  // The sums of the squared weighted samples of [x, x + n) through this filter and of [w, w + n) through
  // `other`: two independent recursions interleaved, so that neither waits on its previous sample alone. Each sum
  // is computed exactly as on its own.
  void energies(const float *x, KWeighting &other, const float *w, size_t n, double &ex, double &ew) {
    double s0[2] = {s[0][0], other.s[0][0]}, s1[2] = {s[0][1], other.s[0][1]};
    double t0[2] = {s[1][0], other.s[1][0]}, t1[2] = {s[1][1], other.s[1][1]}, sum[2] = {0, 0};
    for (size_t i = 0; i < n; ++i) {
      const double in[2] = {x[i], w[i]};
      for (int k = 0; k < 2; ++k) {
        const double y0 = b[0] * in[k] + s0[k];
        s0[k] = b[1] * in[k] - a[0][0] * y0 + s1[k];
        s1[k] = b[2] * in[k] - a[0][1] * y0;
        const double y1 = y0 + t0[k];
        t0[k] = -2.0 * y0 - a[1][0] * y1 + t1[k];
        t1[k] = y0 - a[1][1] * y1;
        sum[k] += y1 * y1;
      }
    }
    s[0][0] = s0[0], s[0][1] = s1[0], s[1][0] = t0[0], s[1][1] = t1[0];
    other.s[0][0] = s0[1], other.s[0][1] = s1[1], other.s[1][0] = t0[1], other.s[1][1] = t1[1];
    settle();
    other.settle();
    ex = sum[0];
    ew = sum[1];
  }

  // The sum of the squared weighted samples of [x, x + n).
  double energy(const float *x, size_t n) {
    double s00 = s[0][0], s01 = s[0][1], s10 = s[1][0], s11 = s[1][1], sum = 0;
    for (size_t i = 0; i < n; ++i) {
      const double in = x[i];
      const double y0 = b[0] * in + s00;
      s00 = b[1] * in - a[0][0] * y0 + s01;
      s01 = b[2] * in - a[0][1] * y0;
      const double y1 = y0 + s10;
      s10 = -2.0 * y0 - a[1][0] * y1 + s11;
      s11 = y0 - a[1][1] * y1;
      sum += y1 * y1;
    }
    s[0][0] = s00, s[0][1] = s01, s[1][0] = s10, s[1][1] = s11;
    settle();
    return sum;
  }

  // A state decayed this far weighs nothing against the gates; left alone it would sink into subnormal numbers
  // over a long digital silence, which the processor handles many times slower.
  void settle() {
    for (auto &stage : s)
      for (double &v : stage)
        if (std::fabs(v) < 1e-30) v = 0;
  }
};

// The gating blocks are 400 ms long, one every 100 ms, the first ending 400 ms after the first sample: each is
// four consecutive 100 ms steps, so the weighted energy of every step, once, gives every block.
// Parts warm their filter up over the steps just before their own.
constexpr size_t kWarmUpHops = 3;

// The weighted energy of every whole 100 ms step of `samples` (`rate` a multiple of 10, at least four steps) into
// `energy`, one per step, in up to `parts` parts side by side, each as two halves interleaved (parts of at least
// 40 steps). False when a part failed or a sample is not finite: the energies do not hold, the meter measures.
bool step_energies(const std::vector<float> &samples, uint32_t rate, unsigned parts, std::vector<double> &energy) {
  const size_t hop = rate / 10;
  const size_t hops = energy.size();
  parts = unsigned(std::clamp<size_t>(std::min<size_t>(parts, hops / 40), 1, hops));
  const float *x = samples.data();
  auto warmed = [&](size_t first) {
    KWeighting filter(rate);
    const size_t warm = std::min(first, kWarmUpHops);
    (void)filter.energy(x + (first - warm) * hop, warm * hop);
    return filter;
  };
  const cc::Status measured = cc::run_side_by_side(parts, [&](size_t j) {
    const size_t first = hops * j / parts, last = hops * (j + 1) / parts, mid = parts > 1 ? (first + last) / 2 : last;
    KWeighting one = warmed(first), two = warmed(mid);
    size_t h = first, k = mid;
    for (; h < mid && k < last; ++h, ++k) one.energies(x + h * hop, two, x + k * hop, hop, energy[h], energy[k]);
    for (; h < mid; ++h) energy[h] = one.energy(x + h * hop, hop);
    for (; k < last; ++k) energy[k] = two.energy(x + k * hop, hop);
  });
  // A non-finite sample leaves the energies after it in its half non-finite (and only such a sample does: a float
  // squared stays far inside the range of double).
  bool finite = true;
  for (double e : energy) finite = finite && std::isfinite(e);
  return measured && finite;
}

// How many parts a signal is measured in: one below two minutes, else one per usable processor.
unsigned measuring_parts(size_t length, uint32_t rate) {
  return rate != 0 && double(length) >= kPartedFromSeconds * rate ? cc::side_by_side_width() : 1;
}

}  // namespace

std::optional<double> metered_loudness(const std::vector<float> &samples, uint32_t rate) {
  return loudness_whole(samples, rate);
}

std::optional<double> loudness_in_parts(const std::vector<float> &samples, uint32_t rate, unsigned parts) {
  // The 100 ms step must be a whole number of samples; a non-finite sample reads as the meter reads it.
  if (rate == 0 || rate % 10 != 0) return loudness_whole(samples, rate);
  const size_t hop = rate / 10;
  const size_t hops = samples.size() / hop;
  if (hops < 4) return std::nullopt;  // not one whole block
  std::vector<double> energy(hops);
  if (!step_energies(samples, rate, parts, energy)) return loudness_whole(samples, rate);

  // The gates: blocks above −70 LUFS, then those no more than 10 LU under the mean power of those.
  const double block = 4.0 * double(hop);
  const double absolute = std::pow(10.0, (-70.0 + 0.691) / 10.0) * block;
  double sum = 0;
  size_t count = 0;
  for (size_t h = 3; h < hops; ++h) {
    const double e = energy[h - 3] + energy[h - 2] + energy[h - 1] + energy[h];
    if (e > absolute) sum += e, ++count;
  }
  if (count == 0) return std::nullopt;
  const double relative = sum / double(count) * 0.1;
  double gated_sum = 0;
  size_t gated_count = 0;
  for (size_t h = 3; h < hops; ++h) {
    const double e = energy[h - 3] + energy[h - 2] + energy[h - 1] + energy[h];
    if (e > absolute && e >= relative) gated_sum += e, ++gated_count;
  }
  if (gated_count == 0) return std::nullopt;
  return gated(10.0 * std::log10(gated_sum / double(gated_count) / block) - 0.691);
}

std::optional<double> loudness(const std::vector<float> &samples, uint32_t rate) {
  return loudness_in_parts(samples, rate, measuring_parts(samples.size(), rate));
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

std::vector<double> metered_block_loudness(const std::vector<float> &samples, uint32_t rate) {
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

std::vector<double> block_loudness(const std::vector<float> &samples, uint32_t rate) {
  // The weighting drops a filter tail under 1e-30 that the meter follows further, so a block after speech may read
  // as silent here and as far under every gate there. Only where each block spans exactly its twenty 20 ms frames
  // (the rate a multiple of 50) are such a block's frames then all silent too, and the judgement reads it alike.
  if (rate == 0 || rate % 50 != 0) return metered_block_loudness(samples, rate);
  const size_t hop = rate / 10;
  const size_t hops = samples.size() / hop;
  if (hops < 4) return {};  // not one whole block
  std::vector<double> energy(hops);
  if (!step_energies(samples, rate, measuring_parts(samples.size(), rate), energy))
    return metered_block_loudness(samples, rate);
  const double block = 4.0 * double(hop);
  auto level = [&](double e) { return e > 0 ? 10.0 * std::log10(e / block) - 0.691 : -HUGE_VAL; };
  const size_t tail = samples.size() % hop;
  std::vector<double> out(hops - 3 + (tail ? 1 : 0));
  for (size_t h = 3; h < hops; ++h) out[h - 3] = level(energy[h - 3] + energy[h - 2] + energy[h - 1] + energy[h]);
  if (tail) {  // the last block ends on the last sample, between two steps
    const size_t from = samples.size() - 4 * hop, warm = std::min(from, kWarmUpHops * hop);
    KWeighting filter(rate);
    (void)filter.energy(samples.data() + from - warm, warm);
    const double e = filter.energy(samples.data() + from, 4 * hop);
    if (!std::isfinite(e)) return metered_block_loudness(samples, rate);
    out.back() = level(e);
  }
  return out;
}

namespace {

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

  // Levels of the signal's 20 ms frames (−inf for digital silence); a block spans 20 of them from frame 5 j. Only
  // the blocks under the loudness need them, so each is measured when one of those first does.
  const size_t frame = std::max<size_t>(rate / 50, 1);
  std::vector<double> frame_db(samples.size() / frame);
  std::vector<char> frame_known(frame_db.size(), 0);
  auto frame_level = [&](size_t f) {
    if (!frame_known[f]) {
      double sum = 0;
      for (size_t i = f * frame; i < (f + 1) * frame; ++i) sum += double(samples[i]) * samples[i];
      frame_db[f] = sum > 0 ? 10.0 * std::log10(sum / double(frame)) : -HUGE_VAL;
      frame_known[f] = 1;
    }
    return frame_db[f];
  };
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
    for (size_t k = 0; k < spread.size(); ++k) spread[k] = frame_level(5 * j + k);
    std::sort(spread.begin(), spread.end());
    if (at_fraction(spread, 0.9) - at_fraction(spread, 0.1) >= kSpeechSpreadDb) ++buried;
  }
  return buried > 2 * loud + kOutlastBlocks;
}

}  // namespace audio
