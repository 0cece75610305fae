// The predictor's input features: Kaldi-style log-mel filter banks of 16 kHz audio, normalised per bin over the
// whole input, two consecutive frames stacked per row.
#pragma once

#include <cstddef>
#include <vector>

namespace mel {

inline constexpr size_t kFrameLength = 400;  // 25 ms
inline constexpr size_t kFrameHop = 160;     // 10 ms
inline constexpr size_t kFftSize = 512;
inline constexpr size_t kMelBins = 80;
inline constexpr size_t kRowWidth = 2 * kMelBins;  // two frames per row

struct Features {
  std::vector<float> values;  // rows × 160, row after row
  size_t rows = 0;
};

// Pure: the same samples always give the same features. Fewer than 400 samples give no rows.
Features input_features(const float *samples, size_t count);

}  // namespace mel
