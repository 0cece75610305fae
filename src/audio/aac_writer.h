// AAC in an .m4a file (FFmpeg's native AAC encoder and its iPod/M4A muxer, brand "M4A ").
#pragma once

#include "result.h"

#include <cstdint>
#include <memory>
#include <string>

namespace audio {

// An open .m4a file fed with interleaved 32-bit floats, passed as they are (never clipped). The file is finished
// when finish() is called or, at the latest, when the writer is dropped, whatever happened before.
class AacWriter {
 public:
  // channels 0 becomes 1, more than 2 becomes 2; the bit rate is clamped to 64..256 kbps (a rate the encoder
  // refuses leaves its default and logs one line). Creating the file or setting up the encoder fails with
  // "err.encodeFailed".
  static cc::Result<std::unique_ptr<AacWriter>> create(const std::string &path, uint32_t rate, int channels, int kbps);
  // The same into an open, seekable descriptor (written from offset 0); the caller keeps and closes it after the
  // writer is finished or dropped.
  static cc::Result<std::unique_ptr<AacWriter>> create(int fd, uint32_t rate, int channels, int kbps);
  ~AacWriter();
  AacWriter(const AacWriter &) = delete;
  AacWriter &operator=(const AacWriter &) = delete;

  int channels() const;
  // frames × channels interleaved samples; "err.encodeFailed" on failure.
  cc::Status write(const float *interleaved, size_t frames);
  // Flushes the encoder and writes the file's index; "err.encodeFailed" on failure. Idempotent.
  cc::Status finish();

 private:
  struct State;
  explicit AacWriter(std::unique_ptr<State> state);
  static cc::Result<std::unique_ptr<AacWriter>> open(std::unique_ptr<State> s, uint32_t rate, int channels, int kbps);
  std::unique_ptr<State> state_;
};

}  // namespace audio
