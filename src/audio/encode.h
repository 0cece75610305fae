// The export encoders behind one format word, and the atomic export that names, writes and moves export files.
#pragma once

#include "audio/result.h"

#include <cstdint>
#include <string>
#include <vector>

namespace sidon {

// "flac" → 24-bit FLAC, "wav" → 24-bit WAV, anything else (exact, case-sensitive match) → AAC in .m4a at the
// bit rate (kbps). Writes exactly the path. The AAC path feeds 16384 samples at a time and stops with
// "err.cancelled" when the current job is cancelled.
audio::Status encode(const std::vector<float> &samples, uint32_t rate, const std::string &path,
                     const std::string &format, int kbps);
// The same into an open, readable and writable descriptor at offset 0 (the caller keeps and closes it).
audio::Status encode(const std::vector<float> &samples, uint32_t rate, int fd, const std::string &format, int kbps);

}  // namespace sidon

namespace exports {

// Writes an export under a free name: "err.cancelled" before anything when the job is cancelled; otherwise the
// first free name of unique_path's sequence whose ".part" file can be created exclusively is encoded through that
// ".part" file (listed in CURRENT_PART meanwhile) and moved into place without replacing anything (the next free
// name if one appeared meanwhile). Answers the path written, which joins EXPORTED. On any failure, cancellation
// after encoding included, no ".part" file remains and EXPORTED is unchanged.
audio::Result<std::string> export_atomic(const std::vector<float> &samples, uint32_t rate,
                                         const std::string &output_path, const std::string &format, int kbps);

}  // namespace exports
