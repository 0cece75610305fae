// The measurements and the recommendation rules: plain functions of the samples, no engine.
#include "quality/quality.h"

#include "audio/fft.h"
#include "json.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <optional>

namespace quality {

namespace {

constexpr size_t kBlock = 1024;       // spectral block
constexpr size_t kMaxBlocks = 96;     // whatever the take's length
constexpr size_t kEnvelopeFrame = 480;  // 10 ms at 48 kHz
constexpr int kMaxLag = 10;             // envelope frames either way

constexpr float kSilenceDb = -90.0f;  // below this a frame holds nothing but dither at most

float level_db(float rms) { return 20.0f * std::log10(std::max(rms, 1e-12f)); }

// Sum of the spectrum's bins whose frequency lies in [lo, hi] Hz.
double band_sum(const std::vector<double> &spectrum, uint32_t rate, double lo, double hi) {
  double sum = 0;
  for (size_t k = 0; k < spectrum.size(); ++k) {
    const double hz = double(k) * rate / double(kBlock);
    if (hz >= lo && hz <= hi) sum += spectrum[k];
  }
  return sum;
}

// exp(mean ln p) / mean p over the bins from 4 to 10 kHz, powers floored at 1e-20; none without such bins.
std::optional<float> flatness(const std::vector<double> &power, uint32_t rate) {
  double log_sum = 0, sum = 0;
  size_t count = 0;
  for (size_t k = 0; k < power.size(); ++k) {
    const double hz = double(k) * rate / double(kBlock);
    if (hz < 4000.0 || hz > 10000.0) continue;
    const double p = std::max(power[k], 1e-20);
    log_sum += std::log(p);
    sum += p;
    ++count;
  }
  if (count == 0 || sum <= 0) return std::nullopt;
  return float(std::exp(log_sum / double(count)) / (sum / double(count)));
}

// Block energies relative to the loud blocks (their 90th percentile) that decide where flatness is judged. The
// voice: blocks within 20 dB of the loud ones. The pauses count only where they carry real noise: when the take's
// floor (the 10th percentile of its blocks) lies 35 to 65 dB under the voice, the blocks within 6 dB of that floor;
// a floor of digital silence or further down is no more than dither, and one closer is no pause.
constexpr float kActiveDb = 20.0f, kPauseNoiseFromDb = 35.0f, kPauseNoiseToDb = 65.0f, kFloorBandDb = 6.0f;
// Pause blocks needed before their flatness counts.
constexpr size_t kMinPauseBlocks = 3;

float below_db(float energy, float loud) { return 10.0f * std::log10(loud / std::max(energy, 1e-30f)); }

// The spectral measures over at most 96 evenly spread blocks. The spectrum (for the bandwidth) sums the louder
// half of the blocks; the flatness is the flatter of the voice's median and the median of the pauses that carry
// real noise, so a clean voice that speaks less than half the time is judged on its speech, and noise heard in
// its pauses still counts.
void spectral_metrics(const Samples &x, uint32_t rate, SignalMetrics &m) {
  const size_t n = x.size();
  const size_t count = std::clamp<size_t>(n / kBlock, 1, kMaxBlocks);
  std::vector<size_t> starts;
  if (n < 2 * kBlock) {
    starts.push_back(0);
  } else {
    for (size_t k = 0; k < count; ++k) starts.push_back(k * (n - kBlock) / (count - 1));
  }
  Samples energies;
  for (size_t start : starts) {
    const size_t end = std::min(n, start + kBlock);
    double sum = 0;
    for (size_t i = start; i < end; ++i) sum += double(x[i]) * x[i];
    energies.push_back(float(sum / double(end - start)));
  }
  const float median = percentile(energies, 0.5f);
  const float loud = percentile(energies, 0.9f);
  const float floor = percentile(energies, 0.1f);
  const float floor_below = below_db(floor, loud);
  const bool noisy_floor = floor > 1e-10f && floor_below >= kPauseNoiseFromDb && floor_below <= kPauseNoiseToDb;

  audio::fft::RealFft transform(kBlock);
  std::vector<float> frame(kBlock);
  std::vector<std::complex<float>> bins(transform.bins());
  std::vector<double> spectrum(transform.bins(), 0.0), power(transform.bins());
  Samples voice_flatness, pause_flatness;
  for (size_t b = 0; b < starts.size(); ++b) {
    if (!(energies[b] > 1e-10f)) continue;
    const float below = below_db(energies[b], loud);
    const bool louder_half = energies[b] >= median;
    const bool voice = below <= kActiveDb;
    const bool pause_noise = noisy_floor && std::abs(below - floor_below) <= kFloorBandDb;
    if (!louder_half && !voice && !pause_noise) continue;
    for (size_t i = 0; i < kBlock; ++i) {
      const size_t at = starts[b] + i;
      const double window = 0.5 - 0.5 * std::cos(2.0 * M_PI * double(i) / double(kBlock - 1));
      frame[i] = at < n ? float(x[at] * window) : 0.0f;
    }
    transform.forward(frame.data(), bins.data());
    for (size_t k = 0; k < bins.size(); ++k) {
      power[k] = double(bins[k].real()) * bins[k].real() + double(bins[k].imag()) * bins[k].imag();
      if (louder_half) spectrum[k] += power[k];
    }
    if (auto f = flatness(power, rate)) {
      if (voice) voice_flatness.push_back(*f);
      if (pause_noise) pause_flatness.push_back(*f);
    }
  }
  m.spectral_flatness = percentile(voice_flatness, 0.5f);
  if (pause_flatness.size() >= kMinPauseBlocks)
    m.spectral_flatness = std::max(m.spectral_flatness, percentile(pause_flatness, 0.5f));
  m.high_band_ratio = float(band_sum(spectrum, rate, 8000, 14000) /
                            std::max(band_sum(spectrum, rate, 300, 3400), 1e-20));
}

}  // namespace

Samples frame_rms(const Samples &samples, size_t frame) {
  Samples out;
  if (frame == 0) return out;
  for (size_t start = 0; start + frame <= samples.size(); start += frame) {
    double sum = 0;
    for (size_t i = start; i < start + frame; ++i) sum += double(samples[i]) * samples[i];
    out.push_back(float(std::sqrt(sum / double(frame))));
  }
  return out;
}

float percentile(Samples values, float q) {
  if (values.empty()) return 0.0f;
  std::sort(values.begin(), values.end());
  const float position = std::clamp(q, 0.0f, 1.0f) * float(values.size() - 1);
  const size_t index = std::min(size_t(std::round(position)), values.size() - 1);
  return values[index];
}

SignalMetrics signal_metrics(const Samples &x, uint32_t rate) {
  SignalMetrics m;
  m.sample_rate = rate;
  if (x.empty() || rate == 0) return m;

  size_t clipped = 0;
  for (float v : x) clipped += std::abs(v) >= 0.995f;
  m.clipping_ratio = float(clipped) / float(x.size());

  Samples levels = frame_rms(x, std::max<size_t>(size_t(rate * 0.02), 1));
  for (float &v : levels) v = level_db(v);
  const float p95 = percentile(levels, 0.95f);
  m.snr_db = p95 - percentile(levels, 0.1f);
  m.silent = p95 < kSilenceDb;
  Samples active;
  for (float v : levels)
    if (v >= p95 - 30.0f) active.push_back(v);
  m.frame_dynamic_db = percentile(active, 0.9f) - percentile(active, 0.1f);

  spectral_metrics(x, rate, m);
  return m;
}

float envelope_similarity(const Samples &a, const Samples &b) {
  const Samples ea = frame_rms(a, kEnvelopeFrame), eb = frame_rms(b, kEnvelopeFrame);
  const long na = long(ea.size()), nb = long(eb.size());
  double best = -1.0;
  for (int d = -kMaxLag; d <= kMaxLag; ++d) {
    // Pairs ea[i] with eb[i + d].
    const long from = std::max(0L, -long(d)), to = std::min(na, nb - d);
    const long m = to - from;
    if (m <= 0) continue;
    double score = 0;
    if (m >= 3) {
      double mean_a = 0, mean_b = 0;
      for (long i = from; i < to; ++i) {
        mean_a += ea[i];
        mean_b += eb[i + d];
      }
      mean_a /= double(m);
      mean_b /= double(m);
      double cross = 0, va = 0, vb = 0;
      for (long i = from; i < to; ++i) {
        const double da = ea[i] - mean_a, db = eb[i + d] - mean_b;
        cross += da * db;
        va += da * da;
        vb += db * db;
      }
      score = cross / std::max(std::sqrt(va * vb), 1e-12);
    }
    best = std::max(best, score);
  }
  return float(std::clamp(best, 0.0, 1.0));
}

QualityAnalysis recommend(const SignalMetrics &m, float similarity) {
  QualityAnalysis out;
  int level = 0;
  auto& reasons = out.reasons;
  // Digital silence has no noise to remove and no voice to restore: its zero spread between loud and quiet frames
  // would otherwise read as the heaviest noise.
  if (m.silent) {
    reasons.push_back("preserve");
    out.quality = "clean";
    out.confidence = 0.9f;
    out.envelope_similarity = similarity;
    out.metrics = m;
    return out;
  }
  if (m.snr_db < 36.0f || m.spectral_flatness > 0.35f) {
    reasons.push_back("noise");
    level = 50;
  }
  if (m.snr_db < 25.0f) level = 100;
  if (m.clipping_ratio >= 0.005f) {
    reasons.push_back("clipping");
    level = 100;
  } else if (m.clipping_ratio >= 0.001f) {
    reasons.push_back("clipping");
    level = std::max(level, 50);
  }
  if (m.sample_rate <= 16000) {
    reasons.push_back("bandwidth");
    level = 100;
  } else if (m.sample_rate <= 24000 || m.high_band_ratio < 2.5e-4f) {
    reasons.push_back("bandwidth");
    level = std::max(level, 50);
  }
  if (similarity < 0.9f) {
    reasons.push_back("restoration");
    level = std::max(level, 50);
  }
  if (m.frame_dynamic_db > 32.0f) reasons.push_back("levels");
  if (reasons.empty()) reasons.push_back("preserve");

  const auto has = [&reasons](const char *word) {
    return std::find(reasons.begin(), reasons.end(), word) != reasons.end();
  };
  out.quality = level == 0 ? "clean" : (has("clipping") || has("noise")) ? "rough" : "balanced";
  out.confidence = std::clamp(std::abs(m.snr_db - 36.0f) * 0.02f + 0.62f, 0.62f, 0.9f);
  out.recommended_strength = uint8_t(level);
  out.envelope_similarity = similarity;
  out.metrics = m;
  return out;
}

Excerpt choose_excerpt(size_t n, uint32_t rate) {
  const auto e8 = size_t(double(rate) * 8), e12 = size_t(double(rate) * 12);
  Excerpt out;
  if (n > e12) out.start = std::min(n - e8, size_t(double(n) * 0.15));
  out.end = std::min(n, out.start + e8);
  return out;
}

cc::json to_json(const QualityAnalysis &a) {
  cc::json out;
  out["recommendedStrength"] = a.recommended_strength;
  out["quality"] = a.quality;
  out["confidence"] = cc::json_f32(a.confidence);
  out["reasons"] = a.reasons;
  out["envelopeSimilarity"] = cc::json_f32(a.envelope_similarity);
  out["clippingRatio"] = cc::json_f32(a.metrics.clipping_ratio);
  out["highBandRatio"] = cc::json_f32(a.metrics.high_band_ratio);
  out["spectralFlatness"] = cc::json_f32(a.metrics.spectral_flatness);
  out["frameDynamicDb"] = cc::json_f32(a.metrics.frame_dynamic_db);
  out["sampleRate"] = a.metrics.sample_rate;
  out["snrDb"] = cc::json_f32(a.metrics.snr_db);
  return out;
}

}  // namespace quality
