/*
 * Writes mono 32-bit float WAV takes through a raw file descriptor. create writes the 44-byte
 * header, append writes samples straight from memory and counts the whole samples that landed, and
 * close patches the two sizes in place before closing. After the first write failure, later
 * appends do nothing and the fault bit is raised only that once.
 */
#include "wav_writer.h"

#include "rec_fault.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace cck {

static_assert(std::endian::native == std::endian::little, "samples are written as they lie in memory");

namespace {

// Little-endian: byte i holds bits 8i to 8i+7, so 48000 (0xBB80) becomes 80 BB 00 00.
void put32(unsigned char *at, uint32_t v) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<unsigned char>(v >> (8 * i));
}

void put16(unsigned char *at, uint16_t v) {
  at[0] = static_cast<unsigned char>(v);
  at[1] = static_cast<unsigned char>(v >> 8);
}

// Writes everything or answers how many bytes made it before the failure.
size_t write_all(int fd, const void *data, size_t size, bool *ok) {
  const char *bytes = static_cast<const char *>(data);
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(fd, bytes + done, size - done);
    // An interrupted write is retried; a zero-byte write counts as failure so the loop cannot
    // spin.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      *ok = false;
      return done;
    }
    done += static_cast<size_t>(n);
  }
  *ok = true;
  return done;
}

bool patch32(int fd, off_t offset, uint32_t value) {
  unsigned char bytes[4];
  put32(bytes, value);
  // pwrite writes at the given offset without moving the file position.
  return ::pwrite(fd, bytes, 4, offset) == 4;
}

}  // namespace

std::unique_ptr<WavWriter> WavWriter::create(const std::string &path, uint32_t sample_rate, int32_t fault_bit) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return nullptr;
  std::array<unsigned char, 44> header{};
  std::memcpy(&header[0], "RIFF", 4);
  std::memcpy(&header[8], "WAVE", 4);
  std::memcpy(&header[12], "fmt ", 4);
  put32(&header[16], 16);
  put16(&header[20], 3);  // IEEE float
  put16(&header[22], 1);
  put32(&header[24], sample_rate);
  // Byte rate is four bytes per mono sample: 48000 Hz gives 192000.
  put32(&header[28], sample_rate * 4);
  put16(&header[32], 4);
  put16(&header[34], 32);
  std::memcpy(&header[36], "data", 4);
  bool ok = false;
  write_all(fd, header.data(), header.size(), &ok);
  if (!ok) {
    ::close(fd);
    return nullptr;
  }
  return std::unique_ptr<WavWriter>(new WavWriter(fd, sample_rate, fault_bit));
}

WavWriter::~WavWriter() {
  if (fd_ >= 0) ::close(fd_);
}

void WavWriter::append(const float *samples, size_t count) {
  if (failed_ || fd_ < 0 || count == 0) return;
  bool ok = false;
  const size_t written = write_all(fd_, samples, count * sizeof(float), &ok);
  // Whole samples that reached the file before a failure still count, so close describes them.
  data_bytes_ += written / sizeof(float) * sizeof(float);
  if (!ok) {
    failed_ = true;
    rec_fault_raise(fault_bit_);
  }
}

void WavWriter::close() {
  if (fd_ < 0) return;
  // The RIFF size covers the data plus the 36 header bytes after the first 8, clamped to 32 bits
  // rather than wrapping.
  patch32(fd_, 4, static_cast<uint32_t>(std::min<uint64_t>(data_bytes_ + 36, 0xFFFFFFFFu)));
  patch32(fd_, 40, static_cast<uint32_t>(std::min<uint64_t>(data_bytes_, 0xFFFFFFFFu)));
  ::close(fd_);
  fd_ = -1;
}

}  // namespace cck
