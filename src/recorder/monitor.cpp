/*
 * Drives the live input-level meter used outside recording. mic_monitor_start replaces any running
 * monitor and starts run_monitor on a detached thread, then waits for its single report. The sound
 * server's callback downmixes each buffer and adds its peak and energy into a shared Accumulator.
 * The monitor thread drains that Accumulator about every 66 ms and emits "mic-level" in dB. The
 * loop ends on its stop flag or after monitor_max, then closes the stream and emits a final silent
 * level.
 */
#include "recorder/monitor.h"

#include "recorder/devices.h"
#include "recorder/downmix.h"

#include <cmath>
#include <thread>

namespace recorder {

namespace {

std::mutex monitor_lock;
// The current monitor's stop flag, guarded by monitor_lock; null when no monitor was started or it
// has been stopped.
std::shared_ptr<std::atomic<bool>> MONITOR_STOP;

struct Accumulator {
  std::mutex m;
  float peak = 0;
  double sum = 0;
  uint64_t count = 0;
};

void run_monitor(std::optional<std::string> device, std::shared_ptr<std::atomic<bool>> stop,
                 std::shared_ptr<Oneshot<std::string>> report) {
  auto conn = connect_sound_server();
  const auto source = conn ? find_input(*conn, device) : std::nullopt;
  if (!source || source->spec.rate == 0) {
    report->send("err.noMic");
    return;
  }
  Accumulator acc;
  Downmix downmix(std::max<unsigned>(1, source->spec.channels));
  std::vector<float> mono;
  mono.reserve(8192);
  // Runs on the audio thread. try_to_lock keeps it from ever waiting on the monitor thread.
  auto on_data = [&](const float *data, size_t frames, unsigned channels, uint64_t) {
    mono.clear();
    downmix.push(data, frames * channels, mono);
    std::unique_lock lock(acc.m, std::try_to_lock);
    if (!lock.owns_lock()) return;  // the monitor thread is reading: these samples are left out
    for (float x : mono) {
      acc.sum += static_cast<double>(x) * x;
      const float m = std::fabs(x);
      if (m > acc.peak) acc.peak = m;
    }
    acc.count += mono.size();
  };
  recio::CallbackSink sink(on_data, nullptr);
  int error = 0;
  // 25 ms buffers: small enough for smooth levels.
  auto *stream = conn->record(source->name, source->spec.rate, std::max<unsigned>(1, source->spec.channels),
                              &source->map, &sink, "CorvoCast input", &error, 25000);
  if (!stream) {
    report->send("err.micBusy");
    return;
  }
  report->send("");
  const auto started = std::chrono::steady_clock::now();
  while (!stop->load()) {
    const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);
    // Caps a forgotten monitor at monitor_max even if nobody calls stop_monitor.
    if (elapsed >= timeouts().monitor_max) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(66));
    float peak;
    double sum;
    uint64_t count;
    {
      std::lock_guard lock(acc.m);
      peak = acc.peak;
      sum = acc.sum;
      count = acc.count;
      acc.peak = 0;
      acc.sum = 0;
      acc.count = 0;
    }
    // An interval with no samples emits nothing rather than a false silence.
    if (count == 0) continue;
    MicLevel level;
    level.peak_db = level_db(peak);
    // RMS over the interval: a sum of 0.01 over 100 samples gives 0.01, which is -40 dB.
    level.rms_db = level_db(static_cast<float>(std::sqrt(sum / static_cast<double>(count))));
    emit("mic-level", to_json(level));
  }
  conn->close(stream);
  // live false marks the meter as ended.
  emit("mic-level", to_json(MicLevel{-100, -100, false}));
}

}  // namespace

cc::json to_json(const MicLevel &level) {
  cc::json j;
  j["peakDb"] = cc::json_f32(level.peak_db);
  j["rmsDb"] = cc::json_f32(level.rms_db);
  j["live"] = level.live;
  return j;
}

// Floored at 1e-5 so silence reads -100 dB instead of minus infinity; 1.0 reads 0 dB and 0.5 about
// -6 dB.
float level_db(float linear) { return 20.0f * std::log10(std::max(linear, 0.00001f)); }

void stop_monitor() {
  std::lock_guard lock(monitor_lock);
  auto flag = std::move(MONITOR_STOP);
  MONITOR_STOP.reset();
  if (!flag) return;
  flag->store(true);
  // Does not join the thread, only pauses 60 ms after setting its flag.
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
}

cc::Status mic_monitor_start(const std::optional<std::string> &device) {
  // The meter is refused while a take is active.
  if (recorder().is_active()) return cc::fail("err.recActive");
  const int status = hooks().mic_status ? hooks().mic_status() : 3;
  if (hooks().may_open_without_asking)
    if (cc::Status allowed = hooks().may_open_without_asking(status); !allowed) return allowed;
  stop_monitor();
  auto stop = std::make_shared<std::atomic<bool>>(false);
  {
    std::lock_guard lock(monitor_lock);
    MONITOR_STOP = stop;
  }
  auto report = std::make_shared<Oneshot<std::string>>();
  std::thread([device, stop, report] {
    run_monitor(device, stop, report);
    report->close();
  }).detach();
  const auto started = report->wait_for(timeouts().monitor_start);
  if (!started) {
    // On a timeout the new monitor is stopped; a reported key is passed through as it stands.
    stop_monitor();
    return cc::fail("err.noMic");
  }
  if (!started->empty()) return cc::fail(*started);
  return {};
}

}  // namespace recorder
