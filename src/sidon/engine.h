// The enhancement engine's entry points: a voice at any rate and a strength 0..100 in, the treated voice at
// 48 kHz out (length floor(48000 / rate × n)), mastered to −16 LUFS. Strength 0 is the mastering chain alone;
// above it the models run over 10-second windows, then the guided blend (below 100), then the chain.
#pragma once

#include "result.h"
#include "audio/signal.h"
#include "sidon/progress.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace sidon {

using Samples = std::vector<float>;

// Length of every result: floor(48000 / rate × n) in double precision.
size_t output_length(size_t n, uint32_t rate);

// A file, trimmed to [trim_start, trim_end) seconds when given. Below strength 100 the blend spends the decoded take
// during the model pass and reads the file again, so the take is held whole only once. Errors: the decoder's keys
// ("err.decodeFailed" too when the second reading differs from the first: the file changed meanwhile),
// "err.invalidTrim", "err.emptyAudio", "err.badAudio", the model folder's keys, the model-load message,
// "err.inferenceFailed", "err.cancelled".
cc::Result<Samples> enhance(const std::string &path, std::optional<double> trim_start, std::optional<double> trim_end,
                            const Progress &progress, float strength);

// The same for the file at path that the caller has already decoded into take ("loading" is still reported, so the
// reports do not change). Like the above, the blend spends the take and reads the file again.
cc::Result<Samples> enhance(audio::Signal take, const std::string &path, std::optional<double> trim_start,
                            std::optional<double> trim_end, const Progress &progress, float strength);

// Samples in memory (a call's voice, or the analysis's recommendation with Progress::silent()).
cc::Result<Samples> enhance_samples(Samples samples, uint32_t rate, const Progress &progress, float strength);

// An excerpt of a take for the analyses, converted to 48 kHz once: the reference, the unprocessed stop and the
// listening excerpt are all cut from that one conversion.
struct Clip {
  Samples samples;  // at its own rate
  uint32_t rate = 0;
  Samples resampled;  // the resampler's whole answer at 48 kHz, not yet cut
  Clip(Samples samples, uint32_t rate);
  // The 48 kHz excerpt cut to output_length (or shorter when the resampler gave less).
  Samples at_48k() const;
};

// The unprocessed reference of the analyses: 48 kHz, −16 LUFS, faded ends.
cc::Result<Samples> reference_samples(Samples samples, uint32_t rate);
cc::Result<Samples> reference_samples(const Clip &clip);

// The model pass alone: model folder, peak normalisation, 50 Hz high-pass, 16 kHz, windows through the models;
// out_len samples at 48 kHz. The samples are only read, window by window. Sends "restoring" 25 and 25 + 65·i/N
// after each window.
cc::Result<Samples> model_pass(const Samples &samples, uint32_t rate, size_t out_len, const Progress &progress);
// The same over samples handed over for good: their memory goes back to the system as the windows pass.
cc::Result<Samples> model_pass(Samples &&samples, uint32_t rate, size_t out_len, const Progress &progress);

// The four preview stops of an excerpt from one model pass: 0 (unprocessed), 25 and 50 (blend amounts 0.5 and
// 1.0), 100 (model output), each mastered. Errors: "err.emptyAudio", "err.badAudio", and those of the model pass.
cc::Result<std::array<Samples, 4>> render_stops(Samples samples, uint32_t rate);
cc::Result<std::array<Samples, 4>> render_stops(const Clip &clip);

// Stop 0 alone, exactly as render_stops makes it (the excerpt at 48 kHz, mastered): what the analyses can still
// offer without the models, which this never touches. Errors: "err.emptyAudio", "err.badAudio".
cc::Result<Samples> render_stop_zero(const Samples &samples, uint32_t rate);
cc::Result<Samples> render_stop_zero(const Clip &clip);

}  // namespace sidon
