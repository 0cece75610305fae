// Moving a mono signal between sample rates with a band-limited windowed-sinc interpolator.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace audio {

class SincTable;

// The resampler's output piece by piece: any range of the samples resample() gives, computed from just the part of
// the input they read, with the very same arithmetic. A long signal can so be converted window by window without
// holding the whole result. Equal rates or a rate of 0 give the input unchanged, as resample() does.
class SincResampler {
 public:
  SincResampler(uint32_t from_rate, uint32_t to_rate);
  ~SincResampler();
  SincResampler(SincResampler &&) noexcept;

  // The number of samples resample() gives for n input samples.
  size_t output_length(size_t n) const;

  // The input samples [first, last) that output samples [k0, k1) read, within [0, n).
  struct Span {
    size_t first = 0, last = 0;
  };
  Span input_span(size_t k0, size_t k1, size_t n) const;

  // Output samples [k0, k1) of an input of n samples into out. `in` points at input sample `offset` and must hold
  // every sample of input_span(k0, k1, n).
  void render(const float *in, size_t offset, size_t n, size_t k0, size_t k1, float *out) const;

 private:
  double step_ = 1.0;  // input samples per output sample
  std::unique_ptr<SincTable> table_;  // none when the rates are equal
};

// Never fails. Empty in → empty out; a rate of 0 or equal rates → a copy. Otherwise the input is fed in chunks of
// 1024 samples (the last padded with zeros) and the output is not trimmed: its content is late by 128 input
// samples (128 × to/from output samples; the first samples fade in from silence) and it ends with the resampled
// padding, so its length is about ceil(len / 1024) × 1024 × to/from. Callers that need an exact length cut it.
std::vector<float> resample(const std::vector<float> &samples, uint32_t from_rate, uint32_t to_rate);

// The same conversion of a signal handed over for good: its memory goes back to the system as the conversion moves
// past it, so a long signal and its converted copy are never both whole in memory. The samples equal resample()'s.
std::vector<float> resample(std::vector<float> &&samples, uint32_t from_rate, uint32_t to_rate);

// Gives the whole memory pages among samples [*released, upto) of a signal back to the system; they read as 0
// afterwards. *released advances to the first sample not given back. For signals that are only read forward once.
void release_read(const std::vector<float> &samples, size_t *released, size_t upto);

// The linear interpolation the resampler falls back to: aligned and exactly max(round(ratio × len), 1) long.
std::vector<float> resample_linear(const std::vector<float> &samples, double ratio);

}  // namespace audio
