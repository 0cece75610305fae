#include "sidon/windows.h"

#include "mel/mel.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace sidon {

namespace {

// IEEE total order as an integer key, so a NaN energy never wins over a real one.
int32_t total_order(float f) {
  int32_t bits;
  std::memcpy(&bits, &f, sizeof bits);
  return bits < 0 ? int32_t(bits ^ INT32_MAX) : bits;
}

constexpr size_t kFeatureValues = 499 * mel::kRowWidth;  // 79840

}  // namespace

size_t handover(const std::vector<float> &x, size_t lo, size_t hi, size_t span) {
  if (lo >= hi || hi + span > x.size()) return (lo + hi) / 2;
  const size_t step = std::max<size_t>(1, span / 4);
  size_t best = lo;
  int32_t best_key = 0;
  for (size_t c = lo; c <= hi; c += step) {
    float energy = 0.0f;
    for (size_t i = c; i < c + span; ++i) energy += x[i] * x[i];
    const int32_t key = total_order(energy);
    if (c == lo || key < best_key) {
      best = c;
      best_key = key;
    }
  }
  return best;
}

size_t window_count(size_t nv) {
  const size_t d = std::max<size_t>(nv, 1);
  if (d <= kOverlap) return 1;
  return std::max<size_t>(1, (d - kOverlap + kWindowHop - 1) / kWindowHop);
}

Error run_windows(const std::vector<float> &v, size_t out_len, const WindowModel &model, const WindowHooks &hooks,
                  std::vector<float> &out) {
  const size_t nv = v.size(), total = window_count(nv);
  std::vector<float> buffer(out_len + kSpareOutput, 0.0f);
  size_t start = 0, joint = 0, done = 0;
  for (;;) {
    if (hooks.cancelled && hooks.cancelled()) return "err.cancelled";
    const size_t end = std::min(nv, start + kWindowLength), m = end - start;

    std::vector<float> input(kModelInput, 0.0f);
    std::copy(v.begin() + long(start), v.begin() + long(end), input.begin() + long(kLeadZeros));
    mel::Features features = mel::input_features(input.data(), input.size());
    features.values.resize(kFeatureValues, 0.0f);
    input = {};

    std::vector<float> audio;
    if (Error e = model(features.values, audio); !e.empty()) return e;

    // Window sample j lands at output index 3·start + j; a longer answer is cut at three times its input.
    const size_t base = 3 * start;
    const size_t first = joint > base ? joint - base : 0;
    const size_t room = base < buffer.size() ? buffer.size() - base : 0;
    const size_t last = std::min({audio.size(), 3 * m, room});
    for (size_t j = first; j < last; ++j) {
      const size_t g = base + j;
      if (start > 0 && g < joint + kCrossfade) {
        const double theta = double(g - joint) / double(kCrossfade) * M_PI / 2.0;
        buffer[g] = float(buffer[g] * std::cos(theta) + audio[j] * std::sin(theta));
      } else {
        buffer[g] = audio[j];
      }
    }

    ++done;
    if (hooks.done) hooks.done(done, total);
    if (start + kWindowLength >= nv) break;
    joint = 3 * handover(v, start + kSeamFrom, end - kSeamBackoff, kSeamSpan);
    start += kWindowHop;
  }
  buffer.resize(out_len);
  out = std::move(buffer);
  return {};
}

}  // namespace sidon
