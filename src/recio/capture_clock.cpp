/*
 * Places a record stream's first sample on the wall clock: each buffer gives an estimate (arrival,
 * less reported latency, less the audio before it), and the median of the estimates so far becomes
 * the origin.
 */
#include "recio/capture_clock.h"

#include "recio/pulse.h"

#include <algorithm>
#include <chrono>

namespace recio {

double epoch_ms_now() {
  using namespace std::chrono;
  return duration<double, std::milli>(system_clock::now().time_since_epoch()).count();
}

bool CaptureClock::buffer(size_t frames, int64_t latency_us, double rate, double now_ms) {
  const double before = static_cast<double>(frames_);
  frames_ += frames;
  if (count_ == kEstimates || closed_ || rate <= 0) return false;
  const bool known = latency_us != kUnknownLatency;
  if (known) {
    reported_ = true;
  } else if (reported_ || before <= rate) {
    return false;  // wait for the server's report
  }
  const double latency_ms = known ? static_cast<double>(latency_us) / 1000.0 : 0.0;
  // At 48 kHz, arrival 5000 ms, latency 20 ms and 48000 frames before give 5000 − 20 − 1000 = 3980
  // ms.
  estimates_[count_++] = now_ms - latency_ms - before * 1000.0 / rate;
  std::copy_n(estimates_.begin(), count_, sorted_.begin());
  const auto middle = sorted_.begin() + static_cast<ptrdiff_t>(count_ / 2);
  std::nth_element(sorted_.begin(), middle, sorted_.begin() + static_cast<ptrdiff_t>(count_));
  const double origin = *middle;
  if (origin == origin_ms_) return false;
  origin_ms_ = origin;
  return true;
}

}  // namespace recio
