// Judging a take with the engine: the renders of its excerpt, the similarity of the full-strength render to a
// plainly levelled reference, and the single-take analysis the page asks for.
#include "quality/quality.h"

#include "audio/decode.h"
#include "listen/listen.h"
#include "sidon/engine.h"

#include <optional>

namespace quality {

std::mutex QUALITY_ANALYSIS_LOCK;

namespace {

constexpr const char *kEngineMissing = "err.engineMissing";

}  // namespace

cc::Result<Judged> judge(const Samples &whole, uint32_t rate, const Samples &excerpt) {
  return judge(whole, sidon::Clip(excerpt, rate));
}

cc::Result<Judged> judge(const Samples &whole, const sidon::Clip &excerpt) {
  const SignalMetrics metrics = signal_metrics(whole, excerpt.rate);
  auto reference = sidon::reference_samples(excerpt);
  if (!reference) return reference.failure();

  Judged judged;
  float similarity = 1.0f;
  auto stops = sidon::render_stops(excerpt);
  if (stops) {
    similarity = envelope_similarity(*reference, (*stops)[3]);
    judged.stops.assign(std::make_move_iterator(stops->begin()), std::make_move_iterator(stops->end()));
  } else if (stops.error() == kEngineMissing) {
    // Without the models nothing was rebuilt: the metrics alone decide, and only stop 0 can be heard.
    auto stop_zero = sidon::render_stop_zero(excerpt);
    if (!stop_zero) return stop_zero.failure();
    judged.stops.push_back(std::move(*stop_zero));
  } else {
    return stops.failure();
  }
  judged.analysis = recommend(metrics, similarity);
  return judged;
}

cc::Result<uint8_t> recommend_for_samples(const Samples &samples, uint32_t rate) {
  const Excerpt range = choose_excerpt(samples.size(), rate);
  if (range.end <= range.start) return cc::fail("err.emptyAudio");
  const Samples excerpt(samples.begin() + long(range.start), samples.begin() + long(range.end));
  auto enhanced = sidon::enhance_samples(excerpt, rate, sidon::Progress::silent(), 100.0f);
  if (!enhanced) return enhanced.failure();
  auto reference = sidon::reference_samples(excerpt, rate);
  if (!reference) return reference.failure();
  // Measured after the engine has run, so a machine without the models learns it before the whole take is read.
  const SignalMetrics metrics = signal_metrics(samples, rate);
  return recommend(metrics, envelope_similarity(*reference, *enhanced)).recommended_strength;
}

cc::Result<cc::json> run_quality_analysis(const std::string &path, bool listen) {
  std::lock_guard<std::mutex> hold(QUALITY_ANALYSIS_LOCK);
  auto decoded = audio::decode_mono(path);
  if (!decoded) return decoded.failure();
  const uint32_t rate = decoded->rate;
  const Excerpt range = choose_excerpt(decoded->samples.size(), rate);
  if (range.end <= range.start) return cc::fail("err.emptyAudio");
  const sidon::Clip excerpt(
      Samples(decoded->samples.begin() + long(range.start), decoded->samples.begin() + long(range.end)), rate);
  auto judged = judge(decoded->samples, excerpt);
  *decoded = audio::Signal{};
  if (!judged) return judged.failure();

  cc::json out = to_json(judged->analysis);
  out["listen"] = nullptr;
  if (listen) {
    const Samples before = listen::as_recorded_48k(excerpt.resampled, judged->stops.front().size());
    auto written = listen::write(before, judged->stops, std::nullopt, float(range.start) / float(rate));
    if (!written) return written.failure();
    out["listen"] = listen::to_json(*written);
  }
  return out;
}

}  // namespace quality
