// FFmpeg logs to standard error by default; decoding and encoding here must say nothing.
#pragma once

namespace audio {

// Silences FFmpeg's process-wide log once; cheap to call before every use.
void ffmpeg_quiet();

}  // namespace audio
