#include "sidon/master.h"

#include "audio/biquad.h"
#include "audio/deplosive.h"
#include "audio/loudness.h"
#include "audio/rider.h"
#include "tracks/tracks.h"

#include <algorithm>

namespace sidon {

namespace {

constexpr uint32_t kRate = 48000;

// 2nd-order high-pass at 70 Hz (Q ≈ 0.707), coefficients fixed for 48 kHz; direct form I from rest.
void high_pass_70(std::vector<float> &x) {
  audio::Biquad<float>(0.99354076f, -1.9870815f, 0.99354076f, -1.9870399f, 0.98712325f).process(x.data(), x.size());
}

}  // namespace

void fade_ends(std::vector<float> &samples) {
  tracks::fade_edges(samples, tracks::edge_fade_length(samples.size(), kRate));
}

std::optional<double> master(std::vector<float> &samples, const Progress &progress) {
  progress.report("mastering", 93.0f);
  if (!samples.empty()) high_pass_70(samples);
  audio::deplosive(samples, kRate);
  progress.report("mastering", 96.0f);
  if (!samples.empty()) audio::gain_rider(samples, kRate);
  audio::loudnorm(samples, kRate, -16.0);
  const auto lufs = audio::settle_loudness(samples, kRate, -16.0);
  if (!samples.empty()) fade_ends(samples);
  return lufs;
}

}  // namespace sidon
