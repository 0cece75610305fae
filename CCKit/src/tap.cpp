// SystemTap: records what the default output plays (its sink's monitor source) into a mono take file.
#include "tap.h"

#include "recio/capture_clock.h"
#include "recio/pulse.h"
#include "rec_fault.h"
#include "recorder_state.h"
#include "request.h"
#include "result.h"
#include "take_queue.h"

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <string>

namespace cck {

namespace {

using recio::AudioSink;
using recio::PulseConnection;
using recio::SourceInfo;

// A start refused by the sound server: its access refusal or the missing system audio, answered as they stand;
// any other failure is a description, answered as "err.tapFailed" with it as the detail.
constexpr const char *kDenied = "err.tapDenied";
constexpr const char *kUnsupported = "err.tapUnsupported";

class SystemTap final : public AudioSink {
 public:
  static SystemTap &shared() {
    static SystemTap tap;
    return tap;
  }

  // Answers the start time, or why there is none.
  cc::Result<double> start(const std::string &path, CCTapMeter meter);
  void pause(bool paused) {
    std::lock_guard<std::mutex> held(lock_);
    counters_.paused.store(paused);
  }
  cc::json stop();
  double start_ms() const { return counters_.first_buffer_epoch_ms.load(); }

  void on_audio(const float *interleaved, size_t frames, unsigned channels, int64_t latency_us) override;
  // Audio the server dropped: silence in its place, where it was dropped, keeps the far side aligned with the
  // microphone; marked.
  void on_lost(uint64_t frames, uint64_t behind) override {
    clock_.skip(frames);
    if (counters_.paused.load(std::memory_order_relaxed) || first_kept_ < 0) return;
    if (const auto at = queue_->lost(frames, behind)) counters_.lost.add(*at, frames);
    counters_.written.fetch_add(frames, std::memory_order_relaxed);
  }
  void on_hold(bool held) override { queue_->hold(held); }
  // The far side is no longer recorded: the application reports it (the take itself goes on).
  void on_failed() override {
    std::fprintf(stderr, "tap: the system-audio stream ended\n");
    rec_fault_raise(kFaultTapStream);
  }

 private:
  void clean_up();

  std::mutex lock_;
  std::unique_ptr<PulseConnection> connection_;  // set exactly while recording
  std::unique_ptr<TakeQueue> queue_;
  RecorderCounters counters_;
  std::atomic<CCTapMeter> meter_{nullptr};
  // Audio thread's own, set at start: scratch, the stream's clock and the index of its first kept sample.
  std::vector<float> mono_;
  recio::CaptureClock clock_;
  double first_kept_ = -1;
};

cc::Result<double> SystemTap::start(const std::string &path, CCTapMeter meter) {
  std::lock_guard<std::mutex> held(lock_);
  if (connection_) return cc::fail("already running");
  int error = PA_OK;
  auto connection = PulseConnection::connect("CorvoCast Call Tap", &error);
  if (!connection) return cc::fail(error == PA_ERR_ACCESS ? kDenied : kUnsupported);
  std::string sink;
  if (!connection->defaults(&sink, nullptr, &error)) return cc::fail("tap format: " + std::to_string(error));
  if (sink.empty()) return cc::fail(kUnsupported);
  const auto monitor = connection->sink_monitor(sink, &error);
  if (!monitor) return cc::fail(error == PA_ERR_NOENTITY ? kUnsupported : "tap format: " + std::to_string(error));
  if (monitor->name.empty()) return cc::fail("no tap object");
  if (monitor->spec.rate == 0 || monitor->spec.channels == 0) return cc::fail("tap format: 0");
  counters_.sample_rate.store(monitor->spec.rate);
  auto writer = TakeQueue::create_file(path, monitor->spec.rate);
  if (!writer) return cc::fail("wav create");
  queue_ = std::make_unique<TakeQueue>(std::move(writer), kFaultTapFile);
  mono_.assign(4096, 0.f);
  clock_ = recio::CaptureClock{};
  first_kept_ = -1;
  counters_.written.store(0);
  counters_.first_buffer_epoch_ms.store(0.0);
  counters_.paused.store(false);
  counters_.lost.clear();
  meter_.store(meter);
  if (!connection->record(monitor->name, monitor->spec.rate, monitor->spec.channels, &monitor->map, this,
                          "CorvoCast Call Recorder", &error)) {
    connection.reset();
    clean_up();
    return cc::fail(error == PA_ERR_ACCESS ? kDenied : "start: " + std::to_string(error));
  }
  connection_ = std::move(connection);
  return epoch_ms_now();
}

void SystemTap::on_audio(const float *interleaved, size_t frames, unsigned channels, int64_t latency_us) {
  if (frames == 0) return;
  const double rate = counters_.sample_rate.load(std::memory_order_relaxed);
  const bool moved = clock_.buffer(frames, latency_us, rate, epoch_ms_now());
  if (counters_.paused.load(std::memory_order_relaxed)) return;
  if (first_kept_ < 0) first_kept_ = static_cast<double>(clock_.frames() - frames);
  if (moved || counters_.first_buffer_epoch_ms.load(std::memory_order_relaxed) == 0.0)
    counters_.first_buffer_epoch_ms.store(clock_.at(first_kept_, rate));
  float peak = 0.f;
  const size_t chunk = mono_.size();
  for (size_t done = 0; done < frames; done += chunk) {
    const size_t n = std::min(chunk, frames - done);
    peak = std::max(peak, mix_to_mono(interleaved + done * channels, n, channels, mono_.data()));
    queue_->push(mono_.data(), n);
  }
  counters_.written.fetch_add(frames, std::memory_order_relaxed);
  if (CCTapMeter meter = meter_.load(std::memory_order_relaxed)) meter(std::min(peak, 1.f));
}

// Stops the stream before the writer, so every sample delivered is in the file when it is closed.
void SystemTap::clean_up() {
  connection_.reset();
  if (queue_) {
    // The take is what reached the file: after a write failure that is less than was captured.
    counters_.written.store(queue_->finish());
    queue_.reset();
  }
  meter_.store(nullptr);
}

cc::json SystemTap::stop() {
  std::lock_guard<std::mutex> held(lock_);
  clean_up();
  return counters_.stop_reply();
}

}  // namespace

namespace tap {

// True when a sound server answers and has a default output whose audio can be recorded.
bool supported() {
  int error = PA_OK;
  auto connection = PulseConnection::connect("CorvoCast", &error);
  if (!connection) return false;
  std::string sink;
  if (!connection->defaults(&sink, nullptr, &error) || sink.empty()) return false;
  const auto monitor = connection->sink_monitor(sink, &error);
  return monitor && !monitor->name.empty();
}

cc::json start(const cc::json &request, CCTapMeter meter) {
  const auto path = string_key(request, "path");
  if (!path) return {{"error", "err.tapFailed"}};
  const auto started = SystemTap::shared().start(*path, meter);
  if (started) return {{"ok", true}, {"startEpochMs", *started}};
  if (started.error() == kDenied || started.error() == kUnsupported) return {{"error", started.error()}};
  return {{"error", "err.tapFailed"}, {"detail", started.error()}};
}

void pause(bool paused) { SystemTap::shared().pause(paused); }

cc::json stop() { return SystemTap::shared().stop(); }

double start_ms() { return SystemTap::shared().start_ms(); }

}  // namespace tap

}  // namespace cck
