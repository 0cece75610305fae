#include "audio/limiter.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <vector>

#include "side_by_side.h"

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

namespace {

// The gain computer over samples [from, to) of x (n samples in all), from `gain` as it stood before `from`: answers
// the gain after the last of them. Writing, it scales each sample by its gain; otherwise it only follows the gain.
// Samples from `to` on are read from `after` when given (the originals of a stretch another thread may already be
// scaling), else from x. The gain at each sample depends only on the samples and the gain before `from`, so a
// stretch started from the gain its predecessor ended on runs exactly as in one pass.
struct Rider {
  float *x;
  size_t n, lookahead;
  float ceiling, release;
  bool every;  // a NaN somewhere: every sample is a candidate and the held-gain shortcut is off

  template <bool Write>
  float run(size_t from, size_t to, float gain, const float *after = nullptr) const {
    auto at = [&](size_t j) { return j < to || !after ? x[j] : after[j - to]; };
    MaxQueue window(lookahead + 2);
    auto offer = [&](size_t j) {
      const float v = std::fabs(at(j));
      if (every || v > ceiling) window.push(j, v);
    };
    for (size_t j = from; j < std::min(n, from + lookahead); ++j) offer(j);
    for (size_t i = from; i < to; ++i) {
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
          const size_t end = std::min(n, to + lookahead);
          size_t loud = i + lookahead + 1;
          while (loud < end && !(std::fabs(at(loud)) > ceiling)) ++loud;
          const size_t stop = loud >= end ? to : loud - lookahead;
          if (Write)
            for (size_t k = i; k < stop; ++k) x[k] *= gain;
          i = stop - 1;
          continue;
        }
        gain = next;
      }
      if (Write) x[i] *= gain;
    }
    return gain;
  }

  // The gain after the last sample before `to` when it stood at `gain` before `from`, found by following it with
  // the gain that run() assumed there (`guess`, which ended at `guessed_end`) alongside: once the two agree,
  // everything after agrees.
  float end_from(size_t from, size_t to, float gain, float guess, float guessed_end) const {
    MaxQueue window(lookahead + 2);
    auto offer = [&](size_t j) {
      const float v = std::fabs(x[j]);
      if (every || v > ceiling) window.push(j, v);
    };
    for (size_t j = from; j < std::min(n, from + lookahead); ++j) offer(j);
    for (size_t i = from; i < to; ++i) {
      if (gain == guess) return guessed_end;
      if (i + lookahead < n) offer(i + lookahead);
      window.drop_before(i);
      const float peak = window.front();
      const float target = peak > ceiling ? ceiling / peak : 1.0f;
      const float a = target < gain ? target : gain + (1.0f - release) * (target - gain);
      const float b = target < guess ? target : guess + (1.0f - release) * (target - guess);
      if (a == gain && b == guess && !every && target == 1.0f) {
        // Both held and nothing loud in the window: both hold until the next loud sample enters it.
        const size_t end = std::min(n, to + lookahead);
        size_t loud = i + lookahead + 1;
        while (loud < end && !(std::fabs(x[loud]) > ceiling)) ++loud;
        i = (loud >= end ? to : loud - lookahead) - 1;
        continue;
      }
      gain = a;
      guess = b;
    }
    return gain;
  }
};

// Below this a signal is limited in one pass; above, in stretches side by side, each at least this long.
constexpr double kStretchSeconds = 30.0;

}  // namespace

void limit_peaks(std::vector<float> &x, uint32_t rate, float ceiling) {
  unsigned parts = 1;
  if (double(x.size()) >= 4 * kStretchSeconds * rate)
    parts = unsigned(std::min<size_t>(cc::side_by_side_width(), size_t(double(x.size()) / (kStretchSeconds * rate))));
  limit_peaks(x, rate, ceiling, parts);
}

void limit_peaks(std::vector<float> &x, uint32_t rate, float ceiling, unsigned parts) {
  const size_t n = x.size();
  if (n == 0) return;
  const float r = float(rate);
  const size_t lookahead = std::min(n, std::max<size_t>(size_t(std::trunc(r * 0.005f)), 1));
  const float release = std::exp(-1.0f / (r * 0.06f));
  parts = unsigned(std::clamp<size_t>(parts, 1, std::max<size_t>(n / (4 * lookahead), 1)));
  std::vector<size_t> bounds(parts + 1);
  for (unsigned j = 0; j <= parts; ++j) bounds[j] = n / parts * j;
  bounds[parts] = n;
  // Work on stretches side by side; a stretch that fails (no thread, no memory) is done again here.
  auto each = [&](const auto &work) {
    std::vector<char> done(parts, 0);
    (void)cc::run_side_by_side(parts, [&](size_t j) {
      work(j);
      done[j] = 1;
    });
    for (unsigned j = 0; j < parts; ++j)
      if (!done[j]) work(j);
  };

  // Only a peak above the ceiling sets a gain below 1, so only those need be candidates: the largest of them is
  // the window's maximum whenever that maximum matters. A NaN (which never compares) keeps every sample in.
  std::vector<size_t> nans(parts, 0);
  each([&](size_t j) {
    size_t count = 0;
    for (size_t i = bounds[j]; i < bounds[j + 1]; ++i) count += x[i] != x[i];
    nans[j] = count;
  });
  bool every = false;
  for (size_t count : nans) every = every || count > 0;
  const Rider rider{x.data(), n, lookahead, ceiling, release, every};

  if (parts == 1) {
    rider.run<true>(0, n, 1.0f);
  } else {
    // Each stretch's gain followed from a guess (fully released), then the true gain at each boundary found in
    // order: from the gain the stretch before ended on, followed only until it meets the guess's path (usually
    // at the first loud peak). Then every stretch is scaled from its true starting gain.
    std::vector<float> guessed(parts);
    each([&](size_t j) { guessed[j] = rider.run<false>(bounds[j], bounds[j + 1], 1.0f); });
    std::vector<float> start(parts, 1.0f);
    for (unsigned j = 1; j < parts; ++j) {
      start[j] = j == 1 ? guessed[0] : rider.end_from(bounds[j - 1], bounds[j], start[j - 1], 1.0f, guessed[j - 1]);
    }
    // The originals just past each stretch, which the stretch's look-ahead reads while the next one is scaled.
    std::vector<std::vector<float>> after(parts);
    for (unsigned j = 0; j + 1 < parts; ++j)
      after[j].assign(x.begin() + long(bounds[j + 1]), x.begin() + long(std::min(n, bounds[j + 1] + lookahead + 1)));
    each([&](size_t j) { rider.run<true>(bounds[j], bounds[j + 1], start[j], after[j].data()); });
  }

  // The largest magnitude, NaN never greater: eight running maxima per stretch, which agree with one whatever the
  // order.
  std::vector<float> tops(parts, 0.0f);
  each([&](size_t part) {
    constexpr size_t kLanes = 8;
    float lanes[kLanes] = {};
    size_t i = bounds[part];
    const size_t end = bounds[part + 1];
    for (; i + kLanes <= end; i += kLanes)
      for (size_t j = 0; j < kLanes; ++j) {
        const float v = std::fabs(x[i + j]);
        lanes[j] = v > lanes[j] ? v : lanes[j];
      }
    float top = 0.0f;
    for (; i < end; ++i)
      if (std::fabs(x[i]) > top) top = std::fabs(x[i]);
    for (float v : lanes)
      if (v > top) top = v;
    tops[part] = top;
  });
  float top = 0.0f;
  for (float v : tops)
    if (v > top) top = v;
  const float quiet = 0.45f * ceiling;
  if (n >= 4 && top > quiet) {
    // Between samples only near a loud one (any of the four the curve reads above `quiet`, NaN counting as loud):
    // the scan jumps over quiet stretches. Each stretch checks the gaps that start in it.
    each([&](size_t part) {
      float peak = tops[part];
      auto loud = [&](size_t j) { return !(std::fabs(x[j]) <= quiet); };
      auto find_loud = [&](size_t from) {
        while (from < n && !loud(from)) ++from;
        return from;
      };
      const size_t last = std::min(bounds[part + 1], n - 1);
      size_t k = bounds[part];
      size_t next = find_loud(k == 0 ? 0 : k - 1);  // the first loud index at or after the scan
      while (k < last) {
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
          if (v > peak) peak = v;
        }
        ++k;
      }
      tops[part] = peak;
    });
    for (float v : tops)
      if (v > top) top = v;
  }
  if (top > ceiling) {
    const float scale = ceiling / top;
    each([&](size_t part) {
      for (size_t i = bounds[part]; i < bounds[part + 1]; ++i) x[i] *= scale;
    });
  }
}

}  // namespace audio
