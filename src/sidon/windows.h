// The model pass's windowing: overlapping 10-second windows over the 16 kHz voice, each turned into features,
// run through the models and stitched into the 48 kHz output at the quietest point of the overlap.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace sidon {

using Error = std::string;  // empty: success

// 16 kHz samples unless stated; the output index is three times the input index.
inline constexpr size_t kWindowLength = 159680;  // 9.98 s of input per window
inline constexpr size_t kWindowHop = 143680;     // 1 s overlap
inline constexpr size_t kOverlap = kWindowLength - kWindowHop;
inline constexpr size_t kLeadZeros = 160;        // before the window's samples in the model input
inline constexpr size_t kModelInput = 160000;    // zero-filled model input of one window
inline constexpr size_t kSeamFrom = 149280;      // seam search from window start + this ...
inline constexpr size_t kSeamBackoff = 5920;     // ... to window end − this
inline constexpr size_t kSeamSpan = 320;         // 20 ms of quiet sought
inline constexpr size_t kCrossfade = 960;        // 20 ms at 48 kHz, equal power
inline constexpr size_t kSpareOutput = 480000;   // one window's output, so stitching never reallocates

// The start of the quietest span samples among lo, lo + span/4, … ≤ hi (earliest on ties); the midpoint when
// lo ≥ hi or the last span would run past the samples.
size_t handover(const std::vector<float> &x, size_t lo, size_t hi, size_t span);

// Windows run for nv input samples: 1 up to one window's length, then one more per hop.
size_t window_count(size_t nv);

// One model window: the 79840 feature values → 48 kHz samples, or an error.
using WindowModel = std::function<Error(const std::vector<float> &features, std::vector<float> &audio)>;

struct WindowHooks {
  std::function<bool()> cancelled;                   // tested before every window
  std::function<void(size_t done, size_t total)> done;  // after every window
};

// Runs the windows over v (16 kHz) and returns out_len samples at 48 kHz; whatever no window wrote stays 0.
// Errors: the model's, or "err.cancelled".
Error run_windows(const std::vector<float> &v, size_t out_len, const WindowModel &model, const WindowHooks &hooks,
                  std::vector<float> &out);

}  // namespace sidon
