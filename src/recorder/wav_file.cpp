#include "recorder/wav_file.h"

#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace recorder {

namespace {

uint32_t get32(const unsigned char *p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t(p[3]) << 24); }
uint16_t get16(const unsigned char *p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

}  // namespace

std::optional<WavInfo> read_wav_info(const std::string &path) {
  // Without blocking: a FIFO named like a take must not hold the reader until someone writes to it.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  unsigned char head[4096];
  ssize_t got = ::read(fd, head, sizeof head);
  ::close(fd);
  if (got < 12 || std::memcmp(head, "RIFF", 4) != 0 || std::memcmp(head + 8, "WAVE", 4) != 0) return std::nullopt;
  const size_t have = static_cast<size_t>(got);
  WavInfo info;
  bool fmt = false;
  size_t p = 12;
  while (p + 8 <= have) {
    const uint32_t size = get32(head + p + 4);
    if (std::memcmp(head + p, "fmt ", 4) == 0 && p + 8 + 16 <= have) {
      const uint16_t tag = get16(head + p + 8);
      info.channels = get16(head + p + 10);
      info.rate = get32(head + p + 12);
      info.bits = get16(head + p + 22);
      if (tag != 1 && tag != 3 && tag != 0xFFFE) return std::nullopt;
      fmt = true;
    } else if (std::memcmp(head + p, "data", 4) == 0) {
      if (!fmt || info.channels == 0 || info.bits == 0 || info.bits % 8 != 0) return std::nullopt;
      info.data_bytes = size;
      return info;
    }
    p += 8 + static_cast<size_t>(size) + (size % 2);
  }
  return std::nullopt;
}

}  // namespace recorder
