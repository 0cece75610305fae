// Take files: the plain engine's mono 32-bit float WAV writer (68-byte extensible header, sizes filled in only
// when the take is finished), and the header reader used when takes are listed for recovery.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace recorder {

class FloatWavWriter {
 public:
  static constexpr size_t kHeaderBytes = 68;
  // Largest sample data whose RIFF size (data + 60) still fits the header's 32-bit field.
  static constexpr uint64_t kMaxDataBytes = 0xFFFFFFFFull - 60;

  // Creates (or truncates) the file and writes the header with zero sizes. `max_data_bytes` is lowered by tests.
  static std::optional<FloatWavWriter> create(const std::string &path, uint32_t rate,
                                              uint64_t max_data_bytes = kMaxDataBytes);
  FloatWavWriter(FloatWavWriter &&other) noexcept;
  FloatWavWriter &operator=(FloatWavWriter &&) = delete;
  ~FloatWavWriter();

  // Appends one sample through the 8192-byte buffer; false when the buffer could not be flushed or the take
  // reached the largest size its header can describe.
  bool write(float sample);
  // Flushes, fills in both sizes and closes. False on any failure.
  bool finish();
  // Samples accepted; after a failed flush, only those that reached the file.
  uint64_t samples_written() const { return data_bytes_ / 4; }

 private:
  FloatWavWriter() = default;
  bool flush();
  int fd_ = -1;
  uint64_t data_bytes_ = 0;  // accepted into the buffer or the file
  uint64_t max_data_bytes_ = kMaxDataBytes;
  std::vector<unsigned char> buffer_;
};

// The 68-byte header of a plain take with the given sizes filled in.
std::vector<unsigned char> float_wav_header(uint32_t rate, uint32_t data_bytes);

// What the listing needs of a WAV header.
struct WavInfo {
  uint16_t channels = 0;
  uint32_t rate = 0;
  uint16_t bits = 0;
  uint32_t data_bytes = 0;
};
// Reads the RIFF chunk structure up to the data chunk; none for a file that is not a WAV file it understands.
std::optional<WavInfo> read_wav_info(const std::string &path);

}  // namespace recorder
