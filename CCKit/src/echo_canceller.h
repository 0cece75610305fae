// Voice processing of the microphone: WebRTC AudioProcessing with echo cancellation (extended filter,
// delay-agnostic), gain control off and the high-pass filter on, run on 10 ms mono frames. The far end is what
// the default output plays; the near end is the microphone.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace webrtc {
class AudioProcessing;
}

namespace cck {

class EchoCanceller {
 public:
  // The far end is fed this many frames ahead of the microphone frame it pairs with. The canceller cancels an echo
  // at once only when it arrives a little after its reference and within its filter's span; one frame of lead
  // covers echoes from no delay at all to well over 120 ms. Longer delays are left to the delay-agnostic search,
  // which takes several seconds to lock on.
  static constexpr size_t kLeadFrames = 1;
  // A far end that falls silent (its stream stalled) holds the microphone back at most this long.
  static constexpr size_t kMaxWaitFrames = 20;
  // A far end running ahead of the microphone by more than this is trimmed.
  static constexpr size_t kFarFrames = 50;

  // Nothing and a description in *error when the processor cannot be made for this rate.
  static std::unique_ptr<EchoCanceller> create(int sample_rate, std::string *error);
  ~EchoCanceller();
  EchoCanceller(const EchoCanceller &) = delete;
  EchoCanceller &operator=(const EchoCanceller &) = delete;

  size_t frame_size() const { return frame_; }
  // Microphone samples held back for their far end.
  size_t pending() const { return near_.count; }

  // Both run on one thread and never allocate. The two streams are paired by sample count from the first
  // microphone buffer on, when the far end is trimmed to the same length, since both streams are taken from the
  // same server with the same fragment size.
  void push_far(const float *mono, size_t count);
  // Appends the processed microphone samples to out (up to out_capacity) and answers how many were written; an
  // out_capacity of (kMaxWaitFrames + 2) frames is always enough for a call of up to one frame.
  size_t push_near(const float *mono, size_t count, float *out, size_t out_capacity);

 private:
  // A fixed ring of samples.
  struct Ring {
    std::vector<float> data;
    size_t head = 0, count = 0;
    void put(const float *samples, size_t n);  // the oldest samples make room when full
    void take(float *dest, size_t n);
    void drop(size_t n);
  };

  EchoCanceller(webrtc::AudioProcessing *apm, int sample_rate);
  size_t process_ready(float *out, size_t out_capacity);
  void feed_far(size_t frames);

  webrtc::AudioProcessing *apm_;
  int rate_;
  size_t frame_;
  Ring far_, near_;
  std::vector<float> scratch_;  // one frame
  bool near_started_ = false;
  unsigned long long far_fed_ = 0, near_done_ = 0;  // frames given to the processor
};

}  // namespace cck
