// What a native recorder shares between its controlling calls and its audio thread: all of it atomic, so the
// audio thread takes no lock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include <nlohmann/json.hpp>

namespace cck {

struct RecorderCounters {
  std::atomic<double> sample_rate{48000.0};
  std::atomic<uint64_t> written{0};
  std::atomic<double> first_buffer_epoch_ms{0.0};
  std::atomic<bool> paused{false};

  double duration_secs() const {
    const double rate = sample_rate.load();
    return rate > 0 ? static_cast<double>(written.load()) / rate : 0.0;
  }

  // The answer of a recorder's stop; read once capture has ended so it counts exactly what the file holds.
  nlohmann::json stop_reply() const {
    return {{"ok", true}, {"durationSecs", duration_secs()}, {"startEpochMs", first_buffer_epoch_ms.load()}};
  }
};

inline double epoch_ms_now() {
  using namespace std::chrono;
  return static_cast<double>(duration_cast<microseconds>(system_clock::now().time_since_epoch()).count()) / 1000.0;
}

// When a stream's samples were captured. Each buffer whose latency the server reports gives an estimate: now less
// the latency, less the audio that came before it. A late callback only makes an estimate later, so over the first
// seconds the earliest estimate is kept (the first buffers may also come before the server's first timing report).
// Without any report after a second of audio, a buffer's arrival stands for its capture. Audio thread only.
struct CaptureClock {
  static constexpr uint64_t kUnknownLatency = UINT64_MAX;
  double origin_ms = 0;  // capture time of sample 0 in Unix epoch milliseconds; 0 until known
  uint64_t frames = 0;   // frames delivered so far

  // Once per buffer, before anything else is done with it. Answers whether the origin changed.
  bool buffer(size_t count, uint64_t latency_us, double rate) {
    const double before = static_cast<double>(frames);
    frames += count;
    if (latency_us == kUnknownLatency && (origin_ms != 0.0 || before <= rate)) return false;
    if (origin_ms != 0.0 && before > kRefineSecs * rate) return false;
    const double latency_ms = latency_us == kUnknownLatency ? 0.0 : static_cast<double>(latency_us) / 1000.0;
    const double estimate = epoch_ms_now() - latency_ms - before * 1000.0 / rate;
    if (origin_ms != 0.0 && estimate >= origin_ms) return false;
    origin_ms = estimate;
    return true;
  }
  // Capture time of sample `index` (may be negative: before the stream began), 0 while unknown.
  double at(double index, double rate) const { return origin_ms == 0.0 ? 0.0 : origin_ms + index * 1000.0 / rate; }

 private:
  static constexpr double kRefineSecs = 3.0;
};

// Mixes interleaved frames down to mono (the mean of the channels) and answers the largest magnitude.
inline float mix_to_mono(const float *interleaved, size_t frames, unsigned channels, float *mono) {
  float peak = 0.f;
  for (size_t i = 0; i < frames; ++i) {
    float sum = 0.f;
    for (unsigned c = 0; c < channels; ++c) sum += interleaved[i * channels + c];
    const float v = channels == 1 ? sum : sum / static_cast<float>(channels);
    mono[i] = v;
    const float magnitude = v < 0 ? -v : v;
    if (magnitude > peak) peak = magnitude;
  }
  return peak;
}

}  // namespace cck
