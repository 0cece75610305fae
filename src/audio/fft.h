// One FFT for the whole program and the native library: FFTW in single precision. Plans are made under FFTW's
// own planner lock (one for the process, whichever copy of this wrapper asks) with FFTW_ESTIMATE, so making one
// never measures and never blocks long; executing a plan is thread-safe, so each RealFft can run on its own
// thread.
#pragma once

#include <complex>
#include <cstddef>
#include <vector>

namespace audio::fft {

// A real-to-complex transform of a fixed size n (any n ≥ 1), unnormalised like FFTW: inverse(forward(x)) = n·x.
class RealFft {
 public:
  explicit RealFft(size_t n);
  ~RealFft();
  RealFft(const RealFft &) = delete;
  RealFft &operator=(const RealFft &) = delete;

  size_t size() const { return n_; }
  size_t bins() const { return n_ / 2 + 1; }

  // in: n samples; out: n/2 + 1 bins.
  void forward(const float *in, std::complex<float> *out);
  // in: n/2 + 1 bins; out: n samples (scaled by n).
  void inverse(const std::complex<float> *in, float *out);

 private:
  size_t n_;
  float *time_;
  void *freq_;  // fftwf_complex[n/2 + 1]
  void *forward_plan_;
  void *inverse_plan_;
};

// Magnitudes of the bins of one frame, with an optional window applied first (empty window = none).
std::vector<float> magnitude_spectrum(const std::vector<float> &frame, const std::vector<float> &window = {});

// A periodic Hann window of n points.
std::vector<float> hann(size_t n);

}  // namespace audio::fft
