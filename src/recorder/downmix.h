// Turning interleaved input buffers into the mono signal of a take: sample-format conversion and `Downmix`,
// which measures the channels over the first stretch of sound and then keeps only those that carry signal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace recorder {

enum class SampleFormat { S16, S32, U16, F32 };

// Converts raw interleaved samples of `format` to 32-bit floats into `out` (cleared first; reused by callers so a
// steady stream does not allocate).
void to_float(SampleFormat format, const void *data, size_t bytes, std::vector<float> &out);
size_t sample_bytes(SampleFormat format);

class Downmix {
 public:
  static constexpr float kGate = 0.0056f;  // about -45 dBFS
  static constexpr uint64_t kDecideFrames = 12000;

  explicit Downmix(unsigned channels);
  // Appends one mono sample per full frame of `interleaved` to `out`; a trailing partial frame is ignored.
  void push(const float *interleaved, size_t count, std::vector<float> &out);
  void push(const std::vector<float> &interleaved, std::vector<float> &out) {
    push(interleaved.data(), interleaved.size(), out);
  }
  const std::optional<std::vector<unsigned>> &picked() const { return picked_; }

 private:
  unsigned channels_;
  std::vector<double> energy_;
  uint64_t gated_frames_ = 0;
  std::optional<std::vector<unsigned>> picked_;
};

}  // namespace recorder
