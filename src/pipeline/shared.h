// Small rules the pipelines share.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>

namespace pipeline {

// The AAC bit rate of a treated export: the request's value within 64..256 kbit/s, 192 when it gives none.
int clamp_bitrate(std::optional<uint32_t> kbps);

}  // namespace pipeline
