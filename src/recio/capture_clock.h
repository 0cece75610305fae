// When a record stream's samples were captured, on the wall clock (Unix epoch milliseconds), so that two streams
// recorded apart (the host's microphone, the far side) can be placed against each other.
//
// Each buffer whose latency the server reports gives an estimate of when the stream's first sample was captured:
// its arrival, less its latency, less the audio that came before it. Single estimates scatter by tens of
// milliseconds (a callback that runs late, a latency read between two of the server's blocks, a timing report
// that is not yet current), to both sides, so the clock keeps the median of the estimates of the stream's first
// seconds. Without any latency report after a second of audio, a buffer's arrival stands for its capture.
// Audio after a loss is placed by the loss's measured length, which a busy machine can put tens of milliseconds
// off; so once the stream has a few estimates, those after a loss are no longer taken.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace recio {

class CaptureClock {
 public:
  // Estimates kept: about 2.5 s of 20 ms buffers. The origin is settled once they are all in.
  static constexpr size_t kEstimates = 128;
  // Estimates enough to place the origin without any taken after a loss: about a third of a second.
  static constexpr size_t kEnoughBeforeLoss = 16;

  // Once per buffer, on the audio thread, before anything else is done with it; `now_ms` is its arrival.
  // Answers whether the origin changed.
  bool buffer(size_t frames, int64_t latency_us, double rate, double now_ms);
  // Capture time of sample `index` (may be negative: before the stream began); 0 while unknown.
  double at(double index, double rate) const { return origin_ms_ == 0.0 ? 0.0 : origin_ms_ + index * 1000.0 / rate; }
  // Frames lost before the next buffer: counted, so the estimates after them keep their place.
  void skip(uint64_t frames) {
    frames_ += frames;
    if (frames > 0 && count_ >= kEnoughBeforeLoss) closed_ = true;
  }
  // Frames delivered (or skipped) so far.
  uint64_t frames() const { return frames_; }

 private:
  std::array<double, kEstimates> estimates_{};
  std::array<double, kEstimates> sorted_{};
  size_t count_ = 0;
  bool reported_ = false;  // the server has reported a latency
  bool closed_ = false;    // a loss came after enough estimates: no more are taken
  double origin_ms_ = 0;
  uint64_t frames_ = 0;
};

// Wall-clock time in Unix epoch milliseconds, with the fraction.
double epoch_ms_now();

}  // namespace recio
