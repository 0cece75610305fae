// WAV headers: the canonical 44-byte header our writers emit, and a reader of RIFF/RF64 headers that reports what
// the file states (FFmpeg quietly shortens a data chunk that the file does not hold, so the stated length has to
// be read here).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace audio::wav {

constexpr uint16_t kFormatPcm = 1;
constexpr uint16_t kFormatFloat = 3;
constexpr uint16_t kFormatExtensible = 0xFFFE;
constexpr size_t kHeaderSize = 44;
constexpr size_t kExtensibleHeaderSize = 68;

// RIFF/WAVE with a 16-byte "fmt " chunk and the "data" chunk header; sizes little-endian.
std::array<uint8_t, kHeaderSize> canonical_header(uint16_t format, uint16_t channels, uint32_t rate,
                                                  uint16_t bits_per_sample, uint32_t data_size);

// RIFF/WAVE with a 40-byte WAVE_FORMAT_EXTENSIBLE "fmt " chunk (all bits valid, the given channel mask, the
// sub-format `format` (PCM or float)) and the "data" chunk header.
std::array<uint8_t, kExtensibleHeaderSize> extensible_header(uint16_t format, uint16_t channels, uint32_t rate,
                                                             uint16_t bits_per_sample, uint32_t channel_mask,
                                                             uint32_t data_size);

// What a WAV file's header states.
struct Info {
  bool rf64 = false;
  uint16_t format = 0;  // the sub-format for WAVE_FORMAT_EXTENSIBLE
  uint16_t channels = 0;
  uint32_t rate = 0;
  uint16_t bits_per_sample = 0;
  uint16_t block_align = 0;
  uint64_t data_offset = 0;              // first byte of the samples
  std::optional<uint64_t> data_size;     // none when the header leaves it open (0xFFFFFFFF outside RF64)
  std::optional<uint64_t> fact_frames;   // the "fact" chunk's frame count, when one comes before the data
  // Sample frames the header states: for PCM and float from the data size and the block size, for other
  // (compressed) formats the "fact" chunk's count.
  std::optional<uint64_t> frames() const;
};

// Reads the header of a RIFF/WAVE or RF64 file up to its "data" chunk; none when it is no such file. The path is
// opened without blocking and only a regular file is read (a FIFO named like a take is no WAV file).
std::optional<Info> read_info(const std::string &path);
// The same from an open file, read from its start (the file position is left as it is).
std::optional<Info> read_info(int fd);

}  // namespace audio::wav
