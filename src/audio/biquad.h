// The second-order filter of every high-pass in the chain (the engine's input and onset filters, the mastering
// chain's 70 Hz, the de-plosive): direct form I from rest, computed in the precision T of its coefficients, fed one
// sample at a time so a long signal can be filtered piece by piece with the same result as in one go.
#pragma once

#include <cmath>
#include <cstddef>

namespace audio {

template <typename T>
class Biquad {
 public:
  Biquad(T b0, T b1, T b2, T a1, T a2) : b0_(b0), b1_(b1), b2_(b2), a1_(a1), a2_(a2) {}

  // RBJ high-pass, Q ≈ 0.707 as α = sin w0 / 1.414, with w0 = 2π · corner / rate; coefficients computed in T.
  static Biquad high_pass(T w0) {
    const T alpha = std::sin(w0) / T(1.414), a0 = T(1) + alpha, c = std::cos(w0);
    const T b0 = (T(1) + c) / T(2) / a0;
    return Biquad(b0, -(T(1) + c) / a0, b0, T(-2) * c / a0, (T(1) - alpha) / a0);
  }

  T step(T x) {
    const T y = b0_ * x + b1_ * x1_ + b2_ * x2_ - a1_ * y1_ - a2_ * y2_;
    x2_ = x1_;
    x1_ = x;
    y2_ = y1_;
    y1_ = y;
    return y;
  }

  // In place over samples, continuing from the filter's state.
  void process(float *x, size_t length) {
    for (size_t k = 0; k < length; ++k) x[k] = float(step(T(x[k])));
  }

 private:
  T b0_, b1_, b2_, a1_, a2_;
  T x1_ = 0, x2_ = 0, y1_ = 0, y2_ = 0;
};

}  // namespace audio
