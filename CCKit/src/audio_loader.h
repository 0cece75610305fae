// Reads a whole audio file as mono 32-bit float samples at 16 kHz, the rate the recogniser and the diarizer take.
#pragma once

#include "result.h"

#include <string>
#include <vector>

namespace cck {

inline constexpr int kSpeechRate = 16000;

// The samples, or a short English description of why the file could not be read. The file is read by the
// decoder's own loop (audio/ffmpeg_input.h): the same track, channels averaged, damaged samples set to 0; a file
// longer than 12 hours is refused.
cc::Result<std::vector<float>> load_speech_audio(const std::string &path);

}  // namespace cck
