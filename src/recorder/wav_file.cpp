#include "recorder/wav_file.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace recorder {

namespace {

void put16(std::vector<unsigned char> &b, size_t at, uint16_t v) {
  b[at] = v & 0xFF;
  b[at + 1] = v >> 8;
}
void put32(std::vector<unsigned char> &b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = (v >> (8 * i)) & 0xFF;
}
uint32_t get32(const unsigned char *p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t(p[3]) << 24); }
uint16_t get16(const unsigned char *p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

bool write_all(int fd, const unsigned char *data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool pwrite_all(int fd, const unsigned char *data, size_t size, off_t at) {
  while (size > 0) {
    const ssize_t n = ::pwrite(fd, data, size, at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    at += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

constexpr size_t kBufferBytes = 8192;

}  // namespace

std::vector<unsigned char> float_wav_header(uint32_t rate, uint32_t data_bytes) {
  std::vector<unsigned char> h(FloatWavWriter::kHeaderBytes, 0);
  std::memcpy(&h[0], "RIFF", 4);
  put32(h, 4, data_bytes == 0 ? 0 : data_bytes + 60);
  std::memcpy(&h[8], "WAVE", 4);
  std::memcpy(&h[12], "fmt ", 4);
  put32(h, 16, 40);
  put16(h, 20, 0xFFFE);  // WAVE_FORMAT_EXTENSIBLE
  put16(h, 22, 1);
  put32(h, 24, rate);
  put32(h, 28, rate * 4);
  put16(h, 32, 4);
  put16(h, 34, 32);
  put16(h, 36, 22);
  put16(h, 38, 32);  // valid bits
  put32(h, 40, 1);   // channel mask: front left
  // Sub-format GUID of IEEE float: 00000003-0000-0010-8000-00aa00389b71.
  static const unsigned char kFloatGuid[16] = {0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                               0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71};
  std::memcpy(&h[44], kFloatGuid, 16);
  std::memcpy(&h[60], "data", 4);
  put32(h, 64, data_bytes);
  return h;
}

std::optional<FloatWavWriter> FloatWavWriter::create(const std::string &path, uint32_t rate,
                                                     uint64_t max_data_bytes) {
  FloatWavWriter w;
  w.fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (w.fd_ < 0) return std::nullopt;
  w.max_data_bytes_ = max_data_bytes;
  const auto header = float_wav_header(rate, 0);
  if (!write_all(w.fd_, header.data(), header.size())) return std::nullopt;
  w.buffer_.reserve(kBufferBytes);
  return std::optional<FloatWavWriter>(std::move(w));
}

FloatWavWriter::FloatWavWriter(FloatWavWriter &&other) noexcept
    : fd_(other.fd_),
      data_bytes_(other.data_bytes_),
      max_data_bytes_(other.max_data_bytes_),
      buffer_(std::move(other.buffer_)) {
  other.fd_ = -1;
}

FloatWavWriter::~FloatWavWriter() {
  if (fd_ >= 0) ::close(fd_);
}

bool FloatWavWriter::flush() {
  if (buffer_.empty()) return true;
  const bool ok = write_all(fd_, buffer_.data(), buffer_.size());
  buffer_.clear();
  if (!ok) {
    // Count only what reached the file, so a take that failed at its first flush holds no samples.
    const off_t end = ::lseek(fd_, 0, SEEK_END);
    const uint64_t on_disk = end > static_cast<off_t>(kHeaderBytes) ? static_cast<uint64_t>(end) - kHeaderBytes : 0;
    data_bytes_ = std::min(data_bytes_, on_disk - on_disk % 4);
  }
  return ok;
}

bool FloatWavWriter::write(float sample) {
  if (fd_ < 0 || data_bytes_ + 4 > max_data_bytes_) return false;
  if (buffer_.size() + 4 > kBufferBytes && !flush()) return false;
  unsigned char bytes[4];
  std::memcpy(bytes, &sample, 4);  // little-endian host
  buffer_.insert(buffer_.end(), bytes, bytes + 4);
  data_bytes_ += 4;
  return true;
}

bool FloatWavWriter::finish() {
  if (fd_ < 0) return false;
  bool ok = flush();
  // Only whole flushed data counts: a failed flush leaves fewer bytes on disk than were accepted.
  const off_t end = ::lseek(fd_, 0, SEEK_END);
  uint64_t on_disk = end >= static_cast<off_t>(kHeaderBytes) ? static_cast<uint64_t>(end) - kHeaderBytes : 0;
  on_disk -= on_disk % 4;
  const uint32_t data = static_cast<uint32_t>(std::min<uint64_t>(on_disk, kMaxDataBytes));
  std::vector<unsigned char> riff(4), size(4);
  put32(riff, 0, data + 60);
  put32(size, 0, data);
  ok = pwrite_all(fd_, riff.data(), 4, 4) && ok;
  ok = pwrite_all(fd_, size.data(), 4, 64) && ok;
  ok = ::close(fd_) == 0 && ok;
  fd_ = -1;
  return ok;
}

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
