// A speech-like test signal, shared by the engine tests and the engine benchmark: a gliding harmonic voice in
// 200 ms syllables with 50 ms pauses, over faint noise.
#pragma once

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace voice_signal {

inline std::vector<float> voice(uint32_t rate, double seconds, unsigned seed = 1, int harmonics = 20) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> noise(0.0f, 0.002f);
  const size_t n = size_t(seconds * rate);
  std::vector<float> x(n);
  double phase = 0;
  for (size_t i = 0; i < n; ++i) {
    const double t = double(i) / rate;
    phase += 2.0 * M_PI * (130.0 + 30.0 * std::sin(2.0 * M_PI * 0.9 * t)) / rate;
    const double syllable = std::fmod(t, 0.25) < 0.2 ? std::sin(M_PI * std::fmod(t, 0.25) / 0.2) : 0.0;
    double v = 0;
    for (int h = 1; h <= harmonics && h * 160.0 < rate / 2.0; ++h) v += std::sin(h * phase) / h;
    x[i] = float(0.2 * syllable * v) + noise(rng);
  }
  return x;
}

}  // namespace voice_signal
