// The header reader used when takes are listed for recovery (the take files are written by recio::TakeWriter).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace recorder {

// What the listing needs of a WAV header.
struct WavInfo {
  uint16_t channels = 0;
  uint32_t rate = 0;
  uint16_t bits = 0;
  uint32_t data_bytes = 0;
};
// Reads the RIFF chunk structure up to the data chunk; none for a file that is not a WAV file it understands.
std::optional<WavInfo> read_wav_info(const std::string &path);

}  // namespace recorder
