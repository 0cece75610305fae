// What a native recorder shares between its controlling calls and its audio thread: all of it atomic, so the
// audio thread takes no lock.
#pragma once

#include "json.h"
#include "recio/capture_clock.h"
#include "recio/ring.h"

#include <array>
#include <atomic>
#include <cstdint>

namespace cck {

struct RecorderCounters {
  std::atomic<double> sample_rate{48000.0};
  std::atomic<uint64_t> written{0};
  std::atomic<double> first_buffer_epoch_ms{0.0};
  std::atomic<bool> paused{false};
  // Stretches of the take filled with silence where the server dropped audio: where each starts in the take and
  // how long it is, in samples. The audio thread adds them; stop reads them once capture has ended.
  recio::LostLog lost;

  double duration_secs() const {
    const double rate = sample_rate.load();
    return rate > 0 ? static_cast<double>(written.load()) / rate : 0.0;
  }

  // The answer of a recorder's stop; read once capture has ended so it counts exactly what the file holds. A take
  // that lost audio adds "lostAudio": [{"atSecs", "secs"}, …].
  cc::json stop_reply() const {
    cc::json reply = {{"ok", true}, {"durationSecs", duration_secs()}, {"startEpochMs", first_buffer_epoch_ms.load()}};
    const double rate = sample_rate.load();
    if (lost.count() > 0 && rate > 0) {
      cc::json stretches = cc::json::array();
      for (size_t i = 0; i < lost.count(); ++i)
        stretches.push_back({{"atSecs", static_cast<double>(lost.at(i).at) / rate},
                             {"secs", static_cast<double>(lost.at(i).frames) / rate}});
      reply["lostAudio"] = std::move(stretches);
    }
    return reply;
  }
};

using recio::epoch_ms_now;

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
