// Operations on the two takes of a call: the host's microphone track and the far side heard on the system audio.
// Shared by the call pipeline, the rough mix and the call analysis. None keeps state; only the trim can fail.
#pragma once

#include "result.h"
#include "audio/signal.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tracks {

using Samples = std::vector<float>;

// Lines the takes up in time by putting silence at the head of the one that started later (start times in Unix
// epoch ms; 0 or less = unknown, then nothing changes). The difference is capped at two minutes; tails are not cut.
void align_heads(Samples &mic, uint32_t mic_rate, Samples &remote, uint32_t remote_rate, double mic_start_ms,
                 double remote_start_ms);

// Both takes of a call decoded (the microphone's first) and lined up with align_heads: the one step the call
// pipeline, the rough mix and the call analysis start from. Errors: the decoder's keys.
struct CallTakes {
  audio::Signal mic, remote;
};
cc::Result<CallTakes> decode_takes(const std::string &mic_path, const std::string &remote_path, double mic_start_ms,
                                   double remote_start_ms);

// Cuts to the trim range in seconds, in place. Neither bound given: the samples come back untouched. An empty
// range is "err.invalidTrim". The one trim of every take, treated or not.
cc::Result<Samples> trim_samples(Samples samples, uint32_t rate, std::optional<float> trim_start,
                                 std::optional<float> trim_end);

// The samples [first, second) of n that trim_samples keeps.
cc::Result<std::pair<size_t, size_t>> trim_range(size_t n, uint32_t rate, std::optional<float> trim_start,
                                                 std::optional<float> trim_end);

// (level, active share) of a track from its 100 ms frames: level is the mean of the louder half of the active
// frames' RMS; the share counts only runs of at least three active frames.
std::pair<float, float> track_stats(const Samples &samples, uint32_t rate);

// Whether a voice is absent from its take: almost no sustained activity (under 2 %) or a speech level under 0.0012.
bool is_silent(const Samples &samples, uint32_t rate);

// The gain that brings the far side to the host's level: 1 when either level is unusable or the two are within 2 %,
// else their ratio held to 0.5..2.
float balance_gain(float mic_level, float remote_level);

// Scales the far side (48 kHz) to the host's level; the host's track is the reference and never changes.
void balance_guest(const Samples &mic, Samples &remote);

// Sample-by-sample sum over the longer length; the shorter track counts as silence past its end.
Samples sum_tracks(const Samples &a, const Samples &b);

// Sum of two 48 kHz tracks (the shorter one counts as silence past its end), levelled to −16 LUFS and faded.
Samples mix_tracks(const Samples &a, const Samples &b);

// Linear fade in and out over k samples; the first and the last sample become 0.
void fade_edges(Samples &samples, size_t k);

// The fade length for a track still at its recorded rate: 15 ms, at most the whole track.
size_t edge_fade_length(size_t length, uint32_t rate);

// The two take files of a call and when each started (Unix epoch ms, 0 = not known): what the rough mix and the
// call analysis are asked for (the pipeline's request readers read it).
struct CallFiles {
  std::string mic_path;
  std::string remote_path;
  double mic_start_ms = 0;
  double remote_start_ms = 0;
};

}  // namespace tracks
