#include "sidon/master.h"

#include "audio/deplosive.h"
#include "audio/loudness.h"
#include "audio/rider.h"

#include <algorithm>

namespace sidon {

namespace {

constexpr uint32_t kRate = 48000;

// 2nd-order high-pass at 70 Hz (Q ≈ 0.707), coefficients fixed for 48 kHz; direct form I from rest.
void high_pass_70(std::vector<float> &x) {
  constexpr float b0 = 0.99354076f, b1 = -1.9870815f, b2 = 0.99354076f, a1 = -1.9870399f, a2 = 0.98712325f;
  float x1 = 0, x2 = 0, y1 = 0, y2 = 0;
  for (float &v : x) {
    const float y = b0 * v + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2;
    x2 = x1;
    x1 = v;
    y2 = y1;
    y1 = y;
    v = y;
  }
}

}  // namespace

void fade_ends(std::vector<float> &samples) {
  const size_t len = samples.size(), k = std::min<size_t>(len, 720);
  for (size_t i = 0; i < k; ++i) {
    const float w = float(i) / float(k);
    samples[i] *= w;
    samples[len - 1 - i] *= w;
  }
}

void master(std::vector<float> &samples, const Progress &progress) {
  progress.report("mastering", 93.0f);
  if (!samples.empty()) high_pass_70(samples);
  audio::deplosive(samples, kRate);
  progress.report("mastering", 96.0f);
  if (!samples.empty()) audio::gain_rider(samples, kRate);
  audio::loudnorm(samples, kRate, -16.0);
  audio::settle_loudness(samples, kRate, -16.0);
  if (!samples.empty()) fade_ends(samples);
}

}  // namespace sidon
