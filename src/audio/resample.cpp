#include "audio/resample.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <sys/mman.h>
#include <unistd.h>

namespace audio {
namespace {

constexpr int kTaps = 256;              // sinc length
constexpr int kHalf = kTaps / 2;        // the read position starts this many input samples early
constexpr int kPhases = 256;            // table points per input sample, linearly interpolated
constexpr size_t kChunk = 1024;         // input frames fed per step
constexpr double kCutoff = 0.95;        // of the lower rate's Nyquist frequency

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

// Where output sample k reads: the first of its kTaps input samples, the kernel row and the fraction between rows.
struct Tap {
  int64_t first;
  int phase;
  float frac;
};

Tap tap_of(uint64_t k, double step) {
  const double position = (double(k) * step - kHalf) * kPhases;
  const double cell = std::floor(position);
  const auto index = int64_t(cell);
  const int64_t whole = index >= 0 ? index / kPhases : -((-index + kPhases - 1) / kPhases);
  return {whole - (kHalf - 1), int(index - whole * kPhases), float(position - cell)};
}

}  // namespace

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

SincResampler::SincResampler(uint32_t from_rate, uint32_t to_rate) {
  if (from_rate == 0 || to_rate == 0 || from_rate == to_rate) return;
  const double ratio = double(to_rate) / double(from_rate);
  step_ = 1.0 / ratio;
  table_ = std::make_unique<SincTable>(ratio >= 1.0 ? kCutoff : kCutoff * ratio);
}

SincResampler::~SincResampler() = default;
SincResampler::SincResampler(SincResampler &&) noexcept = default;

size_t SincResampler::output_length(size_t n) const {
  if (!table_ || n == 0) return n;
  // The input is fed in whole chunks (the last padded with zeros); every output whose position lies before the
  // end of the last chunk is given.
  const double end = double(((n + kChunk - 1) / kChunk) * kChunk);
  auto k = uint64_t(end / step_);
  while (k > 0 && double(k - 1) * step_ >= end) --k;
  while (double(k) * step_ < end) ++k;
  return size_t(k);
}

SincResampler::Span SincResampler::input_span(size_t k0, size_t k1, size_t n) const {
  if (k0 >= k1) return {};
  if (!table_) return {std::min(k0, n), std::min(k1, n)};
  auto clip = [n](int64_t i) { return size_t(std::clamp<int64_t>(i, 0, int64_t(n))); };
  return {clip(tap_of(k0, step_).first), clip(tap_of(k1 - 1, step_).first + kTaps)};
}

void SincResampler::render(const float *in, size_t offset, size_t n, size_t k0, size_t k1, float *out) const {
  if (!table_) {
    std::copy(in + (k0 - offset), in + (k1 - offset), out);
    return;
  }
  float window[kTaps];
  for (size_t k = k0; k < k1; ++k) {
    const Tap t = tap_of(k, step_);
    const float *taps;
    if (t.first >= 0 && uint64_t(t.first) + kTaps <= n) {
      taps = in + (size_t(t.first) - offset);
    } else {
      for (int p = 0; p < kTaps; ++p) {
        const int64_t i = t.first + p;
        window[p] = (i >= 0 && uint64_t(i) < n) ? in[size_t(i) - offset] : 0.0f;
      }
      taps = window;
    }
    const float v0 = dot256(taps, table_->row(t.phase));
    out[k - k0] = t.frac == 0.0f ? v0 : v0 + t.frac * (dot256(taps, table_->row(t.phase + 1)) - v0);
  }
}

void release_read(const std::vector<float> &samples, size_t *released, size_t upto) {
  upto = std::min(upto, samples.size());
  if (upto <= *released) return;
  const auto page = uintptr_t(::sysconf(_SC_PAGESIZE));
  const auto lo = (uintptr_t(samples.data() + *released) + page - 1) & ~(page - 1);
  const auto hi = uintptr_t(samples.data() + upto) & ~(page - 1);
  if (hi <= lo) return;
  ::madvise(reinterpret_cast<void *>(lo), hi - lo, MADV_DONTNEED);
  *released = (hi - uintptr_t(samples.data())) / sizeof(float);
}

std::vector<float> resample(std::vector<float> &&samples, uint32_t from_rate, uint32_t to_rate) {
  if (samples.empty()) return {};
  if (from_rate == 0 || to_rate == 0 || from_rate == to_rate) return std::move(samples);
  const std::vector<float> input = std::move(samples);
  try {
    const SincResampler resampler(from_rate, to_rate);
    const size_t n = input.size();
    std::vector<float> out;
    out.reserve(resampler.output_length(n));
    // The output grows block by block behind the input it no longer reads.
    constexpr size_t kBlock = size_t(1) << 16;
    size_t released = 0;
    for (size_t k0 = 0, total = resampler.output_length(n); k0 < total; k0 += kBlock) {
      const size_t k1 = std::min(total, k0 + kBlock);
      out.resize(k1);
      resampler.render(input.data(), 0, n, k0, k1, out.data() + k0);
      if (k1 < total) release_read(input, &released, resampler.input_span(k1, total, n).first);
    }
    return out;
  } catch (const std::bad_alloc &) {
    return resample_linear(input, double(to_rate) / double(from_rate));
  }
}

std::vector<float> resample(const std::vector<float> &samples, uint32_t from_rate, uint32_t to_rate) {
  if (samples.empty()) return {};
  if (from_rate == 0 || to_rate == 0 || from_rate == to_rate) return samples;
  try {
    const SincResampler resampler(from_rate, to_rate);
    const size_t n = samples.size();
    std::vector<float> out(resampler.output_length(n));
    resampler.render(samples.data(), 0, n, 0, out.size(), out.data());
    return out;
  } catch (const std::bad_alloc &) {
    return resample_linear(samples, double(to_rate) / double(from_rate));
  }
}

}  // namespace audio
