// AAC in an .m4a file (FFmpeg's native AAC encoder and its iPod/M4A muxer, brand "M4A ").
#pragma once

#include "result.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace audio {

// An open .m4a file that takes one whole signal of interleaved 32-bit floats, passed as they are (never clipped).
// The file is finished by encode(), by finish() or, at the latest, when the writer is dropped.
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

  // Encodes frames × channels interleaved samples and finishes the file; "err.encodeFailed" on failure.
  //
  // A long signal is cut into `parts` pieces on the encoder's frame grid (0: parts_for) and the pieces are encoded
  // side by side, each by an encoder of its own that starts two seconds before its piece and runs a few frames past
  // it, so every packet kept was made with its neighbours in view; the file holds each piece's own packets in
  // order, stamped as one encoder would stamp them. A signal in one piece is encoded exactly as before.
  //
  // `encoded` hears, on the calling thread only, how many frames are done; `cancelled` is asked every 16384
  // frames on each thread, and a true answer stops every piece with "err.cancelled". Either way the file is
  // closed, complete or not.
  cc::Status encode(const float *interleaved, size_t frames, const std::function<void(size_t)> &encoded,
                    const std::function<bool()> &cancelled, unsigned parts = 0);
  // One piece for a signal under two minutes; else one per processor this process may use, at most 8, each at
  // least 30 s long.
  static unsigned parts_for(size_t frames, uint32_t rate);
  // Where the pieces after the first begin when `frames` frames are encoded in `parts` pieces (fewer where the
  // signal is too short for that many): on the encoder's frame grid, in order.
  static std::vector<size_t> joins(size_t frames, unsigned parts);
  // Flushes the encoder and writes the file's index (an empty file when nothing was encoded); "err.encodeFailed"
  // on failure. Does nothing once the file is finished.
  cc::Status finish();

 private:
  struct State;
  explicit AacWriter(std::unique_ptr<State> state);
  static cc::Result<std::unique_ptr<AacWriter>> open(std::unique_ptr<State> s, uint32_t rate, int channels, int kbps);
  std::unique_ptr<State> state_;
};

}  // namespace audio
