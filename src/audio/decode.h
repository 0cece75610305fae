// Decoding any supported audio or video file into one mono signal.
#pragma once

#include "result.h"
#include "audio/signal.h"

#include <string>

namespace audio {

// Reads the whole file: the first audio track with a known codec and rate, channels averaged per frame, encoder
// priming and padding kept. NaN, ±Inf and samples far beyond full scale become 0 (counted in `repaired` and noted
// on standard error); a file with more such samples than a tenth of its frames is refused with "err.badAudio".
// Never an empty signal or a rate of 0. Error keys: "err.openFailed", "err.badAudio",
// "err.noTrack", "err.unsupportedFormat", "err.decodeFailed", "err.truncatedAudio".
cc::Result<Signal> decode_mono(const std::string &path);

}  // namespace audio
