/*
 * Builds canonical and extensible WAV headers and reads a RIFF or RF64 file's format fields, data
 * offset and data size. read_info walks the chunk list from the start of the file through a
 * pread-based Reader, recording the fmt, fact and ds64 fields it meets until the data chunk, where
 * it stops. Any failed read or malformed fmt gives none. Info::frames turns the data size into a
 * frame count, or defers to the fact chunk for formats other than PCM and float.
 */
#include "audio/wav.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace audio::wav {
namespace {

// RIFF stores integers little-endian: put32(at, 0x12345678) writes 78 56 34 12.
void put16(uint8_t *at, uint16_t v) {
  at[0] = v & 0xFF;
  at[1] = v >> 8;
}

void put32(uint8_t *at, uint32_t v) {
  for (int i = 0; i < 4; ++i) at[i] = (v >> (8 * i)) & 0xFF;
}

uint16_t get16(const uint8_t *at) { return uint16_t(at[0] | (at[1] << 8)); }

uint32_t get32(const uint8_t *at) {
  return uint32_t(at[0]) | (uint32_t(at[1]) << 8) | (uint32_t(at[2]) << 16) | (uint32_t(at[3]) << 24);
}

uint64_t get64(const uint8_t *at) { return uint64_t(get32(at)) | (uint64_t(get32(at + 4)) << 32); }

// Reads the file from its start with pread, so the caller's file position never moves.
class Reader {
 public:
  explicit Reader(int fd) : fd_(fd) {}
  bool read(uint8_t *into, size_t size) {
    size_t got = 0;
    while (got < size) {
      // A short read loops for the rest and EINTR retries; end of file (0) or any other error
      // gives false.
      const ssize_t n = ::pread(fd_, into + got, size - got, off_t(at_ + got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      got += size_t(n);
    }
    // The position moves only after a complete read, so a failed read leaves it where it was.
    at_ += size;
    return true;
  }
  // Nothing is read, so a skip past the end of the file shows up only at the next read.
  void skip(uint64_t size) { at_ += size; }

 private:
  int fd_;
  uint64_t at_ = 0;
};

}  // namespace

std::array<uint8_t, kHeaderSize> canonical_header(uint16_t format, uint16_t channels, uint32_t rate,
                                                  uint16_t bits_per_sample, uint32_t data_size) {
  std::array<uint8_t, kHeaderSize> h{};
  // Two 16-bit channels give a block_align of 4 and, at 44100 Hz, a byte rate of 176400.
  const uint16_t block_align = uint16_t(channels * (bits_per_sample / 8));
  std::memcpy(&h[0], "RIFF", 4);
  // The RIFF size counts every byte after its first 8: the 36 header bytes that follow plus the
  // data.
  put32(&h[4], data_size + 36);
  std::memcpy(&h[8], "WAVE", 4);
  std::memcpy(&h[12], "fmt ", 4);
  put32(&h[16], 16);
  put16(&h[20], format);
  put16(&h[22], channels);
  put32(&h[24], rate);
  put32(&h[28], rate * block_align);
  put16(&h[32], block_align);
  put16(&h[34], bits_per_sample);
  std::memcpy(&h[36], "data", 4);
  put32(&h[40], data_size);
  return h;
}

std::array<uint8_t, kExtensibleHeaderSize> extensible_header(uint16_t format, uint16_t channels, uint32_t rate,
                                                             uint16_t bits_per_sample, uint32_t channel_mask,
                                                             uint32_t data_size) {
  std::array<uint8_t, kExtensibleHeaderSize> h{};
  const uint16_t block_align = uint16_t(channels * (bits_per_sample / 8));
  std::memcpy(&h[0], "RIFF", 4);
  put32(&h[4], data_size + 60);
  std::memcpy(&h[8], "WAVE", 4);
  std::memcpy(&h[12], "fmt ", 4);
  put32(&h[16], 40);
  put16(&h[20], kFormatExtensible);
  put16(&h[22], channels);
  put32(&h[24], rate);
  put32(&h[28], rate * block_align);
  put16(&h[32], block_align);
  put16(&h[34], bits_per_sample);
  // The 22 extension bytes are valid bits (2), channel mask (4) and the 16-byte sub-format GUID.
  put16(&h[36], 22);               // extension size
  put16(&h[38], bits_per_sample);  // valid bits
  put32(&h[40], channel_mask);
  // Sub-format GUID: the format code followed by 0000-0010-8000-00aa00389b71.
  static const uint8_t kGuidTail[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                        0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71};
  put16(&h[44], format);
  std::memcpy(&h[46], kGuidTail, 14);
  std::memcpy(&h[60], "data", 4);
  put32(&h[64], data_size);
  return h;
}

std::optional<uint64_t> Info::frames() const {
  // A block of a compressed format (ADPCM and the like) holds many frames: only the "fact" chunk states them.
  if (format != kFormatPcm && format != kFormatFloat) return fact_frames;
  // For example, a data size of 1,000,000 bytes with a block_align of 4 gives 250,000 frames; an
  // unknown size or a zero block_align gives none.
  if (!data_size || block_align == 0) return std::nullopt;
  return *data_size / block_align;
}

std::optional<Info> read_info(const std::string &path) {
  // O_NONBLOCK keeps the open of a FIFO from waiting for a writer; fstat then admits only regular
  // files.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st;
  std::optional<Info> info;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) info = read_info(fd);
  ::close(fd);
  return info;
}

std::optional<Info> read_info(int fd) {
  Reader file(fd);
  uint8_t riff[12];
  if (!file.read(riff, 12)) return std::nullopt;
  Info info;
  if (std::memcmp(riff, "RF64", 4) == 0) {
    info.rf64 = true;
  } else if (std::memcmp(riff, "RIFF", 4) != 0) {
    return std::nullopt;
  }
  if (std::memcmp(riff + 8, "WAVE", 4) != 0) return std::nullopt;

  std::optional<uint64_t> ds64_data_size;
  bool have_fmt = false;
  // Tracks the byte position alongside the Reader so that data_offset can point at the first data
  // byte.
  uint64_t offset = 12;
  for (;;) {
    uint8_t chunk[8];
    if (!file.read(chunk, 8)) return std::nullopt;
    offset += 8;
    const uint32_t size = get32(chunk + 4);
    if (std::memcmp(chunk, "data", 4) == 0) {
      if (!have_fmt) return std::nullopt;
      info.data_offset = offset;
      // RF64 puts 0xFFFFFFFF here and the real size in ds64; without a ds64 chunk the size stays
      // unknown.
      if (info.rf64 && size == 0xFFFFFFFFu) {
        info.data_size = ds64_data_size;
      } else if (!info.rf64 && size == 0xFFFFFFFFu) {
        info.data_size = std::nullopt;  // a streaming writer that never knew its length
      } else {
        info.data_size = size;
      }
      return info;
    }
    // Other chunks are small; read them whole (bounded) and step over the pad byte of odd sizes.
    if (std::memcmp(chunk, "fact", 4) == 0 && size >= 4 && size <= 4096) {
      uint8_t body[4096];
      if (!file.read(body, size)) return std::nullopt;
      info.fact_frames = get32(body);
    } else if (std::memcmp(chunk, "fmt ", 4) == 0 || std::memcmp(chunk, "ds64", 4) == 0) {
      if (size < 16 && std::memcmp(chunk, "fmt ", 4) == 0) return std::nullopt;
      // An fmt or ds64 chunk over 4096 bytes rejects the whole file rather than being skipped.
      if (size > 4096) return std::nullopt;
      uint8_t body[4096];
      if (!file.read(body, size)) return std::nullopt;
      if (std::memcmp(chunk, "fmt ", 4) == 0) {
        have_fmt = true;
        info.format = get16(body);
        info.channels = get16(body + 2);
        info.rate = get32(body + 4);
        info.block_align = get16(body + 12);
        info.bits_per_sample = get16(body + 14);
        // For the extensible format, the real format code is the first two bytes of the sub-format
        // GUID at byte 24.
        if (info.format == kFormatExtensible && size >= 26) info.format = get16(body + 24);
      } else if (size >= 16) {
        // The ds64 body starts with the 8-byte RIFF size, so the data size is at byte 8.
        ds64_data_size = get64(body + 8);
      }
    } else {
      file.skip(size);
    }
    offset += size;
    // RIFF pads odd-sized chunks to an even length: a 5-byte chunk takes 6 bytes.
    if (size & 1) {
      file.skip(1);
      offset += 1;
    }
  }
}

}  // namespace audio::wav
