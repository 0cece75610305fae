// A real-input FFT of one size on FFTW single precision, for the engine's features and blend.
#pragma once

#include <complex>
#include <cstddef>

namespace mel {

class RealFft {
 public:
  explicit RealFft(size_t size);  // plans are made under one process-wide lock (FFTW's planner is not thread-safe)
  ~RealFft();
  RealFft(const RealFft &) = delete;
  RealFft &operator=(const RealFft &) = delete;

  size_t size() const { return size_; }
  size_t bins() const { return size_ / 2 + 1; }
  // size real samples → bins complex values.
  void forward(const float *in, std::complex<float> *out);
  // bins complex values → size real samples, not scaled (a round trip multiplies by size).
  void inverse(const std::complex<float> *in, float *out);

 private:
  size_t size_;
  float *real_;
  std::complex<float> *spectrum_;
  void *forward_plan_;
  void *inverse_plan_;
};

}  // namespace mel
