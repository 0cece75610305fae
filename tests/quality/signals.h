// Test signals of the analysis tests whose measurements are known in advance.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace signals {

// A steady voice: a fundamental with 1/h harmonics up to 12 kHz (or the rate's limit), in 200 ms syllables with
// 50 ms pauses, over a very faint background: at 48 kHz every metric reads clean.
inline std::vector<float> harmonic_voice(int rate, double seconds, double f0 = 250, unsigned seed = 5) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> floor(0.0, 3e-5);
  std::vector<float> x(size_t(seconds * rate));
  for (size_t i = 0; i < x.size(); ++i) {
    const double t = double(i) / rate;
    const double syllable = std::fmod(t, 0.25) < 0.2 ? std::sin(M_PI * std::fmod(t, 0.25) / 0.2) : 0.0;
    double v = 0;
    for (int h = 1; h * f0 < std::min(12000.0, rate / 2.0); ++h) v += std::sin(2 * M_PI * f0 * h * t) / h;
    x[i] = float(0.15 * syllable * v + floor(rng));
  }
  return x;
}

// One character per 500 ms block: '#' a voice-like tone burst, anything else digital silence.
inline std::vector<float> activity(const std::string &blocks, int rate) {
  const size_t block = size_t(rate / 2);
  std::vector<float> x(blocks.size() * block, 0.0f);
  for (size_t b = 0; b < blocks.size(); ++b)
    if (blocks[b] == '#')
      for (size_t i = 0; i < block; ++i) x[b * block + i] = float(0.2 * std::sin(2 * M_PI * 180.0 * double(i) / rate));
  return x;
}

}  // namespace signals
