/*
 * Stateless helpers for the two takes of a call. decode_takes decodes the microphone take, then
 * the far side, and pads the later-starting one with leading silence through align_heads.
 * trim_samples cuts by seconds through trim_range, so both agree on which indices are kept.
 * track_stats reduces a track to a speech level and an active share from 100 ms RMS frames, and
 * is_silent and balance_guest (through balance_gain) read those. mix_tracks sums the tracks,
 * levels the sum to −16 LUFS and fades its edges.
 */
#include "tracks/tracks.h"

#include "audio/decode.h"
#include "audio/loudness.h"

#include <algorithm>
#include <cmath>

namespace tracks {

namespace {

// Silence to put in front of a track that started `ms` later than the other, at its own rate.
void pad_head(Samples &samples, double ms, uint32_t rate) {
  const double n = ms / 1000.0 * static_cast<double>(rate);
  // The negated test also rejects NaN. Under one sample nothing is added, and fractions are
  // dropped: 10.5 ms at 48000 Hz gives 504 samples.
  if (!(n >= 1.0)) return;
  samples.insert(samples.begin(), static_cast<size_t>(n), 0.0f);
}

// 32-bit float product truncated to an index, negative and NaN products giving 0.
size_t index_at(float seconds, uint32_t rate) {
  const float at = seconds * static_cast<float>(rate);
  if (!(at > 0.0f)) return 0;
  // Products too large for size_t saturate; 1.5 s at 44100 Hz gives index 66150.
  if (at >= static_cast<float>(SIZE_MAX)) return SIZE_MAX;
  return static_cast<size_t>(at);
}

}  // namespace

void align_heads(Samples &mic, uint32_t mic_rate, Samples &remote, uint32_t remote_rate, double mic_start_ms,
                 double remote_start_ms) {
  if (mic_start_ms <= 0 || remote_start_ms <= 0) return;
  // A positive difference means the mic started later: mic 5000 ms and remote 4750 ms give d =
  // 250, so the mic gets 12000 leading zeros at 48 kHz.
  const double d = std::clamp(mic_start_ms - remote_start_ms, -120000.0, 120000.0);  // NaN stays NaN: no branch
  if (d > 0) pad_head(mic, d, mic_rate);
  else if (d < 0) pad_head(remote, -d, remote_rate);
}

cc::Result<std::pair<size_t, size_t>> trim_range(size_t n, uint32_t rate, std::optional<float> trim_start,
                                                 std::optional<float> trim_end) {
  if (!trim_start && !trim_end) return std::pair<size_t, size_t>(0, n);
  size_t start = 0;
  if (trim_start) start = index_at(*trim_start, rate);
  size_t end = n;
  if (trim_end) end = std::min(end, index_at(*trim_end, rate));
  // A start at or past the take's end, or any bound on an empty take, ends here.
  if (start >= end) return cc::fail("err.invalidTrim");
  return std::pair<size_t, size_t>(start, end);
}

cc::Result<Samples> trim_samples(Samples samples, uint32_t rate, std::optional<float> trim_start,
                                 std::optional<float> trim_end) {
  if (!trim_start && !trim_end) return samples;
  const auto range = trim_range(samples.size(), rate, trim_start, trim_end);
  if (!range) return range.failure();
  const auto [start, end] = *range;
  // In place: a long take is never held twice.
  samples.resize(end);
  samples.erase(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(start));
  return samples;
}

cc::Result<CallTakes> decode_takes(const std::string &mic_path, const std::string &remote_path, double mic_start_ms,
                                   double remote_start_ms) {
  CallTakes takes;
  // A failed decode returns at once, so after a mic failure the remote file is not decoded and no
  // alignment happens.
  for (auto [path, take] : {std::pair{&mic_path, &takes.mic}, std::pair{&remote_path, &takes.remote}}) {
    auto decoded = audio::decode_mono(*path);
    if (!decoded) return decoded.failure();
    *take = std::move(*decoded);
  }
  align_heads(takes.mic.samples, takes.mic.rate, takes.remote.samples, takes.remote.rate, mic_start_ms,
              remote_start_ms);
  return takes;
}

std::pair<float, float> track_stats(const Samples &samples, uint32_t rate) {
  if (samples.empty()) return {0.0f, 0.0f};
  // This gives 4800 samples at 48 kHz; the last frame may be shorter and is averaged over its own
  // length.
  const size_t frame = std::max<size_t>(rate / 10, 1);
  std::vector<float> rms;
  rms.reserve(samples.size() / frame + 1);
  for (size_t at = 0; at < samples.size(); at += frame) {
    const size_t n = std::min(frame, samples.size() - at);
    float sum = 0.0f;
    for (size_t i = 0; i < n; ++i) sum += samples[at + i] * samples[at + i];
    rms.push_back(std::sqrt(sum / static_cast<float>(n)));
  }
  float peak = 0.0f;
  for (float r : rms)
    if (r > peak) peak = r;  // NaN never compares greater
  // Below this the track counts as empty. Above it the peak frame exceeds its own threshold, so
  // active holds at least one frame and the division below has a nonzero count.
  if (peak <= 1e-6f) return {0.0f, 0.0f};

  const float threshold = 0.1f * peak;
  size_t counted = 0, run = 0;
  std::vector<float> active;
  for (float r : rms) {
    if (r > threshold) {
      ++run;
      active.push_back(r);
    } else {
      // Runs of one or two frames (under 300 ms) still feed the level but not the share.
      if (run >= 3) counted += run;
      run = 0;
    }
  }
  if (run >= 3) counted += run;
  const float share = static_cast<float>(counted) / static_cast<float>(rms.size());

  std::sort(active.begin(), active.end());
  // With five active frames two are dropped, and the level is the mean of the top three.
  const size_t drop = active.size() / 2;
  float sum = 0.0f;
  for (size_t i = drop; i < active.size(); ++i) sum += active[i];
  const float level = sum / static_cast<float>(active.size() - drop);
  return {level, share};
}

bool is_silent(const Samples &samples, uint32_t rate) {
  const auto [level, active_share] = track_stats(samples, rate);
  return active_share < 0.02f || level < 0.0012f;
}

float balance_gain(float mic_level, float remote_level) {
  if (!(mic_level > 1e-6f) || !(remote_level > 1e-6f)) return 1.0f;
  const float g = std::clamp(mic_level / remote_level, 0.5f, 2.0f);
  // Mic 0.05 against remote 0.1 gives 0.5; 0.101 against 0.1 gives 1.01, within 2 %, so the gain
  // is 1.
  return std::fabs(g - 1.0f) > 0.02f ? g : 1.0f;
}

void balance_guest(const Samples &mic, Samples &remote) {
  const float g = balance_gain(track_stats(mic, 48000).first, track_stats(remote, 48000).first);
  if (g == 1.0f) return;
  for (float &x : remote) x *= g;
}

Samples sum_tracks(const Samples &a, const Samples &b) {
  Samples out(std::max(a.size(), b.size()), 0.0f);
  for (size_t i = 0; i < a.size(); ++i) out[i] = a[i];
  for (size_t i = 0; i < b.size(); ++i) out[i] += b[i];
  return out;
}

Samples mix_tracks(const Samples &a, const Samples &b) {
  Samples out = sum_tracks(a, b);
  // An empty sum skips levelling and fading.
  if (out.empty()) return out;
  audio::loudnorm(out, 48000, -16.0);
  fade_edges(out, edge_fade_length(out.size(), 48000));
  return out;
}

void fade_edges(Samples &samples, size_t k) {
  const size_t len = samples.size();
  k = std::min(k, len);
  for (size_t i = 0; i < k; ++i) {
    // The ramp runs from 0 to (k−1)/k and is applied from both ends at once.
    const float f = static_cast<float>(i) / static_cast<float>(k);
    samples[i] *= f;
    samples[len - 1 - i] *= f;
  }
}

size_t edge_fade_length(size_t length, uint32_t rate) {
  // This gives 720 samples at 48 kHz; the float product is truncated.
  const float k = static_cast<float>(rate) * 0.015f;
  return std::min(length, static_cast<size_t>(k));
}

}  // namespace tracks
