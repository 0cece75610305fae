// The guided blend: the unprocessed voice, turned down wherever the model's voice is quieter, with the model's
// spectrum faded in above the recording's own bandwidth.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace sidon {

// Rewrites the first min(|E|, |O|) samples of E (the model output) from O (the unprocessed recording, same rate),
// after aligning E to O in time and matching its level. amount is the mask's exponent (0.1..1 from the engine).
// Inputs shorter than 4096 samples are left alone.
void guided_blend(std::vector<float> &E, const std::vector<float> &O, uint32_t rate, float amount);

// Log energy above 2 kHz per block of hop samples, mean removed: the onsets the alignment correlates.
std::vector<float> onset_envelope(const float *x, size_t length, uint32_t rate, size_t hop);

namespace detail {
// The blend's stages, exposed for their tests.
long alignment_shift(const float *E, const float *O, size_t n, uint32_t rate);  // E[j + S] lines up with O[j]
float level_gain(const float *E, const float *O, size_t n, uint32_t rate);      // E is g times as loud as O
float bandwidth(const float *O, size_t n, uint32_t rate);                       // the recording's top frequency
}  // namespace detail

}  // namespace sidon
