// The engine's second-order high-pass (RBJ, Q ≈ 0.707 as α = sin w0 / 1.414), direct form I from rest, in place.
#pragma once

#include <cmath>
#include <cstddef>

namespace sidon {

// w0 = 2π · corner / rate.
inline void high_pass(float *x, size_t length, float w0) {
  const float alpha = std::sin(w0) / 1.414f, a0 = 1.0f + alpha, c = std::cos(w0);
  const float b0 = (1.0f + c) / 2.0f / a0, b1 = -(1.0f + c) / a0, b2 = b0;
  const float a1 = -2.0f * c / a0, a2 = (1.0f - alpha) / a0;
  float x1 = 0, x2 = 0, y1 = 0, y2 = 0;
  for (size_t k = 0; k < length; ++k) {
    const float y = b0 * x[k] + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2;
    x2 = x1;
    x1 = x[k];
    y2 = y1;
    y1 = y;
    x[k] = y;
  }
}

}  // namespace sidon
