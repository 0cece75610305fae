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
constexpr uint32_t kVoiceRate = 16000;

float peak_scale(const std::vector<float> &x) {
  float peak = 1e-9f;
  for (float v : x)
    if (std::abs(v) > peak) peak = std::abs(v);  // false for NaN
  return 0.9f / peak;
}

class InMemory final : public Voice {
 public:
  explicit InMemory(const std::vector<float> &v) : v_(v) {}
  size_t size() const override { return v_.size(); }
  void read(size_t start, size_t end, std::vector<float> &out) override {
    out.assign(v_.begin() + long(start), v_.begin() + long(end));
  }

 private:
  const std::vector<float> &v_;
};

}  // namespace

ModelInput::ModelInput(const std::vector<float> &take, uint32_t rate, Take use)
    : take_(take), use_(use), scale_(peak_scale(take)), filter_(audio::Biquad<float>::high_pass(314.15927f / float(rate))),  // 50 Hz at the take's own rate
      resampler_(rate, kVoiceRate), size_(resampler_.output_length(take.size())) {}

void ModelInput::read(size_t start, size_t end, std::vector<float> &out) {
  const size_t n = take_.size();
  const audio::SincResampler::Span span = resampler_.input_span(start, end, n);
  // What no later window reads goes; the filter then runs on to the end of the span, dropping any gap.
  const size_t drop = std::min(span.first > from_ ? span.first - from_ : 0, prepared_.size());
  prepared_.erase(prepared_.begin(), prepared_.begin() + long(drop));
  from_ += drop;
  for (size_t i = from_ + prepared_.size(); i < span.last; ++i) {
    const float y = filter_.step(take_[i] * scale_);
    if (i >= span.first) {
      prepared_.push_back(y);
    } else {
      from_ = i + 1;
    }
  }
  out.resize(end - start);
  resampler_.render(prepared_.data(), from_, n, start, end, out.data());

  // Every take sample before the filter's position has been read for good: a spent take gives back the whole pages
  // among them.
  if (use_ == Take::Spent) audio::release_read(take_, &released_, from_ + prepared_.size());
}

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

cc::Result<std::vector<float>> run_windows(const std::vector<float> &v, size_t out_len, const WindowModel &model,
                                           const WindowHooks &hooks) {
  InMemory voice(v);
  return run_windows(voice, out_len, model, hooks);
}

cc::Result<std::vector<float>> run_windows(Voice &v, size_t out_len, const WindowModel &model,
                                           const WindowHooks &hooks) {
  const size_t nv = v.size(), total = window_count(nv);
  // Samples past out_len are never kept, and a sample's value never depends on a later index: writing only inside
  // the result gives the same samples as a spare window's worth of room would. The room is reserved once but
  // filled only as far as the windows have written, so the output's memory grows with the work done.
  std::vector<float> buffer;
  buffer.reserve(out_len);
  std::vector<float> window;  // the voice of the current window
  size_t start = 0, joint = 0, done = 0;
  for (;;) {
    if (hooks.cancelled && hooks.cancelled()) return cc::fail("err.cancelled");
    const size_t end = std::min(nv, start + kWindowLength), m = end - start;

    v.read(start, end, window);
    std::vector<float> input(kModelInput, 0.0f);
    std::copy(window.begin(), window.end(), input.begin() + long(kLeadZeros));
    mel::Features features = mel::input_features(input.data(), input.size());
    features.values.resize(kFeatureValues, 0.0f);
    input = std::vector<float>();

    const auto answered = model(features.values);
    if (!answered) return answered.failure();
    const std::vector<float> &audio = *answered;

    // Window sample j lands at output index 3·start + j; a longer answer is cut at three times its input.
    const size_t base = 3 * start;
    const size_t first = joint > base ? joint - base : 0;
    const size_t room = base < out_len ? out_len - base : 0;
    const size_t last = std::min({audio.size(), 3 * m, room});
    if (last > first && buffer.size() < base + last) buffer.resize(base + last, 0.0f);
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
    // The seam lies inside this window (its search range ends kSeamBackoff before the window's end).
    joint = 3 * (start + handover(window, kSeamFrom, m - kSeamBackoff, kSeamSpan));
    start += kWindowHop;
  }
  buffer.resize(out_len, 0.0f);
  return buffer;
}

}  // namespace sidon
