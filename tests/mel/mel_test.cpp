// Input features against a straightforward double-precision computation written here from the definition
// (direct DFT, no FFT library): sizes, values, normalisation and the constant-input case.
#include "mel/mel.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

namespace {

// Kaldi-style filter banks as defined: 25 ms Povey frames, DC removal, pre-emphasis 0.97, 512-point power
// spectrum, 80 triangular mel filters 20 Hz..8 kHz, log with an epsilon floor; normalised per bin; pairs stacked.
std::vector<double> reference_features(const std::vector<float> &x) {
  const size_t n = x.size();
  if (n < 400) return {};
  const size_t frames = (n - 400) / 160 + 1;
  auto mel = [](double hz) { return 1127.0 * std::log(1.0 + hz / 700.0); };
  const double lo = mel(20.0), step = (mel(8000.0) - lo) / 81.0;

  std::vector<double> cos_table(512), sin_table(512);
  for (size_t i = 0; i < 512; ++i) {
    cos_table[i] = std::cos(2.0 * M_PI * double(i) / 512.0);
    sin_table[i] = std::sin(2.0 * M_PI * double(i) / 512.0);
  }
  std::vector<double> feats(frames * 80);
  for (size_t f = 0; f < frames; ++f) {
    std::vector<double> s(400);
    double mean = 0;
    for (size_t i = 0; i < 400; ++i) mean += (s[i] = double(x[f * 160 + i]) * 32768.0);
    mean /= 400.0;
    for (double &v : s) v -= mean;
    std::vector<double> e(400);
    e[0] = s[0] - 0.97 * s[0];
    for (size_t i = 1; i < 400; ++i) e[i] = s[i] - 0.97 * s[i - 1];
    for (size_t i = 0; i < 400; ++i) e[i] *= std::pow(0.5 - 0.5 * std::cos(2.0 * M_PI * double(i) / 399.0), 0.85);
    std::vector<double> power(256);
    for (size_t k = 0; k < 256; ++k) {
      double re = 0, im = 0;
      for (size_t i = 0; i < 400; ++i) {
        re += e[i] * cos_table[(k * i) % 512];
        im -= e[i] * sin_table[(k * i) % 512];
      }
      power[k] = re * re + im * im;
    }
    for (size_t m = 0; m < 80; ++m) {
      const double l = lo + double(m) * step, c = l + step, r = c + step;
      double energy = 0;
      for (size_t k = 0; k < 256; ++k) {
        const double mk = mel(double(k) * 31.25);
        if (mk > l && mk < r) energy += power[k] * (mk <= c ? (mk - l) / (c - l) : (r - mk) / (r - c));
      }
      feats[f * 80 + m] = std::log(std::max(energy, 1.1920929e-7));
    }
  }
  if (frames >= 2) {
    for (size_t m = 0; m < 80; ++m) {
      double mean = 0, var = 0;
      for (size_t f = 0; f < frames; ++f) mean += feats[f * 80 + m];
      mean /= double(frames);
      for (size_t f = 0; f < frames; ++f) var += (feats[f * 80 + m] - mean) * (feats[f * 80 + m] - mean);
      var /= double(frames - 1);
      for (size_t f = 0; f < frames; ++f) feats[f * 80 + m] = (feats[f * 80 + m] - mean) / std::sqrt(var + 1e-7);
    }
  }
  feats.resize(frames / 2 * 160);
  return feats;
}

// Voice-like test signal: a gliding harmonic tone whose loudness changes, plus a little noise.
std::vector<float> test_signal(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> noise(0.0f, 0.01f);
  std::vector<float> x(n);
  double phase = 0;
  for (size_t i = 0; i < n; ++i) {
    const double t = double(i) / 16000.0;
    phase += 2.0 * M_PI * (140.0 + 40.0 * std::sin(2.0 * M_PI * 0.7 * t)) / 16000.0;
    const double envelope = 0.2 + 0.18 * std::sin(2.0 * M_PI * 1.3 * t);
    double v = 0;
    for (int h = 1; h <= 12; ++h) v += std::sin(double(h) * phase) / double(h);
    x[i] = float(envelope * v * 0.4) + noise(rng);
  }
  return x;
}

TEST(InputFeatures, SizesFollowTheFrameArithmetic) {
  struct Case {
    size_t samples, rows;
  };
  const Case cases[] = {{0, 0}, {399, 0}, {400, 0}, {559, 0}, {560, 1}, {720, 1}, {880, 2}, {160000, 499}};
  for (const Case &c : cases) {
    std::vector<float> x = test_signal(c.samples, 1);
    mel::Features f = mel::input_features(x.data(), x.size());
    EXPECT_EQ(f.rows, c.rows) << c.samples;
    EXPECT_EQ(f.values.size(), c.rows * 160) << c.samples;
  }
}

TEST(InputFeatures, MatchTheDefinition) {
  // Full model window, a two-frame input (normalised with n − 1 = 1) and an odd frame count (the last frame
  // counts in the normalisation but is dropped from the rows).
  for (size_t n : {size_t(160000), size_t(560), size_t(400 + 160 * 10)}) {
    std::vector<float> x = test_signal(n, unsigned(n));
    mel::Features got = mel::input_features(x.data(), x.size());
    std::vector<double> want = reference_features(x);
    ASSERT_EQ(got.values.size(), want.size()) << n;
    double worst = 0;
    for (size_t i = 0; i < want.size(); ++i) worst = std::max(worst, std::abs(double(got.values[i]) - want[i]));
    // Normalised values lie within a few units; single-precision logs and sums agree with double to ~1e-4.
    EXPECT_LT(worst, 2e-3) << n;
  }
}

TEST(InputFeatures, ConstantInputIsAllZero) {
  // Mean removal leaves silence: every energy takes the log floor, and with no variance every value is 0.
  std::vector<float> x(16000, 0.25f);
  mel::Features f = mel::input_features(x.data(), x.size());
  ASSERT_EQ(f.rows, 49u);
  for (float v : f.values) ASSERT_EQ(v, 0.0f);
}

}  // namespace
