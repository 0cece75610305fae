#include "audio/limiter.h"

#include <algorithm>
#include <bit>
#include <cmath>

namespace audio {
namespace {

// Candidates for the running maximum, in decreasing order of value: a fixed ring, since the window never holds
// more than look-ahead + 1 entries.
class MaxQueue {
 public:
  // The ring's size is a power of two, so positions wrap with a mask rather than a division per step.
  explicit MaxQueue(size_t capacity) : mask_(std::bit_ceil(std::max<size_t>(capacity, 2)) - 1),
                                       index_(mask_ + 1), value_(mask_ + 1) {}
  void push(size_t index, float value) {
    while (size_ > 0 && value_[back()] <= value) --size_;
    const size_t at = (head_ + size_) & mask_;
    index_[at] = index;
    value_[at] = value;
    ++size_;
  }
  void drop_before(size_t index) {
    while (size_ > 0 && index_[head_] < index) {
      head_ = (head_ + 1) & mask_;
      --size_;
    }
  }
  float front() const { return size_ > 0 ? value_[head_] : 0.0f; }

 private:
  size_t back() const { return (head_ + size_ - 1) & mask_; }
  size_t mask_;
  std::vector<size_t> index_;
  std::vector<float> value_;
  size_t head_ = 0;
  size_t size_ = 0;
};

float catmull_rom(float p0, float p1, float p2, float p3, float t) {
  return 0.5f * (2.0f * p1 + (p2 - p0) * t + (2.0f * p0 - 5.0f * p1 + 4.0f * p2 - p3) * t * t +
                 (-p0 + 3.0f * p1 - 3.0f * p2 + p3) * t * t * t);
}

}  // namespace

void limit_peaks(std::vector<float> &x, uint32_t rate, float ceiling) {
  const size_t n = x.size();
  if (n == 0) return;
  const float r = float(rate);
  const size_t lookahead = std::min(n, std::max<size_t>(size_t(std::trunc(r * 0.005f)), 1));
  const float release = std::exp(-1.0f / (r * 0.06f));

  MaxQueue window(lookahead + 2);
  for (size_t j = 0; j < lookahead; ++j) window.push(j, std::fabs(x[j]));
  float gain = 1.0f;
  for (size_t i = 0; i < n; ++i) {
    if (i + lookahead < n) window.push(i + lookahead, std::fabs(x[i + lookahead]));
    window.drop_before(i);
    const float peak = window.front();
    const float target = peak > ceiling ? ceiling / peak : 1.0f;
    if (target < gain) {
      gain = target;  // the window reaches ahead, so the gain is already down when the peak arrives
    } else {
      gain = gain + (1.0f - release) * (target - gain);
    }
    x[i] *= gain;
  }

  float top = 0.0f;
  for (float v : x)
    if (std::fabs(v) > top) top = std::fabs(v);  // NaN never compares greater
  const float quiet = 0.45f * ceiling;
  if (n >= 4 && top > quiet) {
    for (size_t i = 0; i + 1 < n; ++i) {
      const float p0 = x[i == 0 ? 0 : i - 1], p1 = x[i], p2 = x[i + 1], p3 = x[std::min(i + 2, n - 1)];
      if (std::fabs(p0) <= quiet && std::fabs(p1) <= quiet && std::fabs(p2) <= quiet && std::fabs(p3) <= quiet)
        continue;
      for (float t : {0.25f, 0.5f, 0.75f}) {
        const float v = std::fabs(catmull_rom(p0, p1, p2, p3, t));
        if (v > top) top = v;
      }
    }
  }
  if (top > ceiling) {
    const float scale = ceiling / top;
    for (float &v : x) v *= scale;
  }
}

}  // namespace audio
