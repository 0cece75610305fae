// The export encoders behind one format word (the atomic export that names, writes and moves export files lives
// with the export bookkeeping, in exports/).
#pragma once

#include "result.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace audio {

// "flac" → 24-bit FLAC, "wav" → 24-bit WAV, anything else (exact, case-sensitive match) → AAC in .m4a at the
// bit rate (kbps). Writes exactly the path. The AAC path encodes a long signal in pieces side by side (AacWriter)
// and stops with "err.cancelled" within 16384 samples of the current job being cancelled.
cc::Status encode(const std::vector<float> &samples, uint32_t rate, const std::string &path, const std::string &format,
                  int kbps);
// The same into an open, readable and writable descriptor at offset 0 (the caller keeps and closes it). `encoded`,
// when given, hears how many samples have gone to the encoder after each piece, so a long export can show progress.
// `stopped`, when given, ends the AAC encoding early like a cancel (asked from the encoder's threads).
cc::Status encode(const std::vector<float> &samples, uint32_t rate, int fd, const std::string &format, int kbps,
                  const std::function<void(size_t encoded)> &encoded = nullptr,
                  const std::function<bool()> &stopped = nullptr);

}  // namespace audio
