// Small rules the pipelines share.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace pipeline {

// The AAC bit rate of a treated export: the request's value within 64..256 kbit/s, 192 when it gives none.
int clamp_bitrate(std::optional<uint32_t> kbps);

// Brings a mastered 48 kHz episode to −16 LUFS. The chain normalises once and then limits, and speech with a high
// peak-to-loudness ratio loses 1–2 dB to the limiter; each further round gains by the remaining shortfall and limits
// again, until the episode is within 0.1 LU of the target, a round no longer helps, or four rounds have run.
void settle_loudness(std::vector<float> &samples);

}  // namespace pipeline
