#include "audio/waveform.h"

#include "audio/decode.h"
#include "json.h"

#include <algorithm>
#include <cmath>
#include <string>

namespace audio {

std::vector<float> waveform_peaks(const std::vector<float> &samples, uint32_t buckets) {
  const size_t n = samples.size();
  if (n == 0) return {};
  const size_t b = std::clamp<size_t>(buckets, 1, std::min<size_t>(n, kMaxBuckets));
  const size_t piece = (n + b - 1) / b;
  std::vector<float> peaks;
  peaks.reserve((n + piece - 1) / piece);
  for (size_t start = 0; start < n; start += piece) {
    float peak = 0.0f;
    for (size_t i = start; i < std::min(start + piece, n); ++i)
      if (std::fabs(samples[i]) > peak) peak = std::fabs(samples[i]);  // NaN never compares greater
    peaks.push_back(peak);
  }
  // Scaled so the loudest bucket is 1, but never from beyond full scale: a take's few samples over it (a click, a
  // damaged stretch) reach the top, and the speech keeps the height it has against full scale.
  const float top = std::clamp(*std::max_element(peaks.begin(), peaks.end()), 1e-6f, 1.0f);
  for (float &p : peaks) p = std::min(p / top, 1.0f);
  return peaks;
}

cc::Result<WaveformData> compute_waveform(const std::string &path, uint32_t buckets) {
  auto decoded = decode_mono(path);
  if (!decoded) return decoded.failure();
  const Signal &signal = *decoded;
  WaveformData data;
  data.duration = float(signal.samples.size()) / float(signal.rate);
  data.peaks = waveform_peaks(signal.samples, buckets);
  return std::move(data);
}

nlohmann::ordered_json to_json(const WaveformData &data) {
  nlohmann::ordered_json out;
  out["duration"] = cc::json_f32(data.duration);
  auto peaks = nlohmann::ordered_json::array();
  for (float p : data.peaks) peaks.push_back(cc::json_f32(p));
  out["peaks"] = std::move(peaks);
  return out;
}

cc::Result<nlohmann::ordered_json> waveform_data(const std::string &path, uint32_t buckets) {
  auto data = compute_waveform(path, buckets);
  if (!data) return data.failure();
  return to_json(*data);
}

}  // namespace audio
