// The enhancement engine's own signal work per minute of audio, model time excluded: the input features and
// stitching of the model windows (the model answers silence at once), the guided blend, and the mastering chain.
// Each is printed as a real-time factor (audio seconds per second of work) and as a ratio to a reference measured
// in the same run (plain 1024-point FFT frames over the same minute), so slow or busy machines still compare.
#include "audio/fft.h"
#include "audio/resample.h"
#include "sidon/blend.h"
#include "sidon/master.h"
#include "sidon/windows.h"
#include "tests/engine/voice_signal.h"

#include <chrono>
#include <cmath>
#include <complex>
#include <cstdio>
#include <functional>
#include <vector>

namespace {

constexpr double kSeconds = 60.0;

// Best of a few runs, in seconds.
double best_time(const std::function<void()> &work, int runs = 3) {
  double best = 1e30;
  for (int r = 0; r < runs; ++r) {
    const auto t0 = std::chrono::steady_clock::now();
    work();
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  return best;
}

}  // namespace

int main() {
  const std::vector<float> voice48 = voice_signal::voice(48000, kSeconds, 1, 12);
  const std::vector<float> voice16 = audio::resample(voice48, 48000, 16000);
  std::vector<float> model48 = voice_signal::voice(48000, kSeconds, 2, 12);

  const double reference = best_time([&] {
    audio::fft::RealFft fft(1024);
    std::vector<std::complex<float>> spectrum(fft.bins());
    for (size_t at = 0; at + 1024 <= voice48.size(); at += 256) fft.forward(voice48.data() + at, spectrum.data());
  });

  const double features = best_time([&] {
    sidon::WindowModel silence = [](const std::vector<float> &) -> cc::Result<std::vector<float>> {
      return std::vector<float>(479040, 0.0f);
    };
    (void)sidon::run_windows(voice16, voice48.size(), silence, {});
  });

  const double blend = best_time([&] {
    std::vector<float> E = model48;
    sidon::guided_blend(E, voice48, 48000, 0.5f);
  });

  const double mastering = best_time([&] {
    std::vector<float> x = voice48;
    sidon::master(x, sidon::Progress::silent());
  });

  std::printf("engine signal work per minute of audio (model time excluded)\n");
  std::printf("%-28s %10s %14s %12s\n", "stage", "ms/minute", "real-time x", "vs reference");
  auto row = [&](const char *name, double seconds) {
    std::printf("%-28s %10.1f %14.1f %12.2f\n", name, seconds * 1e3, kSeconds / seconds, seconds / reference);
  };
  row("reference (1024-pt FFT)", reference);
  row("features + windows", features);
  row("guided blend", blend);
  row("mastering chain", mastering);
  row("all three", features + blend + mastering);
  return 0;
}
