// The guided blend: the unprocessed voice, turned down wherever the model's voice is quieter, with the model's
// spectrum faded in above the recording's own bandwidth.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace sidon {

// Rewrites the first min(|E|, |O|) samples of E (the model output) from O (the unprocessed recording, same rate),
// after aligning E to O in time and matching its level. amount is the mask's exponent (0.1..1 from the engine).
// Inputs shorter than 4096 samples are left alone.
void guided_blend(std::vector<float> &E, const std::vector<float> &O, uint32_t rate, float amount);

// The same blend with the recording read twice, in order, instead of held whole: first into a summary (its onsets,
// its loudest stretches, the level and bandwidth frames), which can be made before E exists, then again while E is
// rewritten block by block. n is min(|E|, |O|) and must be at least 4096.
class RecordingSummary {
 public:
  RecordingSummary(size_t n, uint32_t rate);
  ~RecordingSummary();
  // The recording's samples in order, in blocks of any size; those past n are ignored.
  void feed(const float *x, size_t count);

 private:
  friend class StreamedBlend;
  struct Parts;
  std::unique_ptr<Parts> parts_;
};

class StreamedBlend {
 public:
  // Aligns E to the whole summarised recording and matches its level; E must hold at least n samples.
  StreamedBlend(std::vector<float> &E, const RecordingSummary &summary, float amount);
  ~StreamedBlend();
  // The recording again, in order; E's samples are rewritten behind it.
  void feed(const float *x, size_t count);
  // Rewrites the rest once all n samples have come; false (E half rewritten) when fewer came.
  bool finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Log energy above 2 kHz per block of hop samples, mean removed: the onsets the alignment correlates.
std::vector<float> onset_envelope(const float *x, size_t length, uint32_t rate, size_t hop);

namespace detail {
// The blend's stages, exposed for their tests.
long alignment_shift(const float *E, const float *O, size_t n, uint32_t rate);  // E[j + S] lines up with O[j]
float level_gain(const float *E, const float *O, size_t n, uint32_t rate);      // E is g times as loud as O
float bandwidth(const float *O, size_t n, uint32_t rate);                       // the recording's top frequency
}  // namespace detail

}  // namespace sidon
