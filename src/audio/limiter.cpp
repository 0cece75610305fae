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

  // Only a peak above the ceiling sets a gain below 1, so only those need be candidates: the largest of them is
  // the window's maximum whenever that maximum matters. A NaN (which never compares) keeps every sample in.
  size_t nans = 0;
  for (float v : x) nans += v != v;
  const bool every = nans > 0;
  MaxQueue window(lookahead + 2);
  auto offer = [&](size_t j) {
    const float v = std::fabs(x[j]);
    if (every || v > ceiling) window.push(j, v);
  };
  for (size_t j = 0; j < lookahead; ++j) offer(j);
  float gain = 1.0f;
  for (size_t i = 0; i < n; ++i) {
    if (i + lookahead < n) offer(i + lookahead);
    window.drop_before(i);
    const float peak = window.front();
    const float target = peak > ceiling ? ceiling / peak : 1.0f;
    if (target < gain) {
      gain = target;  // the window reaches ahead, so the gain is already down when the peak arrives
    } else {
      const float next = gain + (1.0f - release) * (target - gain);
      if (next == gain && !every && target == 1.0f) {
        // Released as far as single precision goes and nothing loud in the window: the gain holds until the
        // next loud sample enters it, so that whole stretch is one multiply.
        size_t loud = i + lookahead + 1;
        while (loud < n && !(std::fabs(x[loud]) > ceiling)) ++loud;
        const size_t stop = loud >= n ? n : loud - lookahead;
        for (size_t k = i; k < stop; ++k) x[k] *= gain;
        i = stop - 1;
        continue;
      }
      gain = next;
    }
    x[i] *= gain;
  }

  // The largest magnitude, NaN never greater: eight running maxima, which agree with one whatever the order.
  constexpr size_t kLanes = 8;
  float lanes[kLanes] = {};
  size_t i = 0;
  for (; i + kLanes <= n; i += kLanes)
    for (size_t j = 0; j < kLanes; ++j) {
      const float v = std::fabs(x[i + j]);
      lanes[j] = v > lanes[j] ? v : lanes[j];
    }
  float top = 0.0f;
  for (; i < n; ++i)
    if (std::fabs(x[i]) > top) top = std::fabs(x[i]);
  for (float v : lanes)
    if (v > top) top = v;
  const float quiet = 0.45f * ceiling;
  if (n >= 4 && top > quiet) {
    // Between samples only near a loud one (any of the four the curve reads above `quiet`, NaN counting as loud):
    // the scan jumps over quiet stretches.
    auto loud = [&](size_t j) { return !(std::fabs(x[j]) <= quiet); };
    size_t next = 0;  // the first loud index at or after the scan
    auto find_loud = [&](size_t from) {
      while (from < n && !loud(from)) ++from;
      return from;
    };
    next = find_loud(0);
    for (size_t k = 0; k + 1 < n;) {
      const size_t lo = k == 0 ? 0 : k - 1, hi = std::min(k + 2, n - 1);
      if (next < lo) next = find_loud(lo);
      if (next >= n) break;
      if (next > hi) {
        k = next - 2;  // the first k whose four samples reach `next` (next > k + 2 here, so this moves on)
        continue;
      }
      const float p0 = x[lo], p1 = x[k], p2 = x[k + 1], p3 = x[hi];
      for (float t : {0.25f, 0.5f, 0.75f}) {
        const float v = std::fabs(catmull_rom(p0, p1, p2, p3, t));
        if (v > top) top = v;
      }
      ++k;
    }
  }
  if (top > ceiling) {
    const float scale = ceiling / top;
    for (float &v : x) v *= scale;
  }
}

}  // namespace audio
