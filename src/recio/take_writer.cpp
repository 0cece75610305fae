/*
 * Writes a mono float WAV take: create writes the header with both size fields 0, append adds
 * samples through an optional buffer up to a byte limit, and finish flushes, patches the two sizes
 * and closes. on_disk_ counts only the sample bytes that reached the file, and failed_ keeps the
 * first write error so nothing is written after it. The destructor only closes, so an unfinished
 * take keeps zero sizes.
 */
#include "recio/take_writer.h"

#include "audio/wav.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace recio {

static_assert(std::endian::native == std::endian::little, "samples are written as they lie in memory");

namespace {

bool patch32(int fd, off_t offset, uint64_t value) {
  // Sizes beyond 32 bits saturate: 5000000000 becomes 0xFFFFFFFF, stored little-endian; pwrite
  // leaves the file offset unchanged.
  const uint32_t v = static_cast<uint32_t>(std::min<uint64_t>(value, 0xFFFFFFFFu));
  const unsigned char bytes[4] = {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8),
                                  static_cast<unsigned char>(v >> 16), static_cast<unsigned char>(v >> 24)};
  return ::pwrite(fd, bytes, 4, offset) == 4;
}

// Where the header keeps the RIFF size (offset 4) and the data size, and what the RIFF size adds to the data.
off_t data_size_at(Layout layout) { return layout == Layout::float44 ? 40 : 64; }
// The RIFF size excludes its own tag and field: 36 for the 44-byte header, 60 for the 68-byte one.
uint64_t riff_overhead(Layout layout) { return TakeWriter::header_bytes(layout) - 8; }

}  // namespace

size_t TakeWriter::header_bytes(Layout layout) {
  return layout == Layout::float44 ? audio::wav::kHeaderSize : audio::wav::kExtensibleHeaderSize;
}

uint64_t TakeWriter::largest_data(Layout layout) { return 0xFFFFFFFFull - riff_overhead(layout); }

TakeWriter::TakeWriter(int fd, const Options &options) : fd_(fd), options_(options) {
  buffer_.reserve(options.buffer_bytes);
}

std::unique_ptr<TakeWriter> TakeWriter::create(const std::string &path, const Options &options) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return nullptr;
  std::unique_ptr<TakeWriter> writer(new TakeWriter(fd, options));
  // Both sizes read 0 until the take is finished.
  std::vector<unsigned char> header;
  if (options.layout == Layout::float44) {
    const auto h = audio::wav::canonical_header(audio::wav::kFormatFloat, 1, options.rate, 32, 0);
    header.assign(h.begin(), h.end());
  } else {
    const auto h = audio::wav::extensible_header(audio::wav::kFormatFloat, 1, options.rate, 32, 1, 0);
    header.assign(h.begin(), h.end());
  }
  // Clears the RIFF size at offset 4 so it reads 0 until finish.
  std::fill_n(header.begin() + 4, 4, 0);
  if (!writer->write_through(header.data(), header.size())) return nullptr;  // the destructor closes the file
  // The header went through write_through; reset so on_disk_ counts sample bytes only.
  writer->on_disk_ = 0;
  return writer;
}

TakeWriter::~TakeWriter() {
  if (fd_ >= 0) ::close(fd_);
}

bool TakeWriter::write_through(const unsigned char *data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd_, data, size);
    if (n < 0 && errno == EINTR) continue;
    // A zero-byte write also fails, so the loop cannot spin; a partial sample is dropped, 1002
    // bytes counting as 1000.
    if (n <= 0) {
      failed_ = true;
      on_disk_ -= on_disk_ % sizeof(float);  // only whole samples count
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
    on_disk_ += static_cast<uint64_t>(n);
  }
  return true;
}

bool TakeWriter::flush() {
  if (buffer_.empty()) return !failed_;
  const bool ok = !failed_ && write_through(buffer_.data(), buffer_.size());
  // Emptied even when nothing was written, so after a failure samples() no longer counts buffered
  // bytes.
  buffer_.clear();
  return ok;
}

bool TakeWriter::append(const float *samples, size_t count) {
  if (failed_ || fd_ < 0) return false;
  const uint64_t limit = options_.max_data_bytes ? options_.max_data_bytes : UINT64_MAX;
  const uint64_t accepted = on_disk_ + buffer_.size();
  // Room is in whole samples: with a 1000-byte limit and 992 accepted, 2 remain, so appending 5
  // keeps 2 and answers false.
  const uint64_t room = limit > accepted ? (limit - accepted) / sizeof(float) : 0;
  const size_t take = static_cast<size_t>(std::min<uint64_t>(count, room));
  const auto *bytes = reinterpret_cast<const unsigned char *>(samples);
  const size_t size = take * sizeof(float);
  if (options_.buffer_bytes == 0) {
    if (size > 0 && !write_through(bytes, size)) return false;
  } else {
    for (size_t done = 0; done < size;) {
      // Flushes only a full buffer, so every write but the last in finish is buffer_bytes long.
      if (buffer_.size() == options_.buffer_bytes && !flush()) return false;
      const size_t n = std::min(size - done, options_.buffer_bytes - buffer_.size());
      buffer_.insert(buffer_.end(), bytes + done, bytes + done + n);
      done += n;
    }
  }
  return take == count;
}

bool TakeWriter::finish() {
  if (fd_ < 0) return false;
  bool ok = flush();
  const uint64_t data = on_disk_;
  // Each call stands before && ok, so every step still runs after an earlier failure.
  ok = patch32(fd_, 4, data + riff_overhead(options_.layout)) && ok;
  ok = patch32(fd_, data_size_at(options_.layout), data) && ok;
  ok = ::close(fd_) == 0 && ok;
  // A second finish then answers false, and append and the destructor leave the file alone.
  fd_ = -1;
  return ok;
}

}  // namespace recio
