// 24-bit mono FLAC for exports.
#pragma once

#include "audio/result.h"

#include <cstdint>
#include <string>
#include <vector>

namespace audio {

// Fixed blocks of 4096, LPC order 10 at 15-bit precision, Tukey(0.4) window, up to 16 Rice partitions; samples
// trunc(clamp(x, −1, 1) × 8388607), NaN as 0. Streams to the path. Encoder refusals → "err.encodeFailed"; a file
// that cannot be created or written → the system's error text.
Status write_flac24(const std::string &path, const std::vector<float> &samples, uint32_t rate);
// The same into an open descriptor, readable and writable (the encoder seeks back to finish its header); the
// caller keeps and closes it.
Status write_flac24(int fd, const std::vector<float> &samples, uint32_t rate);

}  // namespace audio
