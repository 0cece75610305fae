// Voice processing of the microphone: an echo canceller of our own (a partitioned frequency-domain adaptive
// filter, run as a background filter that always adapts and a foreground filter that produces the output and
// takes the background's coefficients only while they cancel better, followed by a suppressor of what the filter
// leaves of the echo), then WebRTC AudioProcessing with gain control off and the high-pass filter on, on 10 ms
// mono frames. The far end is what the default output plays; the near end is the microphone.
//
// Nothing here turns the microphone down because the far end is talking: only what the filter predicts from the
// far end is subtracted and suppressed. With headphones (no echo path) the filter predicts nothing and the host's
// voice passes at its own level through double talk; with an echo path the echo goes and the voice over it stays.
// (WebRTC's own canceller is not used: its suppressor cuts the microphone by up to 16 dB whenever the far end is
// active, echo or not.)
#pragma once

#include "audio/fft.h"
#include "result.h"

#include <complex>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace webrtc {
class AudioProcessing;
}

namespace cck {

class EchoFilter;

// Frames the processed microphone lags the microphone (the residual suppressor's overlap).
inline constexpr size_t kEchoLatencyFrames = 1;

class EchoCanceller {
 public:
  // The far end is fed this many frames ahead of the microphone frame it pairs with, so an echo that arrives with
  // no delay at all (or a little before its reference) still falls inside the filter.
  static constexpr size_t kLeadFrames = 1;
  // The filter's span in frames: echoes from no delay to about 400 ms are cancelled.
  static constexpr size_t kFilterFrames = 40;
  // A far end that falls silent (its stream stalled) holds the microphone back at most this long; then the
  // microphone goes on as if the far end had been silent.
  static constexpr size_t kMaxWaitFrames = 100;
  // The far end may run ahead of the microphone (the microphone's stream stalled) by this much; what runs further
  // ahead is dropped and paired as silence, so the two streams stay paired.
  static constexpr size_t kFarFrames = 300;

  // A description of why when the processor cannot be made for this rate.
  static cc::Result<std::unique_ptr<EchoCanceller>> create(int sample_rate);
  ~EchoCanceller();
  EchoCanceller(const EchoCanceller &) = delete;
  EchoCanceller &operator=(const EchoCanceller &) = delete;

  size_t frame_size() const { return frame_; }

  // Both run on one thread and never allocate. The two streams are paired by sample count from the first
  // microphone buffer on, when the far end is trimmed to the same length, since both streams are taken from the
  // same server, which delivers every sample of each even when it delivers one of them late (a starved server
  // sends a stream's backlog in a burst).
  void push_far(const float *mono, size_t count);
  // Appends the processed microphone samples to out (up to out_capacity) and answers how many were written; an
  // out_capacity of (kMaxWaitFrames + 2) frames is always enough for a call of up to one frame.
  size_t push_near(const float *mono, size_t count, float *out, size_t out_capacity);
  // At the end of the take: processes every microphone sample still held (waiting for its far end, or in the
  // filter's overlap), with silence for the far end that has not come. Up to (kMaxWaitFrames + 3) frames.
  size_t flush(float *out, size_t out_capacity);

 private:
  // A fixed ring of samples.
  struct Ring {
    std::vector<float> data;
    size_t head = 0, count = 0;
    size_t put(const float *samples, size_t n);  // the oldest samples make room when full: answers how many
    void take(float *dest, size_t n);
    void drop(size_t n);
  };

  EchoCanceller(webrtc::AudioProcessing *apm, std::unique_ptr<EchoFilter> filter, int sample_rate);
  size_t process_ready(float *out, size_t out_capacity, bool draining = false);
  void feed_far(size_t frames);
  size_t far_samples() const { return far_dropped_ + far_.count; }
  void skip_far(size_t samples);

  webrtc::AudioProcessing *apm_;
  std::unique_ptr<EchoFilter> filter_;
  int rate_;
  size_t frame_;
  Ring far_, near_;
  std::vector<float> scratch_;  // one frame
  bool near_started_ = false;
  unsigned long long far_fed_ = 0, near_done_ = 0;  // frames given to the filter
  // Far samples dropped from the ring's head while the microphone was behind, paired as silence in their place.
  size_t far_dropped_ = 0;
  // Far samples bridged with silence while the far end stalled: when they come, late, they are skipped.
  size_t far_owed_ = 0;
};

// The adaptive filter alone: one far frame in, then the microphone frame it leads in, and out the microphone of
// one frame earlier with the echo subtracted and what is left of it suppressed (kEchoLatencyFrames).
class EchoFilter {
 public:
  // `partitions` frames of `frame` samples each.
  EchoFilter(size_t frame, size_t partitions);
  ~EchoFilter();
  EchoFilter(const EchoFilter &) = delete;
  EchoFilter &operator=(const EchoFilter &) = delete;

  void push_far(const float *frame);
  // Replaces the microphone frame by the microphone frame kEchoLatencyFrames earlier, its echo removed.
  void process(float *near);

 private:
  using Bins = std::vector<std::complex<float>>;
  void forward(const float *time, std::complex<float> *bins);
  void inverse(const std::complex<float> *bins, float *time);
  // Sums the filter over the far history into `estimate` (frequency domain) and answers the echo in time.
  void predict(const std::vector<Bins> &filter, Bins &estimate, std::vector<float> &echo);
  void adapt(const std::vector<float> &error);
  void suppress(float *out);

  size_t n_, bins_, parts_;
  audio::fft::RealFft fft_;  // 2n points
  std::vector<float> far_time_;  // the last two far frames
  std::vector<Bins> far_;        // spectra of the far history, newest first (a ring starting at far_head_)
  size_t far_head_ = 0;
  std::vector<float> far_power_;  // per bin, the far power summed over the history
  std::vector<float> norm_;       // per bin, the far power weighted by each partition's share of the step
  std::vector<float> share_;      // per partition
  std::vector<Bins> background_, foreground_;
  Bins estimate_, gradient_;
  std::vector<float> echo_, error_bg_, error_fg_, block_;
  double energy_bg_ = 0, energy_fg_ = 0;
  // The residual suppressor: the last two frames of residual and echo estimate, the output's overlap, per-bin
  // averages and the leak's running correlation.
  std::vector<float> error_hist_, echo_hist_, overlap_, window_, residual_avg_, echo_avg_, power_y_;
  double pey_ = 0, pyy_ = 0;
  int better_frames_ = 0;
  // The background's coefficients on trial, frozen, and the error energies of it and of the foreground summed
  // over the frames of the trial so far (trial_frames_ is 0 when none runs).
  std::vector<Bins> candidate_;
  std::vector<float> trial_echo_;
  int trial_frames_ = 0;
  double trial_candidate_ = 0, trial_foreground_ = 0;
};

}  // namespace cck
