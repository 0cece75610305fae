#include "audio/fft.h"

#include <fftw3.h>

#include <cmath>
#include <cstring>
#include <mutex>

namespace audio::fft {
namespace {

// FFTW's planner (plan creation and destruction) must not run on two threads at once. The program and the
// native library each hold a copy of this wrapper, so the lock must be FFTW's own, which every copy shares.
void planner_thread_safe() {
  static std::once_flag once;
  std::call_once(once, [] { fftwf_make_planner_thread_safe(); });
}

}  // namespace

RealFft::RealFft(size_t n) : n_(n == 0 ? 1 : n) {
  time_ = fftwf_alloc_real(n_);
  auto *freq = fftwf_alloc_complex(n_ / 2 + 1);
  freq_ = freq;
  std::memset(time_, 0, sizeof(float) * n_);
  std::memset(freq, 0, sizeof(fftwf_complex) * (n_ / 2 + 1));
  planner_thread_safe();
  forward_plan_ = fftwf_plan_dft_r2c_1d(int(n_), time_, freq, FFTW_ESTIMATE);
  inverse_plan_ = fftwf_plan_dft_c2r_1d(int(n_), freq, time_, FFTW_ESTIMATE);
}

RealFft::~RealFft() {
  fftwf_destroy_plan(static_cast<fftwf_plan>(forward_plan_));
  fftwf_destroy_plan(static_cast<fftwf_plan>(inverse_plan_));
  fftwf_free(time_);
  fftwf_free(freq_);
}

void RealFft::forward(const float *in, std::complex<float> *out) {
  std::memcpy(time_, in, sizeof(float) * n_);
  fftwf_execute(static_cast<fftwf_plan>(forward_plan_));
  std::memcpy(static_cast<void *>(out), freq_, sizeof(fftwf_complex) * bins());
}

void RealFft::inverse(const std::complex<float> *in, float *out) {
  // The complex-to-real transform overwrites its input, so it always works on our own copy.
  std::memcpy(freq_, static_cast<const void *>(in), sizeof(fftwf_complex) * bins());
  fftwf_execute(static_cast<fftwf_plan>(inverse_plan_));
  std::memcpy(out, time_, sizeof(float) * n_);
}

std::vector<float> magnitude_spectrum(const std::vector<float> &frame, const std::vector<float> &window) {
  if (frame.empty()) return {};
  std::vector<float> input(frame);
  if (!window.empty())
    for (size_t i = 0; i < input.size() && i < window.size(); ++i) input[i] *= window[i];
  RealFft transform(input.size());
  std::vector<std::complex<float>> bins(transform.bins());
  transform.forward(input.data(), bins.data());
  std::vector<float> magnitudes(bins.size());
  for (size_t i = 0; i < bins.size(); ++i) magnitudes[i] = std::abs(bins[i]);
  return magnitudes;
}

std::vector<float> hann(size_t n) {
  std::vector<float> w(n);
  for (size_t i = 0; i < n; ++i) w[i] = float(0.5 - 0.5 * std::cos(2.0 * M_PI * double(i) / double(n)));
  return w;
}

}  // namespace audio::fft
