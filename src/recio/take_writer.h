// The take file: mono 32-bit float samples behind a WAV header whose two sizes stay 0 while recording and are
// filled in when the take is finished, so a take that was never finished tells its length by its size. Two
// layouts: the native recorders' 44-byte header (format code 3) and the plain capture's 68-byte
// WAVE_FORMAT_EXTENSIBLE header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace recio {

enum class Layout { float44, extensible68 };

class TakeWriter {
 public:
  struct Options {
    Layout layout = Layout::float44;
    uint32_t rate = 48000;
    // Samples pass through a buffer of this size; 0 writes each append straight to the file.
    size_t buffer_bytes = 0;
    // The most sample data accepted; 0: no limit (the sizes saturate at their 32-bit maximum when finished).
    uint64_t max_data_bytes = 0;
  };

  static size_t header_bytes(Layout layout);
  // The largest sample data whose RIFF size still fits the header's 32-bit field.
  static uint64_t largest_data(Layout layout);

  // Creates (or truncates) the file and writes the header with both sizes 0; none when either fails.
  static std::unique_ptr<TakeWriter> create(const std::string &path, const Options &options);
  // Releases the file without filling in its sizes (a take that never started).
  ~TakeWriter();
  TakeWriter(const TakeWriter &) = delete;
  TakeWriter &operator=(const TakeWriter &) = delete;

  // Appends the samples. False when a write failed (now or before: the first failure drops everything after it)
  // or when the limit is reached (the samples that still fit are kept).
  bool append(const float *samples, size_t count);
  // Writes what is buffered, fills in both sizes and closes; every step runs even when an earlier one failed.
  // False on any failure. The sizes describe the whole samples that reached the file.
  bool finish();

  // Samples accepted (on disk or buffered); after a failed write, the whole samples that reached the file.
  uint64_t samples() const { return (on_disk_ + buffer_.size()) / sizeof(float); }
  bool failed() const { return failed_; }

 private:
  TakeWriter(int fd, const Options &options);
  bool flush();
  bool write_through(const unsigned char *data, size_t size);

  int fd_;
  Options options_;
  uint64_t on_disk_ = 0;  // sample bytes that reached the file
  std::vector<unsigned char> buffer_;
  bool failed_ = false;
};

}  // namespace recio
