// Signals and files the audio tests generate for themselves, and the measurements they compare with.
#pragma once

#include "tests/rig/rig.h"

#include <cstdint>
#include <string>
#include <vector>

namespace fixtures {

// Runs a command (no shell) and fails the calling test when it does not exit with 0.
void must_run(const std::vector<std::string> &argv);

// A 16-bit or 32-bit-float WAV (frames interleaved for several channels) with a canonical header.
void write_wav(const std::string &path, const std::vector<float> &interleaved, int rate, int channels,
               bool float32 = true);

std::vector<float> sine(double freq, double amplitude, int rate, double seconds);

// White noise in −amplitude..amplitude from a fixed seed.
std::vector<float> noise(double amplitude, int rate, double seconds, uint32_t seed = 1);

// Pink noise scaled to a given RMS, from a fixed seed.
std::vector<float> pink_noise(double rms, int rate, double seconds, uint32_t seed = 7);

double rms(const std::vector<float> &x, size_t from = 0, size_t count = SIZE_MAX);
double peak(const std::vector<float> &x);

// Normalised correlation of a and b at the lag (b shifted against a, |lag| ≤ max_lag) where they agree best,
// found with the FFT; lag is set to that shift (b[i + lag] ~ a[i]).
double best_correlation(const std::vector<float> &a, const std::vector<float> &b, int max_lag, int *lag = nullptr);

// Spoken English from espeak-ng, resampled by sox to `rate`, as a 32-bit float WAV; answers its path.
std::string speech_wav(const rig::TempDir &dir, int rate);

}  // namespace fixtures
