/*
 * Turns decoded mono samples into the numbers the check_audio tool returns. `measure` combines the
 * shared loudness and noise-floor helpers, a libebur128 meter for the peak, a scan for sample peak
 * and clipping, and 50 ms power windows that decide what counts as sound and where long silences
 * lie. `check_audio` decodes the file first and passes a decoder failure through unchanged.
 */
#include "mcp/check.h"

#include "audio/decode.h"
#include "audio/loudness.h"
#include "audio/noise_floor.h"

#include <ebur128.h>

#include <algorithm>
#include <cmath>
#include <memory>

namespace mcp {
namespace {

// Samples whose magnitude reaches this count as clipped.
constexpr float kClip = 0.999f;
// Matches the rate / 20 window below and converts window indices to seconds.
constexpr double kWindowSecs = 0.05;
constexpr double kShortestSilence = 1.5;
constexpr std::size_t kMostSilences = 40;

// E.g. round_to(-23.456, 10) gives -23.5.
double round_to(double value, double steps_per_unit) { return std::round(value * steps_per_unit) / steps_per_unit; }

cc::json decibels_or_null(double peak) {
  // The negated test also sends NaN to null; a tiny or zero peak would otherwise give a huge
  // negative or infinite level.
  if (!(peak > 1e-9)) return nullptr;
  return round_to(20.0 * std::log10(peak), 10);
}

struct MeterFree {
  // ebur128_destroy takes the address of the pointer, hence the local copy.
  void operator()(ebur128_state *state) const { ebur128_destroy(&state); }
};

// The larger of the meter's true peak and sample peak; none when the meter cannot measure.
std::optional<double> meter_peak(const std::vector<float> &samples, std::uint32_t rate) {
  if (rate == 0) return std::nullopt;
  std::unique_ptr<ebur128_state, MeterFree> meter(
      ebur128_init(1, rate, EBUR128_MODE_SAMPLE_PEAK | EBUR128_MODE_TRUE_PEAK));
  if (!meter) return std::nullopt;
  // Empty input skips adding frames and reads the meter's peaks as they stand.
  if (!samples.empty() &&
      ebur128_add_frames_float(meter.get(), samples.data(), samples.size()) != EBUR128_SUCCESS)
    return std::nullopt;
  double true_peak = 0, sample_peak = 0;
  if (ebur128_true_peak(meter.get(), 0, &true_peak) != EBUR128_SUCCESS ||
      ebur128_sample_peak(meter.get(), 0, &sample_peak) != EBUR128_SUCCESS)
    return std::nullopt;
  return std::max(true_peak, sample_peak);
}

}  // namespace

cc::json measure(const std::vector<float> &samples, std::uint32_t rate) {
  const std::size_t n = samples.size();
  auto lufs = audio::loudness(samples, rate);
  auto true_peak = meter_peak(samples, rate);

  float peak = 0.0f;
  std::size_t clipped = 0;
  for (float x : samples) {
    float a = std::fabs(x);
    if (a > peak) peak = a;
    if (a >= kClip) ++clipped;
  }
  const double duration = static_cast<double>(n) / std::max<std::uint32_t>(rate, 1);
  auto noise = audio::noise_floor_db(samples, rate);

  // 2 400 samples at 48 kHz; at least one, so the loop advances even at rates below 20.
  const std::size_t window = std::max<std::size_t>(rate / 20, 1);
  std::vector<float> levels;
  levels.reserve(n / window + 1);
  for (std::size_t at = 0; at < n; at += window) {
    const std::size_t end = std::min(n, at + window);
    float sum = 0.0f;
    for (std::size_t i = at; i < end; ++i) sum += samples[i] * samples[i];
    const float mean = sum / static_cast<float>(end - at);
    // A silent window becomes −120 dB instead of minus infinity.
    levels.push_back(mean > 1e-12f ? 10.0f * std::log10(mean) : -120.0f);
  }
  // E.g. a noise floor of −62 dB makes windows above −52 dB active.
  const float threshold = noise ? *noise + 10.0f : -50.0f;
  std::size_t active = 0;
  for (float level : levels)
    if (level > threshold) ++active;

  // A quiet run ends at the next active window, or at the one past the end, which counts as active.
  cc::json silences = cc::json::array();
  constexpr std::size_t kNone = SIZE_MAX;
  std::size_t quiet_from = kNone;
  std::size_t recorded = 0;
  // The pass at i == levels.size() closes a quiet run that reaches the end.
  for (std::size_t i = 0; i <= levels.size(); ++i) {
    const bool is_active = i == levels.size() || levels[i] > threshold;
    if (!is_active) {
      if (quiet_from == kNone) quiet_from = i;
      continue;
    }
    if (quiet_from == kNone) continue;
    const double start = static_cast<double>(quiet_from) * kWindowSecs;
    const double end = static_cast<double>(i) * kWindowSecs;
    // Runs shorter than 1.5 s (30 windows) are skipped; after 40 listed silences later runs still
    // reset quiet_from but are not listed.
    if (end - start >= kShortestSilence && recorded < kMostSilences) {
      // The end is clamped to the duration because the last window may be shorter than 50 ms.
      silences.push_back(cc::json::array({round_to(start, 10), round_to(std::min(end, duration), 10)}));
      ++recorded;
    }
    quiet_from = kNone;
  }

  cc::json out;
  out["durationSeconds"] = round_to(duration, 10);
  out["integratedLufs"] = lufs ? cc::json(round_to(*lufs, 10)) : cc::json(nullptr);
  out["truePeakDbtp"] = true_peak ? decibels_or_null(*true_peak) : cc::json(nullptr);
  out["samplePeakDbfs"] = decibels_or_null(peak);
  // Zero samples give 0 instead of dividing by zero; the share is rounded to four decimals.
  out["clippedShare"] = round_to(static_cast<double>(clipped) / static_cast<double>(std::max<std::size_t>(n, 1)), 10000);
  out["noiseFloorDbfs"] = noise ? cc::json_f32(std::round(*noise * 10.0f) / 10.0f) : cc::json(nullptr);
  out["activeShare"] =
      round_to(static_cast<double>(active) / static_cast<double>(std::max<std::size_t>(levels.size(), 1)), 100);
  out["silences"] = std::move(silences);
  return out;
}

cc::Result<cc::json> check_audio(const std::string &path) {
  auto decoded = audio::decode_mono(path);
  if (!decoded) return decoded.failure();
  return measure(decoded->samples, decoded->rate);
}

}  // namespace mcp
