/*
 * Writes mono float samples as PCM WAV files. Each public writer checks its size limit first.
 * write_file, or a stream on a duplicated descriptor, then feeds write_stream, which emits the
 * canonical header and hands the samples to write_samples. Samples are converted one at a time
 * through to_integer_sample and buffered, so memory use stays at one buffer whatever the take's
 * length. Every failure becomes a false that the public writers turn into their single error key.
 */
#include "audio/wav_writer.h"

#include "audio/wav.h"

#include <cstdio>
#include <unistd.h>
#include <memory>

namespace audio {
namespace {

// The deleter closes a stream left open by an early return. Successful paths release the stream
// and close it themselves, so that the close result can be checked.
struct FileCloser {
  void operator()(FILE *f) const { std::fclose(f); }
};
using File = std::unique_ptr<FILE, FileCloser>;

using Written = std::function<void(size_t written)>;

// Streams the samples as little-endian integers of `bytes` bytes through a buffer of `buffer_bytes`, telling
// `written` (when given) the samples written after each buffer.
bool write_samples(FILE *file, const std::vector<float> &samples, int bytes, float full_scale, size_t buffer_bytes,
                   const Written &written) {
  std::vector<uint8_t> buffer;
  buffer.reserve(buffer_bytes);
  size_t count = 0;
  for (float x : samples) {
    // The cast to uint32_t keeps the two's complement bits, so the low bytes also encode
    // negatives: -1.0 at full scale 32767 gives 0xFFFF8001, written as 01 80.
    const auto v = uint32_t(to_integer_sample(x, full_scale));
    for (int b = 0; b < bytes; ++b) buffer.push_back(uint8_t(v >> (8 * b)));
    ++count;
    // Flushes once the next sample would not fit. With 8192 bytes and 2-byte samples that happens
    // after 4096 samples; with 65536 bytes and 3-byte samples it happens after 21845 samples
    // (65535 bytes).
    if (buffer.size() + bytes > buffer_bytes) {
      if (std::fwrite(buffer.data(), 1, buffer.size(), file) != buffer.size()) return false;
      buffer.clear();
      if (written) written(count);
    }
  }
  // Writes the remainder, which may be empty, so `written` always hears the final total.
  if (std::fwrite(buffer.data(), 1, buffer.size(), file) != buffer.size()) return false;
  if (written) written(count);
  return true;
}

bool write_stream(FILE *file, const std::vector<float> &samples, uint32_t rate, int bytes, float full_scale,
                  size_t buffer_bytes, const Written &written) {
  // The 32-bit cast relies on the limits the public writers check before calling.
  const auto data_size = uint32_t(samples.size() * size_t(bytes));
  const auto header = wav::canonical_header(wav::kFormatPcm, 1, rate, uint16_t(bytes * 8), data_size);
  if (std::fwrite(header.data(), 1, header.size(), file) != header.size()) return false;
  if (!write_samples(file, samples, bytes, full_scale, buffer_bytes, written)) return false;
  // Flushing brings buffered write errors out here, which matters for the FILE overload, where the
  // caller does the closing.
  return std::fflush(file) == 0;
}

bool write_file(const std::string &path, const std::vector<float> &samples, uint32_t rate, int bytes,
                float full_scale, size_t buffer_bytes, const Written &written) {
  File file(std::fopen(path.c_str(), "wb"));
  if (!file) return false;
  if (!write_stream(file.get(), samples, rate, bytes, full_scale, buffer_bytes, written)) return false;
  return std::fclose(file.release()) == 0;
}

// A stream over a duplicate of the caller's descriptor, so closing the stream leaves the caller's open.
File stream_on(int fd, const char *mode) {
  const int copy = ::dup(fd);
  if (copy < 0) return nullptr;
  FILE *file = ::fdopen(copy, mode);
  // If fdopen fails, the duplicate is closed here since nothing else owns it. A duplicate shares
  // the file offset, so writing through it also advances the caller's descriptor.
  if (!file) ::close(copy);
  return File(file);
}

}  // namespace

cc::Status write_wav(const std::string &path, const std::vector<float> &samples, uint32_t rate) {
  // The RIFF size field holds the data size + 36 and must fit in 32 bits.
  if (uint64_t(samples.size()) * 2 + 36 > 0xFFFFFFFFull) return cc::fail("err.saveFailed");
  if (!write_file(path, samples, rate, 2, 32767.0f, 8 * 1024, nullptr)) return cc::fail("err.saveFailed");
  return {};
}

cc::Status write_wav(std::FILE *file, const std::vector<float> &samples, uint32_t rate) {
  if (uint64_t(samples.size()) * 2 + 36 > 0xFFFFFFFFull) return cc::fail("err.saveFailed");
  if (!write_stream(file, samples, rate, 2, 32767.0f, 8 * 1024, nullptr)) return cc::fail("err.saveFailed");
  return {};
}

cc::Status write_wav24(const std::string &path, const std::vector<float> &samples, uint32_t rate,
                       const Written &written) {
  // The limit is checked before the file is opened, so an oversized take never creates or
  // truncates it.
  if (samples.size() > kMaxWav24Samples) return cc::fail("err.encodeFailed");
  if (!write_file(path, samples, rate, 3, 8388607.0f, 64 * 1024, written)) return cc::fail("err.encodeFailed");
  return {};
}

cc::Status write_wav24(int fd, const std::vector<float> &samples, uint32_t rate, const Written &written) {
  if (samples.size() > kMaxWav24Samples) return cc::fail("err.encodeFailed");
  File file = stream_on(fd, "wb");
  if (!file || !write_stream(file.get(), samples, rate, 3, 8388607.0f, 64 * 1024, written))
    return cc::fail("err.encodeFailed");
  return std::fclose(file.release()) == 0 ? cc::Status{} : cc::fail("err.encodeFailed");
}

}  // namespace audio
