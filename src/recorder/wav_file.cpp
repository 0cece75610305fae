#include "recorder/wav_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace recorder {

std::optional<audio::wav::Info> take_header(int fd) {
  auto info = audio::wav::read_info(fd);
  if (!info || info->rf64 || info->data_offset > kTakeHeaderLimit) return std::nullopt;
  return info;
}

std::optional<WavInfo> read_wav_info(const std::string &path) {
  // Without blocking: a FIFO named like a take must not hold the reader until someone writes to it.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st;
  std::optional<audio::wav::Info> header;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) header = take_header(fd);
  ::close(fd);
  if (!header) return std::nullopt;
  using namespace audio::wav;
  if (header->format != kFormatPcm && header->format != kFormatFloat && header->format != kFormatExtensible)
    return std::nullopt;
  if (header->channels == 0 || header->bits_per_sample == 0 || header->bits_per_sample % 8 != 0) return std::nullopt;
  // Outside RF64 the reader leaves only the open size 0xFFFFFFFF unstated.
  const auto data_bytes = static_cast<uint32_t>(header->data_size.value_or(0xFFFFFFFFu));
  return WavInfo{header->channels, header->rate, header->bits_per_sample, data_bytes};
}

}  // namespace recorder
