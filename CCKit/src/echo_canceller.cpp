#include "echo_canceller.h"

#include <webrtc/modules/audio_processing/include/audio_processing.h>

#include <algorithm>

// The processor's options object identifies each option by the address of a static inside an inline template.
// This library hides its inline code, so options set here would carry other addresses than the processor's own
// and be ignored without a word. The echo canceller's core switches are exported plainly; they are set on the core
// once the processor is configured (it re-applies its own settings only when it is configured again).
extern "C" {
void WebRtcAec_enable_delay_agnostic(AecCore *self, int enable);
void WebRtcAec_enable_extended_filter(AecCore *self, int enable);
int WebRtcAec_extended_filter_enabled(AecCore *self);
}

namespace cck {

void EchoCanceller::Ring::put(const float *samples, size_t n) {
  if (n > data.size()) {
    samples += n - data.size();
    n = data.size();
  }
  if (count + n > data.size()) drop(count + n - data.size());
  for (size_t i = 0; i < n; ++i) data[(head + count + i) % data.size()] = samples[i];
  count += n;
}

void EchoCanceller::Ring::take(float *dest, size_t n) {
  for (size_t i = 0; i < n; ++i) dest[i] = data[(head + i) % data.size()];
  drop(n);
}

void EchoCanceller::Ring::drop(size_t n) {
  n = std::min(n, count);
  head = (head + n) % data.size();
  count -= n;
}

std::unique_ptr<EchoCanceller> EchoCanceller::create(int sample_rate, std::string *error) {
  if (sample_rate < 8000 || sample_rate > 192000) {
    *error = "unsupported sample rate " + std::to_string(sample_rate);
    return nullptr;
  }
  webrtc::AudioProcessing *apm = webrtc::AudioProcessing::Create();
  if (!apm) {
    *error = "audio processing unavailable";
    return nullptr;
  }
  std::unique_ptr<EchoCanceller> self(new EchoCanceller(apm, sample_rate));
  webrtc::ProcessingConfig streams;
  for (auto &s : streams.streams) s = webrtc::StreamConfig(sample_rate, 1);
  int rc = apm->Initialize(streams);
  if (rc == webrtc::AudioProcessing::kNoError) rc = apm->echo_cancellation()->Enable(true);
  // A recording has no double-talk to protect as a live call does: suppress the residual echo firmly.
  if (rc == webrtc::AudioProcessing::kNoError)
    rc = apm->echo_cancellation()->set_suppression_level(webrtc::EchoCancellation::kHighSuppression);
  if (rc == webrtc::AudioProcessing::kNoError) rc = apm->gain_control()->Enable(false);
  if (rc == webrtc::AudioProcessing::kNoError) rc = apm->high_pass_filter()->Enable(true);
  if (rc != webrtc::AudioProcessing::kNoError) {
    *error = "audio processing error " + std::to_string(rc);
    return nullptr;
  }
  AecCore *core = apm->echo_cancellation()->aec_core();
  if (!core) {
    *error = "no echo canceller";
    return nullptr;
  }
  WebRtcAec_enable_extended_filter(core, 1);
  WebRtcAec_enable_delay_agnostic(core, 1);
  if (!WebRtcAec_extended_filter_enabled(core)) {
    *error = "echo canceller options refused";
    return nullptr;
  }
  return self;
}

EchoCanceller::EchoCanceller(webrtc::AudioProcessing *apm, int sample_rate)
    : apm_(apm), rate_(sample_rate), frame_(static_cast<size_t>(sample_rate / 100)) {
  far_.data.assign(frame_ * kFarFrames, 0.f);
  near_.data.assign(frame_ * (kMaxWaitFrames + 2), 0.f);
  scratch_.assign(frame_, 0.f);
}

EchoCanceller::~EchoCanceller() { delete apm_; }

void EchoCanceller::push_far(const float *mono, size_t count) { far_.put(mono, count); }

void EchoCanceller::feed_far(size_t frames) {
  const webrtc::StreamConfig config(rate_, 1);
  for (size_t i = 0; i < frames; ++i) {
    far_.take(scratch_.data(), frame_);
    float *channel = scratch_.data();
    apm_->ProcessReverseStream(&channel, config, config, &channel);
    ++far_fed_;
  }
}

size_t EchoCanceller::push_near(const float *mono, size_t count, float *out, size_t out_capacity) {
  if (!near_started_ && count > 0) {
    // What the far end delivered before the microphone started has no echo in it.
    near_started_ = true;
    const size_t keep = (count + frame_ - 1) / frame_ * frame_;
    if (far_.count > keep) far_.drop(far_.count - keep);
  }
  size_t produced = 0;
  while (count > 0) {
    const size_t room = near_.data.size() - near_.count;
    if (room == 0) {
      const size_t got = process_ready(out + produced, out_capacity - produced);
      produced += got;
      if (got == 0) break;  // output full: the rest is lost
      continue;
    }
    const size_t take = std::min(count, room);
    near_.put(mono, take);
    mono += take;
    count -= take;
    produced += process_ready(out + produced, out_capacity - produced);
  }
  return produced;
}

size_t EchoCanceller::process_ready(float *out, size_t out_capacity) {
  const webrtc::StreamConfig config(rate_, 1);
  size_t produced = 0;
  while (near_.count >= frame_ && out_capacity - produced >= frame_) {
    const unsigned long long wanted = near_done_ + 1 + kLeadFrames;
    const size_t missing = far_fed_ >= wanted ? 0 : static_cast<size_t>(wanted - far_fed_);
    const size_t available = far_.count / frame_;
    if (available >= missing) {
      feed_far(missing);
    } else if (near_.count >= frame_ * (kMaxWaitFrames + 1)) {
      feed_far(available);  // the far end stalled: go on as if the rest had been silent
      far_fed_ = wanted;
    } else {
      break;
    }
    float *dest = out + produced;
    near_.take(dest, frame_);
    // Delay-agnostic cancellation finds the delay itself; a delay must still be given for every frame.
    apm_->set_stream_delay_ms(0);
    apm_->ProcessStream(&dest, config, config, &dest);
    produced += frame_;
    ++near_done_;
  }
  return produced;
}

}  // namespace cck
