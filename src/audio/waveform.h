// The overview of a take the editor draws: its duration and one normalised peak per bucket.
#pragma once

#include "result.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace audio {

struct WaveformData {
  float duration = 0.0f;     // seconds
  std::vector<float> peaks;  // 0..1, the loudest bucket is 1 (all 0 for silence); full scale is the most scaled up
};

// No screen draws more peaks than this; a larger count asked for is this many.
inline constexpr uint32_t kMaxBuckets = 65536;

// Decodes the file (its error keys pass unchanged) and takes the peak of each of up to `buckets` equal pieces
// (buckets clamped to 1..min(samples, kMaxBuckets); the last piece may be shorter).
cc::Result<WaveformData> compute_waveform(const std::string &path, uint32_t buckets);

// The peaks of a decoded signal, as compute_waveform takes them.
std::vector<float> waveform_peaks(const std::vector<float> &samples, uint32_t buckets);

// {"duration": …, "peaks": […]} in that order, as the page receives it.
nlohmann::ordered_json to_json(const WaveformData &data);

// The command's body: the JSON answer, or the error key in `error`.
cc::Result<nlohmann::ordered_json> waveform_data(const std::string &path, uint32_t buckets);

}  // namespace audio
