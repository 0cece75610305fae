// 24-bit mono FLAC for exports.
#pragma once

#include "result.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace audio {

// Fixed blocks of 4096, LPC order 10 at 15-bit precision, Tukey(0.4) window, up to 16 Rice partitions; samples
// trunc(clamp(x, −1, 1) × 8388607), NaN as 0. Streams to the path. Encoder refusals → "err.encodeFailed"; a file
// that cannot be created or written → the system's error text. `encoded`, when given, hears the count of samples
// encoded after each piece fed to the encoder.
cc::Status write_flac24(const std::string &path, const std::vector<float> &samples, uint32_t rate,
                        const std::function<void(size_t encoded)> &encoded = nullptr);
// The same into an open descriptor, readable and writable (the encoder seeks back to finish its header); the
// caller keeps and closes it.
cc::Status write_flac24(int fd, const std::vector<float> &samples, uint32_t rate,
                        const std::function<void(size_t encoded)> &encoded = nullptr);

}  // namespace audio
