// The model pass's windowing: overlapping 10-second windows over the 16 kHz voice, each turned into features,
// run through the models and stitched into the 48 kHz output at the quietest point of the overlap. The voice is
// made window by window from the take, so a long take is never held a second time at 16 kHz.
#pragma once

#include "audio/resample.h"
#include "audio/biquad.h"

#include "result.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace sidon {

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

// The start of the quietest span samples among lo, lo + span/4, … ≤ hi (earliest on ties); the midpoint when
// lo ≥ hi or the last span would run past the samples.
size_t handover(const std::vector<float> &x, size_t lo, size_t hi, size_t span);

// Windows run for nv input samples: 1 up to one window's length, then one more per hop.
size_t window_count(size_t nv);

// One model window: the 79840 feature values → 48 kHz samples, or an error.
using WindowModel = std::function<cc::Result<std::vector<float>>(const std::vector<float> &features)>;

struct WindowHooks {
  std::function<bool()> cancelled;                   // tested before every window
  std::function<void(size_t done, size_t total)> done;  // after every window
};

// Where the windows read the 16 kHz voice: its length, and any stretch of it, asked for in increasing order.
class Voice {
 public:
  virtual ~Voice() = default;
  virtual size_t size() const = 0;
  virtual void read(size_t start, size_t end, std::vector<float> &out) = 0;
};

// The model pass's voice made from the unprocessed take as the windows ask for it: peak-normalised to 0.9 (NaN
// ignored, peak at least 1e-9), high-passed at 50 Hz at the take's rate and resampled to 16 kHz, each step with the
// same arithmetic as over the whole take at once, while only about one window of it is held. The take must outlive
// this. It is only read, unless it is handed over as spent: then the memory of the part already read goes back to
// the system as the windows move on (that part then reads as silence), so the take shrinks while the output grows.
class ModelInput final : public Voice {
 public:
  enum class Take { Kept, Spent };
  ModelInput(const std::vector<float> &take, uint32_t rate, Take use = Take::Kept);
  size_t size() const override { return size_; }
  void read(size_t start, size_t end, std::vector<float> &out) override;

 private:
  const std::vector<float> &take_;
  Take use_;
  size_t released_ = 0;  // take samples whose memory went back (Spent only)
  float scale_ = 1.0f;
  audio::Biquad<float> filter_;
  audio::SincResampler resampler_;
  size_t size_ = 0;
  std::vector<float> prepared_;  // normalised and filtered take samples [from_, from_ + prepared_.size())
  size_t from_ = 0;
};

// Runs the windows over the voice and returns out_len samples at 48 kHz; whatever no window wrote stays 0. The
// output is the only full-length buffer. Errors: the model's, or "err.cancelled".
cc::Result<std::vector<float>> run_windows(Voice &v, size_t out_len, const WindowModel &model,
                                           const WindowHooks &hooks);
// The same over a voice already in memory.
cc::Result<std::vector<float>> run_windows(const std::vector<float> &v, size_t out_len, const WindowModel &model,
                                           const WindowHooks &hooks);

}  // namespace sidon
