#include "audio/resample.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

namespace audio {
namespace {

constexpr int kTaps = 256;              // sinc length
constexpr int kHalf = kTaps / 2;        // the read position starts this many input samples early
constexpr int kPhases = 256;            // table points per input sample, linearly interpolated
constexpr size_t kChunk = 1024;         // input frames fed per step
constexpr double kCutoff = 0.95;        // of the lower rate's Nyquist frequency

// Rows of the oversampled kernel, each laid out for a forward dot product with the 256 input samples around a
// position: row s holds the kernel at fractional offset s / kPhases. Row kPhases is the next integer step, so
// linear interpolation between rows s and s + 1 never needs a special case.
class SincTable {
 public:
  explicit SincTable(double cutoff) : rows_(size_t(kPhases + 1) * kTaps, 0.0f) {
    const size_t total = size_t(kTaps) * kPhases;
    std::vector<double> kernel(total + 1, 0.0);  // the point at `total` lies past the window: 0
    double sum = 0.0;
    for (size_t j = 0; j < total; ++j) {
      // Blackman-Harris (periodic) squared, over the whole oversampled span.
      const double x = double(j) / double(total);
      const double bh = 0.35875 - 0.48829 * std::cos(2 * M_PI * x) + 0.14128 * std::cos(4 * M_PI * x) -
                        0.01168 * std::cos(6 * M_PI * x);
      const double arg = (double(j) - double(total / 2)) * cutoff / kPhases;
      const double sinc = arg == 0.0 ? 1.0 : std::sin(M_PI * arg) / (M_PI * arg);
      kernel[j] = bh * bh * sinc;
      sum += kernel[j];
    }
    const double norm = sum / kPhases;  // unity gain at DC for every phase
    for (int s = 0; s <= kPhases; ++s)
      for (int p = 0; p < kTaps; ++p)
        rows_[size_t(s) * kTaps + p] = float(kernel[size_t(kTaps - 1 - p) * kPhases + size_t(s)] / norm);
  }

  const float *row(int phase) const { return &rows_[size_t(phase) * kTaps]; }

 private:
  std::vector<float> rows_;
};

typedef float Lanes __attribute__((vector_size(32)));

// The one hot loop: 256 multiply-adds in eight lanes; an AVX2 build is picked at run time where available.
__attribute__((target_clones("avx2,fma", "default"))) float dot256(const float *x, const float *h) {
  Lanes acc = {0, 0, 0, 0, 0, 0, 0, 0};
  for (int i = 0; i < kTaps; i += 8) {
    Lanes a, b;
    std::memcpy(&a, x + i, sizeof a);
    std::memcpy(&b, h + i, sizeof b);
    acc += a * b;
  }
  return ((acc[0] + acc[1]) + (acc[2] + acc[3])) + ((acc[4] + acc[5]) + (acc[6] + acc[7]));
}

std::vector<float> resample_sinc(const std::vector<float> &x, double ratio) {
  const double step = 1.0 / ratio;  // input samples per output sample
  const double cutoff = ratio >= 1.0 ? kCutoff : kCutoff * ratio;
  const SincTable table(cutoff);
  const size_t n = x.size();
  const size_t chunks = (n + kChunk - 1) / kChunk;

  std::vector<float> out;
  out.reserve(size_t(ratio * double(n)) + kChunk);
  float window[kTaps];
  uint64_t k = 0;
  for (size_t c = 0; c < chunks; ++c) {
    // Everything up to the end of this chunk is known (zeros past the input): emit each output whose window fits.
    const double chunk_end = double((c + 1) * kChunk);
    for (; double(k) * step < chunk_end; ++k) {
      const double position = (double(k) * step - kHalf) * kPhases;
      const double cell = std::floor(position);
      const auto index = int64_t(cell);
      const int64_t whole = index >= 0 ? index / kPhases : -((-index + kPhases - 1) / kPhases);
      const int phase = int(index - whole * kPhases);
      const float frac = float(position - cell);
      const int64_t first = whole - (kHalf - 1);
      const float *taps;
      if (first >= 0 && uint64_t(first) + kTaps <= n) {
        taps = x.data() + first;
      } else {
        for (int p = 0; p < kTaps; ++p) {
          const int64_t i = first + p;
          window[p] = (i >= 0 && uint64_t(i) < n) ? x[size_t(i)] : 0.0f;
        }
        taps = window;
      }
      const float v0 = dot256(taps, table.row(phase));
      out.push_back(frac == 0.0f ? v0 : v0 + frac * (dot256(taps, table.row(phase + 1)) - v0));
    }
  }
  return out;
}

}  // namespace

std::vector<float> resample_linear(const std::vector<float> &x, double ratio) {
  if (x.empty()) return {};
  const size_t len = x.size();
  const size_t out_len = std::max<size_t>(size_t(std::llround(ratio * double(len))), 1);
  std::vector<float> out(out_len);
  for (size_t i = 0; i < out_len; ++i) {
    const double pos = double(i) / ratio;
    const size_t i0 = std::min(size_t(std::floor(pos)), len - 1);
    const size_t i1 = std::min(i0 + 1, len - 1);
    const auto frac = float(std::clamp(pos - double(i0), 0.0, 1.0));
    out[i] = x[i0] + (x[i1] - x[i0]) * frac;
  }
  return out;
}

std::vector<float> resample(const std::vector<float> &samples, uint32_t from_rate, uint32_t to_rate) {
  if (samples.empty()) return {};
  if (from_rate == 0 || to_rate == 0 || from_rate == to_rate) return samples;
  const double ratio = double(to_rate) / double(from_rate);
  try {
    return resample_sinc(samples, ratio);
  } catch (const std::bad_alloc &) {
    return resample_linear(samples, ratio);
  }
}

}  // namespace audio
