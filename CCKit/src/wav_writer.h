// WavWriter: the native take file, mono 32-bit float behind a 44-byte header whose two sizes stay 0 while
// recording and are patched at close. A file that was never closed therefore tells its length by its size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace cck {

class WavWriter {
 public:
  // Creates (or truncates) the file and writes its header; nothing when either fails.
  static std::unique_ptr<WavWriter> create(const std::string &path, uint32_t sample_rate, int32_t fault_bit);
  // Releases the file without patching its sizes (a start that failed after creating it).
  ~WavWriter();
  WavWriter(const WavWriter &) = delete;
  WavWriter &operator=(const WavWriter &) = delete;

  // Writes the samples at the end. The first failure raises the writer's fault bit and drops everything after it.
  void append(const float *samples, size_t count);
  // Patches the RIFF and data sizes and closes the file; every step runs even when an earlier one failed.
  void close();

  uint64_t data_bytes() const { return data_bytes_; }
  bool failed() const { return failed_; }

 private:
  WavWriter(int fd, uint32_t sample_rate, int32_t fault_bit) : fd_(fd), sample_rate_(sample_rate), fault_bit_(fault_bit) {}

  int fd_;
  uint64_t data_bytes_ = 0;
  uint32_t sample_rate_;
  int32_t fault_bit_;
  bool failed_ = false;
};

}  // namespace cck
