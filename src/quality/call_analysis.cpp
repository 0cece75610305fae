/*
 * Decodes and lines up both takes of a call while holding QUALITY_ANALYSIS_LOCK. both_talking
 * picks an 8-second start, and each take's excerpt is cut there at its own rate. Each voice is
 * judged unless it is silent while the other is not, or its excerpt is shorter than a second. The
 * takes are then freed. Next come one mix per stop that every judged voice has, an optional auto
 * mix, and an as-recorded "before" sum, all handed to listen::write. The answer carries both
 * analyses (null when a voice is absent) and the written excerpts.
 */
#include "quality/call_analysis.h"

#include "audio/limiter.h"
#include "listen/listen.h"
#include "quality/quality.h"

#include <algorithm>
#include <cmath>
#include <optional>

namespace quality {

namespace {

constexpr size_t kWindowBlocks = 16;      // 8 s of 500 ms blocks
constexpr size_t kListenLength = 384000;  // 8 s at 48 kHz
constexpr uint32_t kRate = 48000;

// Both indices are clamped, so a start past the end gives an empty excerpt. For example, at 44100
// Hz and a start of 12.5 s the excerpt covers samples 551250 to 904050.
Samples cut_excerpt(const Samples &track, uint32_t rate, float start) {
  const size_t i0 = std::min(track.size(), size_t(start * float(rate)));
  const size_t i1 = std::min(track.size(), i0 + size_t(rate) * 8);
  return Samples(track.begin() + long(i0), track.begin() + long(i1));
}

// The strength maps to a render stop. Any value under 100 other than 0 and 25 falls to stop 2 (for
// example 75 → 2), and 100 or more goes to stop 3. The caller must only pass a stop that the
// voice's renders contain.
size_t stop_index(uint8_t strength) {
  switch (strength) {
    case 0: return 0;
    case 25: return 1;
    case 50: return 2;
    default: return strength < 100 ? 2 : 3;
  }
}

// An absent voice yields 8 s of silence. A render that is too short is zero-padded, and a longer
// one is kept whole.
Samples padded(const std::optional<Judged> &voice, size_t stop) {
  Samples render = voice ? voice->stops[stop] : Samples{};
  if (render.size() < kListenLength) render.resize(kListenLength, 0.0f);
  return render;
}

// One listening mix: the voices' renders at their stops, the far side brought to the host's level when both speak.
Samples mix_stops(const std::optional<Judged> &you, size_t you_stop, const std::optional<Judged> &guest,
                  size_t guest_stop) {
  const Samples mic = padded(you, you_stop);
  Samples remote = padded(guest, guest_stop);
  // The guest is only balanced against a voice that exists; an absent side stays zeros.
  if (you && guest) tracks::balance_guest(mic, remote);
  return tracks::mix_tracks(mic, remote);
}

}  // namespace

std::vector<uint8_t> activity_flags(const Samples &samples, uint32_t rate) {
  // A block is half a second at the take's rate, but never less than one sample, so a zero rate
  // cannot stall the loop. For example, 50000 samples at 48000 Hz give blocks of 24000, 24000 and
  // 2000.
  const size_t block = std::max<size_t>(size_t(float(rate) * 0.5f), 1);
  std::vector<float> levels;
  for (size_t start = 0; start < samples.size(); start += block) {
    const size_t end = std::min(samples.size(), start + block);
    float sum = 0;
    for (size_t i = start; i < end; ++i) sum += samples[i] * samples[i];
    levels.push_back(std::sqrt(sum / float(end - start)));
  }
  float peak = 0;
  for (float v : levels) peak = std::max(peak, v);
  std::vector<uint8_t> flags;
  for (float v : levels) flags.push_back(v > 0.1f * peak && peak > 1e-6f ? 1 : 0);
  return flags;
}

float both_talking(const Samples &mic, uint32_t mic_rate, const Samples &remote, uint32_t remote_rate) {
  const auto a_flags = activity_flags(mic, mic_rate), b_flags = activity_flags(remote, remote_rate);
  // n counts the longer track's blocks. The shorter track's flags end early, and active() counts
  // nothing past them.
  const size_t n = std::max(a_flags.size(), b_flags.size());
  if (n <= kWindowBlocks) return 0.0f;
  const auto target = int64_t(float(n) * 0.15f);
  const auto active = [](const std::vector<uint8_t> &flags, size_t s) {
    int64_t count = 0;
    for (size_t i = s; i < s + kWindowBlocks && i < flags.size(); ++i) count += flags[i];
    return count;
  };
  size_t best = 0;
  int64_t best_score = INT64_MIN;
  for (size_t s = 0; s + kWindowBlocks <= n; ++s) {
    const int64_t a = active(a_flags, s), b = active(b_flags, s);
    // The weighted activity is multiplied by 1000 and the distance from the 15 % block is
    // subtracted. For n = 100 the target is block 15: a window with a = 16 and b = 4 at s = 20
    // scores (16 + 8)·1000 − 5 = 23995. Because the comparison is strict, the earliest window
    // keeps a tie.
    const int64_t score = (std::max(a, b) + 2 * std::min(a, b)) * 1000 - std::abs(int64_t(s) - target);
    if (score > best_score) {
      best_score = score;
      best = s;
    }
  }
  return float(best) * 0.5f;
}

cc::Result<cc::json> run_call_analysis(const tracks::CallFiles &req) {
  std::lock_guard<std::mutex> hold(QUALITY_ANALYSIS_LOCK);
  auto takes = tracks::decode_takes(req.mic_path, req.remote_path, req.mic_start_ms, req.remote_start_ms);
  if (!takes) return takes.failure();
  Samples &mic_track = takes->mic.samples, &remote_track = takes->remote.samples;
  const uint32_t mic_rate = takes->mic.rate, remote_rate = takes->remote.rate;

  // A silent voice is left out only when the other one is not silent.
  const bool mic_silent = tracks::is_silent(mic_track, mic_rate);
  const bool remote_silent = tracks::is_silent(remote_track, remote_rate);
  // The start is found on the full tracks, before they are freed.
  const float start = both_talking(mic_track, mic_rate, remote_track, remote_rate);
  const sidon::Clip mic_excerpt(cut_excerpt(mic_track, mic_rate, start), mic_rate);
  const sidon::Clip remote_excerpt(cut_excerpt(remote_track, remote_rate, start), remote_rate);

  std::optional<Judged> you, guest;
  // judge() receives the whole track along with its excerpt.
  if (!(mic_silent && !remote_silent) && mic_excerpt.samples.size() >= mic_rate) {
    auto judged = judge(mic_track, mic_excerpt);
    if (!judged) return judged.failure();
    you = std::move(*judged);
  }
  if (!(remote_silent && !mic_silent) && remote_excerpt.samples.size() >= remote_rate) {
    auto judged = judge(remote_track, remote_excerpt);
    if (!judged) return judged.failure();
    guest = std::move(*judged);
  }
  *takes = tracks::CallTakes{};

  // Without the models a voice has only its stop-0 render, and only that stop can be mixed.
  size_t stop_count = 4;
  // With neither voice judged, the count stays at 4 and every mix is silence.
  for (const auto *voice : {&you, &guest})
    if (*voice) stop_count = std::min(stop_count, (*voice)->stops.size());
  std::vector<Samples> mixes;
  for (size_t i = 0; i < stop_count; ++i) mixes.push_back(mix_stops(you, i, guest, i));
  std::optional<Samples> auto_mix;
  if (you && guest && stop_count == 4) {
    const size_t you_stop = stop_index(you->analysis.recommended_strength);
    const size_t guest_stop = stop_index(guest->analysis.recommended_strength);
    // An auto mix at equal stops would repeat one of the mixes, so it is only made when the stops
    // differ.
    if (you_stop != guest_stop) auto_mix = mix_stops(you, you_stop, guest, guest_stop);
  }

  Samples before = listen::as_recorded_48k(mic_excerpt.resampled, kListenLength);
  const Samples far = listen::as_recorded_48k(remote_excerpt.resampled, kListenLength);
  // The two excerpts are summed only over their common length, then limited to 0.999 at 48 kHz.
  for (size_t i = 0; i < std::min(before.size(), far.size()); ++i) before[i] += far[i];
  audio::limit_peaks(before, kRate, 0.999f);

  // start is passed along so the excerpts record where in the call they were taken.
  auto written = listen::write(before, mixes, auto_mix, start);
  if (!written) return written.failure();
  cc::json out;
  out["you"] = you ? to_json(you->analysis) : cc::json(nullptr);
  out["guest"] = guest ? to_json(guest->analysis) : cc::json(nullptr);
  out["listen"] = listen::to_json(*written);
  return out;
}

}  // namespace quality
