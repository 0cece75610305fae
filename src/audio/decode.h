// Decoding any supported audio or video file into one mono signal.
#pragma once

#include "result.h"
#include "audio/ffmpeg_input.h"
#include "audio/signal.h"

#include <string>

namespace audio {

// Reads the whole file: the first audio track with a known codec and rate, channels averaged per frame, encoder
// priming and padding kept. NaN, ±Inf and samples far beyond full scale become 0 (counted in `repaired` and noted
// on standard error); a file with more such samples than a tenth of its frames is refused with "err.badAudio".
// Never an empty signal or a rate of 0. Error keys: "err.openFailed", "err.badAudio",
// "err.noTrack", "err.unsupportedFormat", "err.decodeFailed", "err.truncatedAudio".
cc::Result<Signal> decode_mono(const std::string &path);

// What a whole reading gave: its length, rate and repaired samples.
struct Decoded {
  uint64_t frames = 0;
  uint32_t rate = 0;
  uint64_t repaired = 0;
};

// Reads the whole file into `sink` under the rules decode_mono keeps (its length limit, its notice of repaired
// samples, its error keys), for a reader that uses the samples as they come instead of keeping them all.
cc::Result<Decoded> decode_into(const std::string &path, MonoSink &sink);

}  // namespace audio
