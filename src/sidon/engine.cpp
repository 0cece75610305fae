#include "sidon/engine.h"

#include "audio/decode.h"
#include "audio/jobs.h"
#include "audio/loudness.h"
#include "audio/resample.h"
#include "model_runner/model_runner.h"
#include "sidon/blend.h"
#include "sidon/master.h"
#include "sidon/provisioning.h"
#include "sidon/windows.h"
#include "tracks/tracks.h"

#include <algorithm>
#include <cmath>

namespace sidon {

namespace {

constexpr uint32_t kOutRate = 48000;
constexpr float kNoStrength = 1.1920929e-7f;

using Result = cc::Result<Samples>;

void cut(Samples &x, size_t length) {
  if (x.size() > length) x.resize(length);
}

// At 48 kHz the signal itself is the result: moved, never copied (a long take is big). At other rates the take is
// spent as it is converted, so the two are never both whole in memory.
Samples to_48k(Samples x, uint32_t rate, size_t out_len) {
  Samples y = audio::resample(std::move(x), rate, kOutRate);
  cut(y, out_len);
  return y;
}

// Everything after decoding and trimming, shared by the file and the in-memory entry points.
Result treat(Samples x, uint32_t rate, const Progress &progress, float strength) {
  const size_t out_len = output_length(x.size(), rate);
  const float s = std::clamp(strength, 0.0f, 100.0f);
  if (!(s > kNoStrength)) {
    progress.report("mastering", 60.0f);
    Samples y = to_48k(std::move(x), rate, out_len);
    if (audio::is_cancelled()) return cc::fail("err.cancelled");
    if (audio::short_of_target(master(y, progress), -16.0)) return cc::fail("err.badAudio");
    return std::move(y);
  }
  // The take is the model pass's input, read window by window. Below 100 it is also the blend's recording, so the
  // take and the model's output are the only full-length signals; at 100 the take is spent as the windows pass.
  const bool blend = s < 100.0f;
  Result enhanced = blend ? model_pass(x, rate, out_len, progress) : model_pass(std::move(x), rate, out_len, progress);
  if (!enhanced) return enhanced;
  if (blend) {
    progress.report("finishing", 91.0f);
    const Samples reference = to_48k(std::move(x), rate, out_len);
    guided_blend(*enhanced, reference, kOutRate, std::clamp(s / 50.0f, 0.1f, 1.0f));
  }
  if (audio::is_cancelled()) return cc::fail("err.cancelled");
  if (audio::short_of_target(master(*enhanced, progress), -16.0)) return cc::fail("err.badAudio");
  return enhanced;
}

// A decoded file: trimmed (seconds times rate in single precision), checked, then treated.
Result treat_take(audio::Signal take, std::optional<double> trim_start, std::optional<double> trim_end,
                  const Progress &progress, float strength) {
  auto seconds = [](std::optional<double> t) { return t ? std::optional<float>(float(*t)) : std::nullopt; };
  auto kept = tracks::trim_samples(std::move(take.samples), take.rate, seconds(trim_start), seconds(trim_end));
  if (!kept) return kept.failure();
  if (kept->empty()) return cc::fail("err.emptyAudio");
  if (take.rate == 0) return cc::fail("err.badAudio");
  progress.report("preparing", 8.0f);
  return treat(std::move(*kept), take.rate, progress, strength);
}

}  // namespace

size_t output_length(size_t n, uint32_t rate) {
  return rate ? size_t(std::floor(double(kOutRate) / double(rate) * double(n))) : 0;
}

namespace {

Result run_model_pass(const Samples &x, uint32_t rate, size_t out_len, const Progress &progress,
                      ModelInput::Take use) {
  // The models are loaded first: a missing or broken model folder fails before any work on the signal.
  const auto pair = load_models();
  if (!pair) return pair.failure();
  ModelInput voice(x, rate, use);

  progress.report("restoring", 25.0f);

  WindowModel window = [&pair](const std::vector<float> &features) { return pair->window(features); };
  WindowHooks hooks{
      [] { return audio::is_cancelled(); },
      [&progress](size_t done, size_t total) {
        progress.report("restoring", 25.0f + 65.0f * std::min(float(done) / float(total), 1.0f));
      }};
  return run_windows(voice, out_len, window, hooks);  // the pair is released here, on every way out
}

}  // namespace

Result model_pass(const Samples &x, uint32_t rate, size_t out_len, const Progress &progress) {
  return run_model_pass(x, rate, out_len, progress, ModelInput::Take::Kept);
}

Result model_pass(Samples &&x, uint32_t rate, size_t out_len, const Progress &progress) {
  const Samples take = std::move(x);
  return run_model_pass(take, rate, out_len, progress, ModelInput::Take::Spent);
}

Result enhance(const std::string &path, std::optional<double> trim_start, std::optional<double> trim_end,
               const Progress &progress, float strength) {
  progress.report("loading", 5.0f);
  cc::Result<audio::Signal> decoded = audio::decode_mono(path);
  if (!decoded) return decoded.failure();
  return treat_take(std::move(*decoded), trim_start, trim_end, progress, strength);
}

Result enhance(audio::Signal take, std::optional<double> trim_start, std::optional<double> trim_end,
               const Progress &progress, float strength) {
  progress.report("loading", 5.0f);
  return treat_take(std::move(take), trim_start, trim_end, progress, strength);
}

Result enhance_samples(Samples samples, uint32_t rate, const Progress &progress, float strength) {
  if (samples.empty()) return cc::fail("err.emptyAudio");
  if (rate == 0) return cc::fail("err.badAudio");
  progress.report("preparing", 8.0f);
  return treat(std::move(samples), rate, progress, strength);
}

Clip::Clip(Samples samples, uint32_t rate)
    : samples(std::move(samples)), rate(rate), resampled(audio::resample(this->samples, rate, kOutRate)) {}

Samples Clip::at_48k() const {
  Samples y = resampled;
  cut(y, output_length(samples.size(), rate));
  return y;
}

Result reference_samples(Samples samples, uint32_t rate) { return reference_samples(Clip(std::move(samples), rate)); }

Result reference_samples(const Clip &clip) {
  if (clip.samples.empty()) return cc::fail("err.emptyAudio");
  if (clip.rate == 0) return cc::fail("err.badAudio");
  Samples y = clip.at_48k();
  audio::loudnorm(y, kOutRate, -16.0);
  fade_ends(y);
  return std::move(y);
}

Result render_stop_zero(const Samples &samples, uint32_t rate) { return render_stop_zero(Clip(samples, rate)); }

Result render_stop_zero(const Clip &clip) {
  if (clip.samples.empty()) return cc::fail("err.emptyAudio");
  if (clip.rate == 0) return cc::fail("err.badAudio");
  Samples stop = clip.at_48k();
  master(stop, Progress::silent());
  return std::move(stop);
}

cc::Result<std::array<Samples, 4>> render_stops(Samples samples, uint32_t rate) {
  return render_stops(Clip(std::move(samples), rate));
}

cc::Result<std::array<Samples, 4>> render_stops(const Clip &clip) {
  if (clip.samples.empty()) return cc::fail("err.emptyAudio");
  if (clip.rate == 0) return cc::fail("err.badAudio");
  const size_t out_len = output_length(clip.samples.size(), clip.rate);
  const Samples unprocessed = clip.at_48k();

  Result enhanced = model_pass(clip.samples, clip.rate, out_len, Progress::silent());
  if (!enhanced) return enhanced.failure();

  std::array<Samples, 4> stops;
  stops[0] = unprocessed;
  stops[1] = *enhanced;
  guided_blend(stops[1], unprocessed, kOutRate, 0.5f);
  stops[2] = *enhanced;
  guided_blend(stops[2], unprocessed, kOutRate, 1.0f);
  stops[3] = std::move(*enhanced);
  for (Samples &stop : stops) master(stop, Progress::silent());
  return std::move(stops);
}

}  // namespace sidon
