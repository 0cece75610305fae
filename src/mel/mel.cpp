#include "mel/mel.h"

#include "audio/fft.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>

namespace mel {

namespace {

constexpr float kInputScale = 32768.0f;
constexpr float kPreEmphasis = 0.97f;
constexpr float kWindowExponent = 0.85f;
constexpr float kLogFloor = 1.1920929e-7f;  // single-precision epsilon
constexpr float kVarianceFloor = 1e-7f;
constexpr float kLowEdgeHz = 20.0f;
constexpr float kHighEdgeHz = 8000.0f;
constexpr float kBinHz = 16000.0f / float(kFftSize);
constexpr size_t kBins = kFftSize / 2 + 1;  // 257; the last (Nyquist) has no weight

float mel_of(float hz) { return 1127.0f * std::log(1.0f + hz / 700.0f); }

// Povey window: a Hann window raised to 0.85.
std::array<float, kFrameLength> povey_window() {
  std::array<float, kFrameLength> w{};
  const double step = 2.0 * M_PI / double(kFrameLength - 1);
  for (size_t i = 0; i < kFrameLength; ++i)
    w[i] = std::pow(0.5f - 0.5f * float(std::cos(step * double(i))), kWindowExponent);
  return w;
}

// weights[m][k]: weight of FFT bin k in filter m; 82 edge points equally spaced in mel from 20 Hz to 8 kHz.
struct Filter {
  size_t first = 0, last = 0;  // the bins [first, last) of non-zero weight
  std::array<float, kBins> weights{};
};

std::vector<Filter> filter_bank() {
  const float low = mel_of(kLowEdgeHz);
  const float delta = (mel_of(kHighEdgeHz) - low) / float(kMelBins + 1);
  std::vector<Filter> filters(kMelBins);
  for (size_t m = 0; m < kMelBins; ++m) {
    const float left = low + float(m) * delta;
    const float centre = low + float(m + 1) * delta;
    const float right = low + float(m + 2) * delta;
    Filter &filter = filters[m];
    for (size_t k = 0; k + 1 < kBins; ++k) {
      const float mk = mel_of(float(k) * kBinHz);
      const float rising = (mk - left) / (centre - left);
      const float falling = (right - mk) / (right - centre);
      filter.weights[k] = std::max(0.0f, std::min(rising, falling));
    }
    // A triangle covers a few bins; the zero weights around it add exactly nothing to the energy.
    while (filter.first < kBins && filter.weights[filter.first] == 0.0f) ++filter.first;
    filter.last = kBins;
    while (filter.last > filter.first && filter.weights[filter.last - 1] == 0.0f) --filter.last;
  }
  return filters;
}

}  // namespace

Features input_features(const float *samples, size_t count) {
  Features out;
  if (count < kFrameLength) return out;
  const size_t frames = (count - kFrameLength) / kFrameHop + 1;

  const auto window = povey_window();
  const auto filters = filter_bank();
  audio::fft::RealFft transform(kFftSize);
  std::array<float, kFftSize> buffer{};
  std::array<std::complex<float>, kBins> spectrum{};
  std::array<float, kBins> power{};

  std::vector<float> energies(frames * kMelBins);
  for (size_t f = 0; f < frames; ++f) {
    const float *frame = samples + f * kFrameHop;
    float sum = 0.0f;
    for (size_t i = 0; i < kFrameLength; ++i) {
      buffer[i] = frame[i] * kInputScale;
      sum += buffer[i];
    }
    const float mean = sum / float(kFrameLength);
    for (size_t i = 0; i < kFrameLength; ++i) buffer[i] -= mean;
    // Backwards, so each step still sees the unchanged previous sample.
    for (size_t i = kFrameLength - 1; i > 0; --i) buffer[i] -= kPreEmphasis * buffer[i - 1];
    buffer[0] -= kPreEmphasis * buffer[0];
    for (size_t i = 0; i < kFrameLength; ++i) buffer[i] *= window[i];
    std::fill(buffer.begin() + kFrameLength, buffer.end(), 0.0f);

    transform.forward(buffer.data(), spectrum.data());
    for (size_t k = 0; k < kBins; ++k) power[k] = std::norm(spectrum[k]);
    for (size_t m = 0; m < kMelBins; ++m) {
      const Filter &filter = filters[m];
      float energy = 0.0f;
      for (size_t k = filter.first; k < filter.last; ++k) energy += power[k] * filter.weights[k];
      energies[f * kMelBins + m] = std::log(std::max(energy, kLogFloor));
    }
  }

  if (frames >= 2) {
    // Sums in double: identical values then give a mean equal to each of them, so a flat bin ends exactly at 0.
    for (size_t m = 0; m < kMelBins; ++m) {
      double sum = 0.0;
      for (size_t f = 0; f < frames; ++f) sum += energies[f * kMelBins + m];
      const float mean = float(sum / double(frames));
      double squares = 0.0;
      for (size_t f = 0; f < frames; ++f) {
        const double d = double(energies[f * kMelBins + m] - mean);
        squares += d * d;
      }
      const float deviation = std::sqrt(float(squares / double(frames - 1)) + kVarianceFloor);
      for (size_t f = 0; f < frames; ++f)
        energies[f * kMelBins + m] = (energies[f * kMelBins + m] - mean) / deviation;
    }
  }

  // Frame-major, so the first rows × 160 values are already the stacked pairs; an odd last frame is dropped.
  out.rows = frames / 2;
  energies.resize(out.rows * kRowWidth);
  out.values = std::move(energies);
  return out;
}

}  // namespace mel
