/*
 * Wraps FFTW single-precision plans for one transform size around two buffers the object owns. The
 * constructor plans a forward real-to-complex and an inverse complex-to-real transform on those
 * same buffers. Each call copies the caller's data in, runs its fixed plan and copies the result
 * out, so FFTW never sees a caller's pointer. Because both directions share the buffers, calls on
 * one object must not overlap.
 */
#include "mel/real_fft.h"

#include <fftw3.h>

#include <cstring>
#include <mutex>

namespace mel {

namespace {
std::mutex &planner_lock() {
  static std::mutex lock;
  return lock;
}
}  // namespace

RealFft::RealFft(size_t size) : size_(size) {
  std::lock_guard<std::mutex> hold(planner_lock());
  real_ = fftwf_alloc_real(size);
  // Only size / 2 + 1 bins are stored; for a size of 512 that is 257.
  spectrum_ = reinterpret_cast<std::complex<float> *>(fftwf_alloc_complex(size / 2 + 1));
  auto *spectrum = reinterpret_cast<fftwf_complex *>(spectrum_);
  forward_plan_ = fftwf_plan_dft_r2c_1d(int(size), real_, spectrum, FFTW_ESTIMATE);
  inverse_plan_ = fftwf_plan_dft_c2r_1d(int(size), spectrum, real_, FFTW_ESTIMATE);
}

RealFft::~RealFft() {
  std::lock_guard<std::mutex> hold(planner_lock());
  fftwf_destroy_plan(static_cast<fftwf_plan>(forward_plan_));
  fftwf_destroy_plan(static_cast<fftwf_plan>(inverse_plan_));
  fftwf_free(real_);
  fftwf_free(spectrum_);
}

void RealFft::forward(const float *in, std::complex<float> *out) {
  std::memcpy(real_, in, size_ * sizeof(float));
  fftwf_execute(static_cast<fftwf_plan>(forward_plan_));
  std::memcpy(static_cast<void *>(out), spectrum_, bins() * sizeof(std::complex<float>));
}

void RealFft::inverse(const std::complex<float> *in, float *out) {
  // The complex-to-real transform overwrites its input, so it works on the owned copy.
  std::memcpy(static_cast<void *>(spectrum_), in, bins() * sizeof(std::complex<float>));
  fftwf_execute(static_cast<fftwf_plan>(inverse_plan_));
  std::memcpy(out, real_, size_ * sizeof(float));
}

}  // namespace mel
