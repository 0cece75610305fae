// Speaker turns of one recording without any trained model: energy voice activity, windows of 1.5 s every
// 0.75 s described by MFCC mean and deviation plus pitch, agglomerative cosine clustering with a threshold, a
// separation test between the clusters, and a minimum turn length.
#pragma once

#include <cstddef>
#include <functional>
#include <vector>

namespace cck {

struct SpeakerTurn {
  int speaker;  // 0-based, in order of first appearance
  double start, end;  // seconds
};

struct DiarizeSettings {
  double window_secs = 1.5;
  double hop_secs = 0.75;
  double merge_similarity = 0.25;  // clusters merge while their average cosine similarity is at least this
  double min_separation = 5.0;     // clusters closer than this (mean Fisher ratio over the features) are one voice
  double min_turn_secs = 1.0;      // shorter turns join their neighbour
  double min_speaker_secs = 2.25;  // a voice heard less than this in all is folded into the nearest one
};

// `samples` mono at `rate` Hz (8 kHz or more). `stop` (may be empty) is polled; when it answers true the result
// is empty. Silence gives no turns.
std::vector<SpeakerTurn> diarize(const float *samples, size_t count, int rate, const DiarizeSettings &settings = {},
                                 const std::function<bool()> &stop = {});

}  // namespace cck
