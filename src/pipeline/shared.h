// Small rules the pipelines share.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace pipeline {

// The AAC bit rate of a treated export: the request's value within 64..256 kbit/s, 192 when it gives none.
int clamp_bitrate(std::optional<uint32_t> kbps);

// Brings a mastered 48 kHz episode to −16 LUFS after its limiter (the rule every treated file of a save follows).
void settle_loudness(std::vector<float> &samples);

}  // namespace pipeline
