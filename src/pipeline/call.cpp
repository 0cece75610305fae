// The call pipeline: two takes aligned, cut, each voice treated on its own, balanced, mixed and exported, with
// the untreated and per-voice files asked for. A failed run takes back every file it wrote.
#include "audio/jobs.h"
#include "audio/limiter.h"
#include "audio/resample.h"
#include "exports/exports.h"
#include "pipeline/pipeline.h"
#include "pipeline/shared.h"
#include "sidon/engine.h"
#include "sidon/master.h"
#include "tracks/tracks.h"

#include <cmath>

namespace pipeline {

namespace {

// Every treated voice and both mixes leave at this rate. Silence lengths are scaled to it.
constexpr uint32_t kOutRate = 48000;
// Untreated files use this fixed bitrate whatever the request asks.
constexpr int kUntreatedKbps = 256;

using Track = audio::Signal;

// The untreated mix: both takes at 48 kHz summed, only limited.
Samples untreated_mix(const Track &mic, const Track &remote) {
  // The takes may differ in rate, so both are brought to 48 kHz before they are summed sample by
  // sample.
  Samples sum = tracks::sum_tracks(audio::resample(mic.samples, mic.rate, kOutRate),
                                   audio::resample(remote.samples, remote.rate, kOutRate));
  audio::limit_peaks(sum, kOutRate, 0.999f);
  return sum;
}

// The files one run has written so far; they are removed again unless the run succeeds.
class Written {
 public:
  // Any early return from the pipeline lands here without keep() having run, so every file
  // exported so far is removed.
  ~Written() {
    if (!kept_)
      for (const auto &path : paths_) exports::remove_regular_file(path);
  }
  void add(std::string path) { paths_.push_back(std::move(path)); }
  // Returns a copy of the paths, which stay listed in the object.
  std::vector<std::string> keep() {
    kept_ = true;
    return paths_;
  }

 private:
  std::vector<std::string> paths_;
  bool kept_ = false;
};

}  // namespace

cc::Result<CallResult> run_call_pipeline(const CallReq &req, const Report &report, const Recommender &recommend) {
  audio::JobScope job{audio::JobScope::Shared{}};
  // Declared before any export, so its destructor runs on every failure path below.
  Written written;
  report("loading", 3.0f);

  auto takes = tracks::decode_takes(req.mic_path, req.remote_path, req.mic_start_ms, req.remote_start_ms);
  if (!takes) return takes.failure();
  Track &mic = takes->mic, &remote = takes->remote;
  for (Track *t : {&mic, &remote}) {
    auto kept = tracks::trim_samples(std::move(t->samples), t->rate, req.trim_start, req.trim_end);
    if (!kept) return kept.failure();
    t->samples = std::move(*kept);
  }
  // Fades come after trimming, so they sit at the new edges.
  for (Track *t : {&mic, &remote}) tracks::fade_edges(t->samples, tracks::edge_fade_length(t->samples.size(), t->rate));
  if (auto running = audio::check_cancel(); !running) return running.failure();

  // A voice that is absent while the other is present becomes silence rather than treated hiss.
  const bool mic_silent = tracks::is_silent(mic.samples, mic.rate);
  const bool remote_silent = tracks::is_silent(remote.samples, remote.rate);
  // Only one silent voice is dropped. When both are silent, both are treated as usual.
  const bool drop_mic = mic_silent && !remote_silent, drop_remote = remote_silent && !mic_silent;

  CallResult result;
  auto automatic = [&](const Track &t) {
    auto recommended = recommend(t.samples, t.rate);
    if (!recommended) {
      // The reported fallback is strength 0 for this voice, ai or not: the models it would need are what failed.
      if (!result.auto_fallback) result.auto_fallback = recommended.error();
      return 0.0f;
    }
    const float s = float(*recommended);
    // With ai asked, a recommendation of 0 becomes 50, and 30 stays 30. Without ai, 0 stays 0.
    return req.ai && s == 0.0f ? 50.0f : s;
  };
  float strength_mic, strength_remote;
  // One shared strength wins over the per-voice pair. A pair with either side missing makes both
  // voices automatic.
  if (req.strength) {
    strength_mic = strength_remote = *req.strength;
  } else if (req.strength_mic && req.strength_remote) {
    strength_mic = *req.strength_mic;
    strength_remote = *req.strength_remote;
  } else {
    strength_mic = automatic(mic);
    strength_remote = automatic(remote);
  }
  const int kbps = clamp_bitrate(req.bitrate);

  auto export_file = [&](const Samples &samples, uint32_t rate, const std::string &path, int bitrate) {
    auto done = exports::export_atomic(samples, rate, path, "m4a", bitrate);
    if (done) written.add(*done);
    return done;
  };

  // The untreated files are written before treatment, which consumes the samples. The per-voice
  // ones keep each take's own rate.
  if (req.raw_mic_out || req.raw_remote_out || req.raw_mix_out) {
    report("exporting", 4.0f);
    if (req.raw_mic_out)
      if (auto done = export_file(mic.samples, mic.rate, *req.raw_mic_out, kUntreatedKbps); !done)
        return done.failure();
    if (req.raw_remote_out)
      if (auto done = export_file(remote.samples, remote.rate, *req.raw_remote_out, kUntreatedKbps); !done)
        return done.failure();
    if (req.raw_mix_out)
      if (auto done = export_file(untreated_mix(mic, remote), kOutRate, *req.raw_mix_out, kUntreatedKbps); !done)
        return done.failure();
  }

  auto treat = [&](Track &t, bool silence, int voice, float strength) -> cc::Result<Samples> {
    if (silence) {
      // The length matches what resampling to 48 kHz yields: 441000 samples at 44100 Hz give
      // 480000 zeros.
      const size_t n = size_t(std::trunc(double(kOutRate) / double(t.rate) * double(t.samples.size())));
      return Samples(n, 0.0f);
    }
    // The samples are moved into the enhancer, so the take's buffer must not be read after this.
    return sidon::enhance_samples(std::move(t.samples), t.rate, sidon::Progress::call_track(report, voice), strength);
  };
  auto mic_voice = treat(mic, drop_mic, 1, strength_mic);
  if (!mic_voice) return mic_voice.failure();
  auto remote_voice = treat(remote, drop_remote, 2, strength_remote);
  if (!remote_voice) return remote_voice.failure();
  if (auto running = audio::check_cancel(); !running) return running.failure();
  report("finishing", 92.0f);

  Samples &host = *mic_voice, &guest = *remote_voice;
  // Balancing needs two present voices, so it is skipped when either was dropped.
  if (!drop_mic && !drop_remote) tracks::balance_guest(host, guest);
  for (auto [out, voice] : {std::pair{&req.mic_out, &host}, std::pair{&req.remote_out, &guest}}) {
    if (!*out) continue;
    // This fades host or guest in place. The mix below therefore carries the fade only on a voice
    // whose own file was asked for.
    sidon::fade_ends(*voice);
    if (auto done = export_file(*voice, kOutRate, **out, kbps); !done) return done.failure();
  }
  Samples mix = tracks::mix_tracks(host, guest);
  if (auto settled = settle_loudness(mix); !settled) return settled.failure();
  report("exporting", 96.0f);
  auto episode = exports::export_atomic(mix, kOutRate, req.output_path, "m4a", kbps, export_progress(report, 96.0f));
  if (!episode) return episode.failure();
  report("done", 100.0f);
  result.output_path = std::move(*episode);
  // The episode file is not among these paths; only the untreated and per-voice files are.
  result.extra_paths = written.keep();
  return result;
}

}  // namespace pipeline
