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

audio::Result<Judged> judge(const Samples &whole, uint32_t rate, const Samples &excerpt) {
  return judge(whole, sidon::Clip(excerpt, rate));
}

audio::Result<Judged> judge(const Samples &whole, const sidon::Clip &excerpt) {
  using Out = audio::Result<Judged>;
  const SignalMetrics metrics = signal_metrics(whole, excerpt.rate);
  auto reference = sidon::reference_samples(excerpt);
  if (!reference) return Out::fail(reference.error);

  Judged judged;
  float similarity = 1.0f;
  auto stops = sidon::render_stops(excerpt);
  if (stops) {
    similarity = envelope_similarity(reference.value, stops.value[3]);
    judged.stops.assign(std::make_move_iterator(stops.value.begin()), std::make_move_iterator(stops.value.end()));
  } else if (stops.error == kEngineMissing) {
    // Without the models nothing was rebuilt: the metrics alone decide, and only stop 0 can be heard.
    auto stop_zero = sidon::render_stop_zero(excerpt);
    if (!stop_zero) return Out::fail(stop_zero.error);
    judged.stops.push_back(std::move(stop_zero.value));
  } else {
    return Out::fail(stops.error);
  }
  judged.analysis = recommend(metrics, similarity);
  return Out::ok(std::move(judged));
}

audio::Result<uint8_t> recommend_for_samples(const Samples &samples, uint32_t rate) {
  using Out = audio::Result<uint8_t>;
  const Excerpt range = choose_excerpt(samples.size(), rate);
  if (range.end <= range.start) return Out::fail("err.emptyAudio");
  const Samples excerpt(samples.begin() + long(range.start), samples.begin() + long(range.end));
  auto enhanced = sidon::enhance_samples(excerpt, rate, sidon::Progress::silent(), 100.0f);
  if (!enhanced) return Out::fail(enhanced.error);
  auto reference = sidon::reference_samples(excerpt, rate);
  if (!reference) return Out::fail(reference.error);
  // Measured after the engine has run, so a machine without the models learns it before the whole take is read.
  const SignalMetrics metrics = signal_metrics(samples, rate);
  return Out::ok(recommend(metrics, envelope_similarity(reference.value, enhanced.value)).recommended_strength);
}

audio::Result<cc::json> run_quality_analysis(const std::string &path, bool listen) {
  using Out = audio::Result<cc::json>;
  std::lock_guard<std::mutex> hold(QUALITY_ANALYSIS_LOCK);
  auto decoded = audio::decode_mono(path);
  if (!decoded) return Out::fail(decoded.error);
  const uint32_t rate = decoded.value.rate;
  const Excerpt range = choose_excerpt(decoded.value.samples.size(), rate);
  if (range.end <= range.start) return Out::fail("err.emptyAudio");
  const sidon::Clip excerpt(
      Samples(decoded.value.samples.begin() + long(range.start), decoded.value.samples.begin() + long(range.end)),
      rate);
  auto judged = judge(decoded.value.samples, excerpt);
  decoded = {};
  if (!judged) return Out::fail(judged.error);

  cc::json out = to_json(judged.value.analysis);
  out["listen"] = nullptr;
  if (listen) {
    const Samples before = listen::as_recorded_48k(excerpt.resampled, judged.value.stops.front().size());
    auto written = listen::write(before, judged.value.stops, std::nullopt, float(range.start) / float(rate));
    if (!written) return Out::fail(written.error);
    out["listen"] = listen::to_json(written.value);
  }
  return Out::ok(std::move(out));
}

}  // namespace quality
