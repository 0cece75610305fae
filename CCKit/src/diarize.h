// Speaker turns of one recording without any trained model: energy voice activity, windows of 1.5 s every
// 0.75 s described by MFCC mean and deviation plus pitch, voices learnt from the windows without a pause inside
// (agglomerative cosine clustering on at most a fixed number of them, so memory grows linearly with the take),
// a separation test between the voices, every window given to the voice it is most alike, and a minimum turn.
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
  // Clusters closer than this are one voice: the squared distance of their means over the pooled variance, both
  // along the line through the two means. Halves of one voice measure about 6 to 14, distinct voices 30 and up.
  double min_separation = 20.0;
  double min_turn_secs = 1.0;      // shorter turns join their neighbour
  double min_speaker_secs = 7.0;   // a voice heard less than this (in clean windows) is folded into the nearest one
};

// `samples` mono at `rate` Hz (8 kHz or more). `stop` (may be empty) is polled; when it answers true the result
// is empty. Silence gives no turns.
std::vector<SpeakerTurn> diarize(const float *samples, size_t count, int rate, const DiarizeSettings &settings = {},
                                 const std::function<bool()> &stop = {});

}  // namespace cck
