// The guided blend on generated signals: what passes untouched, alignment, level match, mask depth, bandwidth
// extension and silence.
#include "sidon/blend.h"

#include "audio/fft.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <random>

namespace {

constexpr uint32_t kRate = 48000;
// The first frame's window starts at 0, so its first few samples carry window weights under the 1e-6 floor and
// come out faded: comparisons with the recording start after them.
constexpr size_t kSettled = 16;

// White noise bursts at a syllable rate: full-band, with onsets for the alignment to find.
std::vector<float> bursty_noise(size_t n, unsigned seed, float level = 0.1f) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> noise(0.0f, 1.0f);
  std::uniform_real_distribution<float> syllable(0.05f, 1.0f);
  std::vector<float> x(n);
  float envelope = 1.0f;
  for (size_t i = 0; i < n; ++i) {
    if (i % 9600 == 0) envelope = syllable(rng);  // a new "syllable" every 200 ms
    x[i] = level * envelope * noise(rng);
  }
  return x;
}

std::vector<float> tone(size_t n, double hz, float amplitude) {
  std::vector<float> x(n);
  for (size_t i = 0; i < n; ++i) x[i] = amplitude * float(std::sin(2.0 * M_PI * hz * double(i) / kRate));
  return x;
}

// Amplitude of one frequency over samples [from, to).
double amplitude_at(const std::vector<float> &x, double hz, size_t from, size_t to) {
  double re = 0, im = 0;
  for (size_t i = from; i < to; ++i) {
    re += x[i] * std::cos(2.0 * M_PI * hz * double(i) / kRate);
    im += x[i] * std::sin(2.0 * M_PI * hz * double(i) / kRate);
  }
  return 2.0 * std::hypot(re, im) / double(to - from);
}

double max_difference(const std::vector<float> &a, const std::vector<float> &b, size_t from, size_t to) {
  double worst = 0;
  for (size_t i = from; i < to; ++i) worst = std::max(worst, double(std::abs(a[i] - b[i])));
  return worst;
}

TEST(GuidedBlend, ShortInputIsLeftAlone) {
  std::vector<float> O = bursty_noise(4095, 1), E = bursty_noise(5000, 2);
  const std::vector<float> before = E;
  sidon::guided_blend(E, O, kRate, 1.0f);
  EXPECT_EQ(E, before);
}

TEST(GuidedBlend, ModelEqualToRecordingGivesTheRecording) {
  // Full-band recording (no model spectrum added) and the same model output: the mask is 1 wherever there is
  // sound, so overlap-add gives the recording back within float rounding. Lengths: no alignment, coarse and fine.
  for (size_t n : {size_t(6000), size_t(40000), size_t(150000)}) {
    const std::vector<float> O = bursty_noise(n, unsigned(n));
    std::vector<float> E = O;
    sidon::guided_blend(E, O, kRate, 1.0f);
    EXPECT_LT(max_difference(E, O, kSettled, n), 1e-4) << n;
  }
}

TEST(GuidedBlend, QuieterModelIsLevelMatchedFirst) {
  // Half the level everywhere: level match finds g = 0.5, so no cell is masked.
  const size_t n = 96000;
  const std::vector<float> O = bursty_noise(n, 5);
  std::vector<float> E = O;
  for (float &v : E) v *= 0.5f;
  EXPECT_NEAR(sidon::detail::level_gain(E.data(), O.data(), n, kRate), 0.5f, 1e-4f);
  sidon::guided_blend(E, O, kRate, 1.0f);
  EXPECT_LT(max_difference(E, O, kSettled, n), 1e-4);
}

TEST(GuidedBlend, DelayedModelIsShiftedBack) {
  const size_t n = 240000;
  const std::vector<float> O = bursty_noise(n, 7);
  struct Case {
    long delay;  // E[i] = O[i - delay]
  };
  for (Case c : {Case{480}, Case{-480}, Case{0}, Case{4130}, Case{-37}}) {
    std::vector<float> E(n, 0.0f);
    for (long i = 0; i < long(n); ++i)
      if (i - c.delay >= 0 && i - c.delay < long(n)) E[i] = O[i - c.delay];
    EXPECT_EQ(sidon::detail::alignment_shift(E.data(), O.data(), n, kRate), c.delay) << c.delay;
  }
  // Applied: E[j] lines up with O[j], so the mask is 1 and the recording comes back (a misaligned noise model
  // would give a mask scattered around 1). The last 480 samples of E had nothing to take; the mask looks ±2 frames
  // around each frame, so the end is left out of the comparison.
  std::vector<float> E(n, 0.0f);
  for (size_t i = 480; i < n; ++i) E[i] = O[i - 480];
  sidon::guided_blend(E, O, kRate, 1.0f);
  EXPECT_LT(max_difference(E, O, kSettled, n - 2048), 1e-4);
}

TEST(GuidedBlend, MaskDepthFollowsTheAmount) {
  // The recording holds a 500 Hz and a 1500 Hz tone over quiet full-band noise; the model kept only 500 Hz.
  // At 1500 Hz the mask bottoms out at 0.001 (−60 dB) raised to the amount.
  const size_t n = 96000;
  const std::vector<float> noise = bursty_noise(n, 11, 1e-4f);
  const std::vector<float> low = tone(n, 500.0, 0.3f), high = tone(n, 1500.0, 0.3f);
  std::vector<float> O(n), model(n);
  for (size_t i = 0; i < n; ++i) {
    O[i] = low[i] + high[i] + noise[i];
    model[i] = low[i] + noise[i];
  }
  struct Case {
    float amount;
    double expected_db;
  };
  for (Case c : {Case{1.0f, -60.0}, Case{0.5f, -30.0}, Case{0.1f, -6.0}}) {
    std::vector<float> E = model;
    sidon::guided_blend(E, O, kRate, c.amount);
    const double kept = amplitude_at(E, 500.0, 24000, 72000), masked = amplitude_at(E, 1500.0, 24000, 72000);
    EXPECT_NEAR(kept, 0.3, 0.01) << c.amount;
    EXPECT_NEAR(20.0 * std::log10(masked / 0.3), c.expected_db, 1.0) << c.amount;
  }
}

TEST(GuidedBlend, BandLimitedRecordingGainsTheModelsHighs) {
  // Recording: noise with nothing above 4 kHz (a narrow-band take); model: the same plus a 10 kHz tone.
  const size_t n = 96000;
  std::vector<float> O = bursty_noise(n, 29);
  {
    audio::fft::RealFft fft(n);
    std::vector<std::complex<float>> spectrum(fft.bins());
    fft.forward(O.data(), spectrum.data());
    for (size_t k = 0; k < spectrum.size(); ++k)
      if (double(k) * kRate / double(n) > 4000.0) spectrum[k] = 0.0f;
    fft.inverse(spectrum.data(), O.data());
    for (float &v : O) v /= float(n);
  }
  const std::vector<float> hf = tone(n, 10000.0, 0.05f);
  std::vector<float> E(n);
  for (size_t i = 0; i < n; ++i) E[i] = O[i] + hf[i];

  EXPECT_NEAR(sidon::detail::bandwidth(O.data(), n, kRate), 4000.0f, 50.0f);
  sidon::guided_blend(E, O, kRate, 1.0f);
  EXPECT_NEAR(amplitude_at(E, 10000.0, 24000, 72000), 0.05, 0.0025) << "the model's highs come through";
  // Well below the crossover the recording is kept as it was.
  EXPECT_NEAR(amplitude_at(E, 1000.0, 24000, 72000), amplitude_at(O, 1000.0, 24000, 72000), 1e-4);

  // A full-band recording takes nothing from the model.
  EXPECT_EQ(sidon::detail::bandwidth(bursty_noise(n, 3).data(), n, kRate), 24000.0f);
}

TEST(GuidedBlend, SilentRecordingGivesSilence) {
  const size_t n = 70000;
  const std::vector<float> O(n, 0.0f);
  std::vector<float> E = bursty_noise(n, 13);
  EXPECT_EQ(sidon::detail::level_gain(E.data(), O.data(), n, kRate), 1.0f);
  EXPECT_EQ(sidon::detail::bandwidth(O.data(), n, kRate), 24000.0f);
  sidon::guided_blend(E, O, kRate, 1.0f);
  for (size_t i = 0; i < n; ++i) ASSERT_EQ(E[i], 0.0f) << i;
}

TEST(OnsetEnvelope, OneValuePerWholeBlockWithZeroMean) {
  const std::vector<float> x = bursty_noise(48000 + 47, 17);
  const std::vector<float> env = sidon::onset_envelope(x.data(), x.size(), kRate, 48);
  ASSERT_EQ(env.size(), 1000u);
  double sum = 0;
  for (float v : env) sum += v;
  EXPECT_NEAR(sum / 1000.0, 0.0, 1e-4);
  // Blocks inside a loud syllable sit above those of a quiet one.
  const std::vector<float> quiet_then_loud = [] {
    std::vector<float> q = bursty_noise(9600, 19, 0.01f), l = bursty_noise(9600, 23, 0.5f);
    q.insert(q.end(), l.begin(), l.end());
    return q;
  }();
  const std::vector<float> e2 = sidon::onset_envelope(quiet_then_loud.data(), quiet_then_loud.size(), kRate, 48);
  EXPECT_LT(e2[100], 0.0f);
  EXPECT_GT(e2[300], 0.0f);
}

}  // namespace
