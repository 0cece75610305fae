#include "sidon/master.h"

#include "audio/biquad.h"
#include "audio/deplosive.h"
#include "audio/loudness.h"
#include "audio/rider.h"
#include "tracks/tracks.h"

#include "side_by_side.h"

#include <algorithm>

namespace sidon {

namespace {

constexpr uint32_t kRate = 48000;

// 2nd-order high-pass at 70 Hz (Q ≈ 0.707), coefficients fixed for 48 kHz; direct form I from rest.
audio::Biquad<float> high_pass_70() {
  return audio::Biquad<float>(0.99354076f, -1.9870815f, 0.99354076f, -1.9870399f, 0.98712325f);
}

// Below this the high-pass and the de-plosive's measurement run in one piece.
constexpr size_t kInStretchesFrom = size_t(1) << 20;

// The 70 Hz high-pass over the signal, and the de-plosive's regions in its output. Both are serial recursions;
// on a long signal each runs in stretches side by side with the same result.
std::vector<audio::Region> high_pass_and_find_plosives(std::vector<float> &x) {
  const size_t n = x.size();
  const unsigned parts = n < kInStretchesFrom ? 1 : cc::side_by_side_width();
  audio::Biquad<float> filter = high_pass_70();
  filter.process_in_stretches(x.data(), n, parts);
  audio::PlosiveFinder finder(n, kRate);
  finder.reached_in_stretches(x.data(), parts);
  return finder.regions();
}

}  // namespace

void fade_ends(std::vector<float> &samples) {
  tracks::fade_edges(samples, tracks::edge_fade_length(samples.size(), kRate));
}

std::optional<double> master(std::vector<float> &samples, const Progress &progress) {
  progress.report("mastering", 93.0f);
  audio::deplosive(samples, kRate, high_pass_and_find_plosives(samples));
  progress.report("mastering", 96.0f);
  if (!samples.empty()) audio::gain_rider(samples, kRate);
  audio::loudnorm(samples, kRate, -16.0);
  const auto lufs = audio::settle_loudness(samples, kRate, -16.0);
  if (!samples.empty()) fade_ends(samples);
  return lufs;
}

}  // namespace sidon
