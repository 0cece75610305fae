// The second-order filter of every high-pass in the chain (the engine's input and onset filters, the mastering
// chain's 70 Hz, the de-plosive): direct form I from rest, computed in the precision T of its coefficients, fed one
// sample at a time so a long signal can be filtered piece by piece with the same result as in one go.
#pragma once

#include "side_by_side.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <vector>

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

  // The same in up to `parts` stretches side by side, bit for bit (1: one pass). The filter forgets its start
  // within a few hundred samples, so each stretch is first followed from a guessed state (its inputs before it,
  // outputs at rest) without writing; then, in order, the true state entering each stretch is followed only until
  // it equals the guess's state at one of the checkpoints (usually the first): from there on both paths are the
  // same. This is checked, not assumed: a path that never meets is followed to the stretch's end. Then every
  // stretch is filtered in place from its true state.
  void process_in_stretches(float *x, size_t length, unsigned parts) {
    constexpr size_t kCheckEvery = 1024;
    parts = unsigned(std::min<size_t>(parts, length / kCheckEvery));
    if (parts <= 1) return process(x, length);
    std::vector<size_t> bounds(parts + 1);
    for (unsigned j = 0; j <= parts; ++j) bounds[j] = length / parts * j;
    bounds[parts] = length;
    // The guess's state after every kCheckEvery samples of its stretch and after its last.
    std::vector<std::vector<Biquad>> marks(parts);
    for (unsigned j = 0; j < parts; ++j) marks[j].reserve((bounds[j + 1] - bounds[j]) / kCheckEvery + 1);
    (void)cc::run_side_by_side(parts, [&](size_t j) {  // plain arithmetic into memory held: cannot fail half-way
      Biquad guess = *this;
      if (j > 0) guess.x1_ = T(x[bounds[j] - 1]), guess.x2_ = T(x[bounds[j] - 2]), guess.y1_ = 0, guess.y2_ = 0;
      for (size_t i = bounds[j]; i < bounds[j + 1]; ++i) {
        (void)guess.step(T(x[i]));
        if ((i + 1 - bounds[j]) % kCheckEvery == 0 || i + 1 == bounds[j + 1]) marks[j].push_back(guess);
      }
    });
    std::vector<Biquad> start(parts + 1, *this);  // the true state entering each stretch (and after the last)
    start[1] = marks[0].back();                    // the first stretch's guess is its true path
    for (unsigned j = 1; j < parts; ++j) {
      Biquad path = start[j];
      bool met = false;
      size_t mark = 0;
      for (size_t i = bounds[j]; i < bounds[j + 1] && !met; ++i) {
        (void)path.step(T(x[i]));
        if ((i + 1 - bounds[j]) % kCheckEvery == 0 || i + 1 == bounds[j + 1]) met = path.same_state(marks[j][mark++]);
      }
      start[j + 1] = met ? marks[j].back() : path;
    }
    (void)cc::run_side_by_side(parts, [&](size_t j) {
      Biquad filter = start[j];
      filter.process(x + bounds[j], bounds[j + 1] - bounds[j]);
    });
    *this = start[parts];
  }

 private:
  bool same_state(const Biquad &other) const {
    const T mine[] = {x1_, x2_, y1_, y2_}, theirs[] = {other.x1_, other.x2_, other.y1_, other.y2_};
    return std::memcmp(mine, theirs, sizeof mine) == 0;
  }

  T b0_, b1_, b2_, a1_, a2_;
  T x1_ = 0, x2_ = 0, y1_ = 0, y2_ = 0;
};

}  // namespace audio
