#include "recorder/wav_file.h"

#include "audio/wav.h"

namespace recorder {

std::optional<WavInfo> read_wav_info(const std::string &path) {
  const auto header = audio::wav::read_info(path);
  if (!header || header->rf64) return std::nullopt;
  if (header->format != audio::wav::kFormatPcm && header->format != audio::wav::kFormatFloat) return std::nullopt;
  if (header->channels == 0 || header->bits_per_sample == 0 || header->bits_per_sample % 8 != 0) return std::nullopt;
  WavInfo info;
  info.channels = header->channels;
  info.rate = header->rate;
  info.bits = header->bits_per_sample;
  info.data_bytes = header->data_size ? uint32_t(*header->data_size) : 0xFFFFFFFFu;  // open: a take still written
  return info;
}

}  // namespace recorder
