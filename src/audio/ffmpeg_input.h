// The one loop that reads audio through FFmpeg: the file opened without blocking (regular files only), probed, its
// track chosen, decoded packet by packet and each frame folded to mono 32-bit floats (the mean of its channels).
// The decoder and the native library's speech loader both read through it, so both follow the same track choice,
// failure rules and sample repair. Position-independent, because libCCKit links it into its shared object.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace audio {

// A float sample beyond this magnitude (24 dB over full scale) is no recording but damage (a stretch written
// wrongly, float data read out of step): like NaN or ±Inf it becomes 0, so a damaged stretch cannot swamp every
// level measurement after it and leave the speech around it far under the episode's level.
inline constexpr float kPlausibleSample = 16.0f;

// What the chosen track states before any packet is decoded.
struct TrackInfo {
  uint32_t rate = 0;                        // the track's rate, or 44100 when it states none
  std::optional<uint64_t> stated_frames;    // the stream's duration in frames at `rate`, when stated
  bool duration_from_bitrate = false;       // the container only estimated its duration from the bit rate
  bool wav = false;                         // read by the WAV demuxer
  uint64_t holdable_frames = 0;             // the most frames a file of this size can hold
  bool holdable_exact = false;              // ... and about as many as it does hold (PCM), not a generous bound
};

// Where the mono samples go, frame by frame.
class MonoSink {
 public:
  virtual ~MonoSink() = default;
  // Once, before the first samples; false stops the reading.
  virtual bool start(const TrackInfo &) { return true; }
  // Room for `frames` more samples that the loop fills next, or nullptr to stop.
  virtual float *room(size_t frames) = 0;
  // Those samples are written; false stops.
  virtual bool written(size_t frames) = 0;
};

// Why a file could not be read; each caller names it in its own words.
enum class InputFault {
  Open,         // cannot be opened
  NotRegular,   // a FIFO, device or folder
  Probe,        // the container is not recognised
  NoTrack,      // no usable audio track
  Unsupported,  // no decoder for the track's codec
  Read,         // a read error other than the end of the file
  Corrupt,      // eight packets in a row did not decode
  Stopped,      // the sink stopped the reading
};

struct InputResult {
  std::optional<InputFault> fault;
  uint64_t repaired = 0;  // samples set to 0: not finite, or beyond kPlausibleSample
};

// Reads the whole file into the sink. Encoder priming and padding are kept; a packet that fails to decode is
// skipped, the eighth failure in a row ends the reading.
InputResult read_mono(const std::string &path, MonoSink &sink);

}  // namespace audio
