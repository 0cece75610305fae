// VPMic: the chosen microphone with the default output's monitor as the echo reference, echo-cancelled and
// written as a mono take file.
#include "vpmic.h"

#include "recio/capture_clock.h"
#include "recio/pulse.h"
#include "echo_canceller.h"
#include "rec_fault.h"
#include "recorder_state.h"
#include "request.h"
#include "result.h"
#include "take_queue.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace cck {

namespace {

using recio::AudioSink;
using recio::PulseConnection;
using recio::SourceInfo;

// How long a start waits for the microphone's first buffer, and the failure when none came.
constexpr auto kFirstAudioLimit = std::chrono::seconds(5);
constexpr const char *kNoAudio = "vp start: no audio from the microphone";

class VPMic {
 public:
  static VPMic &shared() {
    static VPMic mic;
    return mic;
  }

  // Fails with the failure's description.
  cc::Status start(const std::string &path, const std::optional<std::string> &device, CCMicMeter meter);
  void pause(bool paused) {
    std::lock_guard<std::mutex> held(lock_);
    counters_.paused.store(paused);
  }
  cc::json stop();
  double start_ms() const { return counters_.first_buffer_epoch_ms.load(); }

 private:
  // The two streams arrive on the same main-loop thread, so the canceller is only ever used by one thread.
  struct Near final : AudioSink {
    VPMic *mic;
    void on_audio(const float *data, size_t frames, unsigned channels, int64_t latency_us) override {
      mic->on_near(data, frames, channels, latency_us);
    }
    void on_lost(uint64_t frames, uint64_t behind) override { mic->on_near_lost(frames, behind); }
    void on_hold(bool held) override { mic->queue_->hold(held); }
  };
  struct Far final : AudioSink {
    VPMic *mic;
    void on_audio(const float *data, size_t frames, unsigned channels, int64_t) override {
      mic->on_far(data, frames, channels);
    }
    // A lost far end is skipped, as a lost microphone is: both streams stall together, so they stay paired (and
    // the canceller pairs again by itself when they do not).
    // The microphone goes on without echo cancellation (the canceller treats the far end as silent); the
    // application reports it.
    void on_failed() override {
      std::fprintf(stderr, "vpmic: the echo reference stream ended\n");
      rec_fault_raise(kFaultReferenceStream);
    }
  };

  VPMic() {
    near_sink_.mic = this;
    far_sink_.mic = this;
  }
  void on_near(const float *interleaved, size_t frames, unsigned channels, int64_t latency_us);
  void on_far(const float *interleaved, size_t frames, unsigned channels);
  void on_near_lost(uint64_t frames, uint64_t behind);
  void stamp_start();
  void clean_up();

  std::mutex lock_;
  std::unique_ptr<PulseConnection> connection_;  // set exactly while recording
  std::unique_ptr<EchoCanceller> canceller_;
  std::unique_ptr<TakeQueue> queue_;
  RecorderCounters counters_;
  std::atomic<CCMicMeter> meter_{nullptr};
  Near near_sink_;
  Far far_sink_;
  // Audio thread's own, set at start: scratch, the microphone's clock, the processed samples so far and the
  // index of the first one kept.
  std::vector<float> mono_, processed_;
  recio::CaptureClock clock_;
  uint64_t produced_ = 0;
  double first_kept_ = -1;
  std::atomic<bool> delivered_{false};  // the microphone's first buffer has arrived
};

cc::Status VPMic::start(const std::string &path, const std::optional<std::string> &device, CCMicMeter meter) {
  std::lock_guard<std::mutex> held(lock_);
  if (connection_) return cc::fail("vpmic already running");
  int error = PA_OK;
  auto connection = PulseConnection::connect("CorvoCast Voice", &error);
  if (!connection) return cc::fail(std::string("vp enable: ") + pa_strerror(error));

  std::optional<SourceInfo> source;
  if (device) {
    for (auto &candidate : connection->input_sources(&error)) {
      if (candidate.description == *device) {
        source = std::move(candidate);
        break;
      }
    }
  }
  std::string default_sink, default_source;
  if (!connection->defaults(&default_sink, &default_source, &error))
    return cc::fail(std::string("vp enable: ") + pa_strerror(error));
  if (!source) {
    if (default_source.empty()) return cc::fail(std::string("vp enable: ") + pa_strerror(PA_ERR_NOENTITY));
    source = connection->source(default_source, &error);
    if (!source) return cc::fail(std::string("vp enable: ") + pa_strerror(error));
    // Without a microphone the server's default source is an output's monitor: that is no microphone.
    if (source->monitor) return cc::fail(std::string("vp enable: ") + pa_strerror(PA_ERR_NOENTITY));
  }
  std::optional<SourceInfo> reference;
  if (!default_sink.empty()) reference = connection->sink_monitor(default_sink, &error);
  if (!reference || reference->name.empty()) return cc::fail("vp enable: no echo reference");
  if (source->spec.rate == 0 || source->spec.channels == 0) return cc::fail("vp format");

  const uint32_t rate = source->spec.rate;
  auto canceller = EchoCanceller::create(static_cast<int>(rate));
  if (!canceller) return cc::fail("vp enable: " + canceller.error());
  counters_.sample_rate.store(rate);
  auto writer = TakeQueue::create_file(path, rate);
  if (!writer) return cc::fail("wav create");

  canceller_ = std::move(*canceller);
  queue_ = std::make_unique<TakeQueue>(std::move(writer), kFaultMicFile);
  const size_t frame = canceller_->frame_size();
  mono_.assign(std::max<size_t>(frame, 4096), 0.f);
  processed_.assign(frame * (EchoCanceller::kMaxWaitFrames + 4), 0.f);
  counters_.written.store(0);
  counters_.first_buffer_epoch_ms.store(0.0);
  counters_.paused.store(false);
  counters_.lost.clear();
  meter_.store(meter);
  clock_ = recio::CaptureClock{};
  produced_ = 0;
  first_kept_ = -1;
  delivered_.store(false);

  // The reference first, so the microphone's first frames already have their far end.
  const bool started =
      connection->record(reference->name, rate, reference->spec.channels, &reference->map, &far_sink_,
                         "CorvoCast Echo Reference", &error) &&
      connection->record(source->name, rate, source->spec.channels, &source->map, &near_sink_,
                         "CorvoCast Microphone", &error);
  // The take starts once the microphone delivers, as the plain microphone's does: a source that plays but never
  // delivers is no usable microphone.
  bool delivering = false;
  if (started) {
    const auto deadline = std::chrono::steady_clock::now() + kFirstAudioLimit;
    while (!(delivering = delivered_.load(std::memory_order_acquire)) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (!started || !delivering) {
    connection.reset();
    // A take that never started keeps its bare header with both sizes 0.
    queue_->abandon();
    queue_.reset();
    canceller_.reset();
    meter_.store(nullptr);
    return cc::fail(started ? kNoAudio : std::string("vp start: ") + pa_strerror(error));
  }
  connection_ = std::move(connection);
  return {};
}

void VPMic::on_far(const float *interleaved, size_t frames, unsigned channels) {
  const size_t chunk = mono_.size();
  for (size_t done = 0; done < frames; done += chunk) {
    const size_t n = std::min(chunk, frames - done);
    mix_to_mono(interleaved + done * channels, n, channels, mono_.data());
    canceller_->push_far(mono_.data(), n);
  }
}

void VPMic::on_near(const float *interleaved, size_t frames, unsigned channels, int64_t latency_us) {
  // The canceller keeps running while paused, so its echo model stays current; only the output is dropped.
  const bool paused = counters_.paused.load(std::memory_order_relaxed);
  const size_t frame = canceller_->frame_size();
  const double rate = counters_.sample_rate.load(std::memory_order_relaxed);
  const bool moved = clock_.buffer(frames, latency_us, rate, epoch_ms_now());
  delivered_.store(true, std::memory_order_release);
  float peak = 0.f;
  size_t kept = 0;
  for (size_t done = 0; done < frames; done += frame) {
    const size_t n = std::min(frame, frames - done);
    mix_to_mono(interleaved + done * channels, n, channels, mono_.data());
    const size_t out = canceller_->push_near(mono_.data(), n, processed_.data(), processed_.size());
    produced_ += out;
    if (out == 0 || paused) continue;
    if (first_kept_ < 0) first_kept_ = static_cast<double>(produced_ - out);
    for (size_t i = 0; i < out; ++i) peak = std::max(peak, std::abs(processed_[i]));
    queue_->push(processed_.data(), out);
    kept += out;
  }
  if (first_kept_ >= 0 && (moved || counters_.first_buffer_epoch_ms.load(std::memory_order_relaxed) == 0.0))
    stamp_start();
  if (kept == 0) return;
  const uint64_t written = counters_.written.fetch_add(kept, std::memory_order_relaxed) + kept;
  if (CCMicMeter meter = meter_.load(std::memory_order_relaxed))
    meter(static_cast<float>(static_cast<double>(written) / rate), std::min(peak, 1.f));
}

// Audio the server dropped: silence where it was dropped, so the take keeps its length; the stretch is marked.
// `behind` counts microphone samples; the processed sample for microphone sample k comes out as sample k plus the
// canceller's lag, and what the canceller still holds has not come out yet.
void VPMic::on_near_lost(uint64_t frames, uint64_t behind) {
  const uint64_t delivered = clock_.frames();
  clock_.skip(frames);
  if (counters_.paused.load(std::memory_order_relaxed) || first_kept_ < 0) return;
  const uint64_t lag = kEchoLatencyFrames * canceller_->frame_size();
  const uint64_t hole = delivered - std::min(behind, delivered) + lag;  // in processed samples
  const uint64_t out_behind = produced_ > hole ? produced_ - hole : 0;
  produced_ += frames;
  if (const auto at = queue_->lost(frames, out_behind)) counters_.lost.add(*at, frames);
  counters_.written.fetch_add(frames, std::memory_order_relaxed);
}

void VPMic::stamp_start() {
  // Processed sample k is microphone sample k less the canceller's fixed lag.
  const double lag = static_cast<double>(kEchoLatencyFrames * canceller_->frame_size());
  counters_.first_buffer_epoch_ms.store(clock_.at(first_kept_ - lag, counters_.sample_rate.load()));
}

void VPMic::clean_up() {
  connection_.reset();  // no audio callback runs after this
  if (queue_ && canceller_ && !counters_.paused.load()) {
    // The end of the take the canceller still holds.
    const size_t out = canceller_->flush(processed_.data(), processed_.size());
    produced_ += out;
    if (out > 0) {
      if (first_kept_ < 0) {
        first_kept_ = static_cast<double>(produced_ - out);
        stamp_start();
      }
      queue_->push(processed_.data(), out);
    }
  }
  if (queue_) {
    // The take is what reached the file: after a write failure that is less than was captured.
    counters_.written.store(queue_->finish());
    queue_.reset();
  }
  canceller_.reset();
  meter_.store(nullptr);
}

cc::json VPMic::stop() {
  std::lock_guard<std::mutex> held(lock_);
  clean_up();
  return counters_.stop_reply();
}

// failed("message") with inner quotes and backslashes escaped, as the application logs it.
std::string failed_detail(const std::string &message) {
  std::string out = "failed(\"";
  for (char c : message) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\")";
}

}  // namespace

namespace vpmic {

cc::json start(const cc::json &request, CCMicMeter meter) {
  const auto path = string_key(request, "path");
  if (!path) return {{"error", "err.vpFailed"}};
  const cc::Status started = VPMic::shared().start(*path, string_key(request, "device"), meter);
  if (started) return {{"ok", true}};
  // A microphone that delivers nothing is no microphone, whichever engine would record it.
  const char *key = started.error() == kNoAudio ? "err.noMic" : "err.vpFailed";
  return {{"error", key}, {"detail", failed_detail(started.error())}};
}

void pause(bool paused) { VPMic::shared().pause(paused); }

cc::json stop() { return VPMic::shared().stop(); }

double start_ms() { return VPMic::shared().start_ms(); }

// Linux has no per-application microphone permission: always authorised.
int32_t mic_auth() { return 3; }

}  // namespace vpmic

}  // namespace cck
