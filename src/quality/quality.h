// Measuring a take and recommending a treatment strength (0, 50 or 100) with a quality word, a confidence and the
// reasons; the analysis that also renders the listening excerpts; the automatic strength of the pipelines.
//
// Process-wide state: QUALITY_ANALYSIS_LOCK, held by the single-take analysis and the call analysis for their whole
// run, so two analyses (and their excerpt generations) never overlap.
#pragma once

#include "json.h"
#include "result.h"
#include "sidon/engine.h"

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace quality {

using Samples = std::vector<float>;

extern std::mutex QUALITY_ANALYSIS_LOCK;

struct SignalMetrics {
  uint32_t sample_rate = 0;
  float clipping_ratio = 0;     // share of samples with |x| ≥ 0.995
  float frame_dynamic_db = 0;   // p90 − p10 of the active 20 ms frame levels
  float high_band_ratio = 0;    // energy 8–14 kHz over energy 300–3400 Hz
  float spectral_flatness = 0;  // median flatness of 4–10 kHz over the voice, or over pauses with real noise
  float snr_db = 0;             // p95 − p10 of the 20 ms frame levels
  bool silent = false;          // digital silence: no 20 ms frame of 95 in 100 rises above −90 dBFS
};

struct QualityAnalysis {
  uint8_t recommended_strength = 0;  // 0, 50 or 100
  std::string quality;               // "clean", "balanced" or "rough"
  float confidence = 0;              // 0.62 .. 0.9
  std::vector<std::string> reasons;  // "noise", "clipping", "bandwidth", "restoration", "levels" or ["preserve"]
  float envelope_similarity = 0;
  SignalMetrics metrics;
};

// The page's QualityAnalysis record, keys in their fixed order.
cc::json to_json(const QualityAnalysis &analysis);

SignalMetrics signal_metrics(const Samples &samples, uint32_t rate);

// Best Pearson correlation (lags −10..+10) of the 10 ms (480-sample) RMS envelopes of a and b, clamped to 0..1.
float envelope_similarity(const Samples &a, const Samples &b);

QualityAnalysis recommend(const SignalMetrics &metrics, float similarity);

// RMS of every whole frame of `frame` samples; a partial last frame is dropped.
Samples frame_rms(const Samples &samples, size_t frame);

// The value at index round(clamp(q, 0, 1) × (n − 1)) of the sorted values (halves away from zero); 0 for none.
float percentile(Samples values, float q);

// The stretch of a take that is judged: the first 8 s of a take up to 12 s long (all of it when shorter), else
// 8 s from 15 % into it, moved earlier when 8 s would not fit.
struct Excerpt {
  size_t start = 0;
  size_t end = 0;
};
Excerpt choose_excerpt(size_t n, uint32_t rate);

// The judgement of one voice: its analysis and the 48 kHz renders of its excerpt at the stops 0, 25, 50 and 100.
// Without the enhancement models only the stop-0 render exists, the similarity counts as 1 and the
// recommendation rests on the signal metrics.
struct Judged {
  QualityAnalysis analysis;
  std::vector<Samples> stops;
};
cc::Result<Judged> judge(const Samples &whole, uint32_t rate, const Samples &excerpt);
// The same for an excerpt already converted to 48 kHz (each excerpt is converted once per analysis).
cc::Result<Judged> judge(const Samples &whole, const sidon::Clip &excerpt);

// The automatic strength of the pipelines (no progress, no lock). Without the models: "err.engineMissing".
cc::Result<uint8_t> recommend_for_samples(const Samples &samples, uint32_t rate);

// The command's work: the Analysis record (QualityAnalysis's keys, then "listen": the Listen record or null).
// Errors: the decoder's keys, "err.emptyAudio", the engine's keys, the excerpt writer's keys.
cc::Result<cc::json> run_quality_analysis(const std::string &path, bool listen);

}  // namespace quality
