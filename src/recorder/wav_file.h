// How the recorder reads a take's header (the take files are written by recio::TakeWriter): through the audio
// module's one WAV header reader, with the recorder's own limits on what counts as a take.
#pragma once

#include "audio/wav.h"

#include <cstdint>
#include <optional>
#include <string>

namespace recorder {

// A take's header ends within its first 4 KiB: a file whose data chunk starts further on is no take of ours.
constexpr uint64_t kTakeHeaderLimit = 4096;

// The header of an open RIFF/WAVE file (not RF64) whose data chunk starts within kTakeHeaderLimit; none otherwise.
std::optional<audio::wav::Info> take_header(int fd);

// What the recovery listing needs of a take's header.
struct WavInfo {
  uint16_t channels = 0;
  uint32_t rate = 0;
  uint16_t bits = 0;
  uint32_t data_bytes = 0;  // the data chunk's size field as it stands
};
// A take of whole-byte PCM or float samples; none for a file that is no such take (also a FIFO or a device).
std::optional<WavInfo> read_wav_info(const std::string &path);

}  // namespace recorder
