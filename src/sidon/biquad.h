// The engine's second-order high-pass (RBJ, Q ≈ 0.707 as α = sin w0 / 1.414), direct form I from rest.
#pragma once

#include <cmath>
#include <cstddef>

namespace sidon {

// One filter with its state, so a long signal can be filtered piece by piece with the same result as in one go.
class HighPass {
 public:
  // w0 = 2π · corner / rate.
  explicit HighPass(float w0) {
    const float alpha = std::sin(w0) / 1.414f, a0 = 1.0f + alpha, c = std::cos(w0);
    b0_ = (1.0f + c) / 2.0f / a0;
    b1_ = -(1.0f + c) / a0;
    b2_ = b0_;
    a1_ = -2.0f * c / a0;
    a2_ = (1.0f - alpha) / a0;
  }

  float step(float x) {
    const float y = b0_ * x + b1_ * x1_ + b2_ * x2_ - a1_ * y1_ - a2_ * y2_;
    x2_ = x1_;
    x1_ = x;
    y2_ = y1_;
    y1_ = y;
    return y;
  }

 private:
  float b0_, b1_, b2_, a1_, a2_;
  float x1_ = 0, x2_ = 0, y1_ = 0, y2_ = 0;
};

// In place over a whole signal.
inline void high_pass(float *x, size_t length, float w0) {
  HighPass filter(w0);
  for (size_t k = 0; k < length; ++k) x[k] = filter.step(x[k]);
}

}  // namespace sidon
