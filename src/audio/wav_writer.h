// WAV writers of the processing side: 16-bit for the rough mix and the listening excerpts (written in place), 24-bit
// for exports (written through the atomic export).
#pragma once

#include "result.h"

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace audio {

// Largest 24-bit mono signal whose RIFF size (data + 36) still fits in 32 bits: about 8.3 hours at 48 kHz.
constexpr uint64_t kMaxWav24Samples = 1431655753;

// Mono 16-bit PCM, canonical 44-byte header; samples trunc(clamp(x, −1, 1) × 32767), NaN as 0.
// Creates or truncates the file; any failure → "err.saveFailed".
cc::Status write_wav(const std::string &path, const std::vector<float> &samples, uint32_t rate);
// The same bytes into a file the caller opened (and closes), for writers that open their files their own way.
cc::Status write_wav(std::FILE *file, const std::vector<float> &samples, uint32_t rate);

// Mono 24-bit PCM, canonical 44-byte header; samples trunc(clamp(x, −1, 1) × 8388607), NaN as 0, low byte first.
// Refuses more than kMaxWav24Samples before writing anything; any failure → "err.encodeFailed". `written`, when
// given, hears the count of samples written after each buffer.
cc::Status write_wav24(const std::string &path, const std::vector<float> &samples, uint32_t rate,
                       const std::function<void(size_t written)> &written = nullptr);
// The same into an open descriptor (written from its current offset; the caller keeps and closes it).
cc::Status write_wav24(int fd, const std::vector<float> &samples, uint32_t rate,
                       const std::function<void(size_t written)> &written = nullptr);

// The integer a sample becomes at a given full scale (32767, 8388607): clamped to ±1, truncated, NaN as 0.
inline int32_t to_integer_sample(float x, float full_scale) {
  if (!(x == x)) return 0;
  const float clamped = x < -1.0f ? -1.0f : (x > 1.0f ? 1.0f : x);
  return int32_t(clamped * full_scale);
}

}  // namespace audio
