// Integrated loudness (EBU R128) and normalisation to a loudness target.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace audio {

// LUFS of one channel, or none: the meter failed, the result is not finite, or it is −70 LUFS or lower
// (digital silence, a near-silent signal, anything shorter than one 400 ms block). A signal of two minutes or more
// is measured in parts on several threads.
std::optional<double> loudness(const std::vector<float> &samples, uint32_t rate);

// The same measured in up to `parts` parts, each on its own thread as two halves interleaved, each half's filter
// warmed up on the 300 ms before it (1: the whole signal in one piece). Parts of at least 4 s. A rate that is not
// a multiple of 10 or a non-finite sample is measured by libebur128's meter instead (metered_loudness), so such a
// signal reads as that meter reads it; otherwise the answer is within a millionth of a LU of that meter's.
std::optional<double> loudness_in_parts(const std::vector<float> &samples, uint32_t rate, unsigned parts);

// The same by one libebur128 meter over the whole signal: the reference the faster measurement above keeps to.
std::optional<double> metered_loudness(const std::vector<float> &samples, uint32_t rate);

// The peak limiter's ceiling after normalisation: about −1.5 dBFS.
constexpr float kLoudnormCeiling = 0.8414f;

// Gains the signal to the target (callers pass −16.0) when its loudness can be measured, then always limits it to
// kLoudnormCeiling, so the result may land a little under the target.
void loudnorm(std::vector<float> &samples, uint32_t rate, double target_lufs);

// Brings a signal that loudnorm has just normalised (and limited) the rest of the way to the target. Speech with a
// high peak-to-loudness ratio loses 1–2 dB to the limiter; each round gains by the remaining shortfall and limits
// again, until the signal is within 0.1 LU of the target, a round no longer helps, or four rounds have run. Every
// treated voice and mix runs through this one rule, so the files of one save agree in loudness. Answers the
// loudness the signal leaves with (none when it cannot be measured).
std::optional<double> settle_loudness(std::vector<float> &samples, uint32_t rate, double target_lufs);

// A settled signal measured more than 3 LU under the target: what is left is no longer the recording's level but
// the trace of something that swamped the measurement (a damaged sample, a click), and must not pass as a finished
// episode. A signal that cannot be measured (silence) is not short.
bool short_of_target(std::optional<double> lufs, double target_lufs);

// The loudness (LUFS) of every 400 ms block, one every 100 ms, the first ending 400 ms after the first sample and,
// when the signal does not end on a step, the last ending on its last sample; −inf for a silent block (and for
// one whose weighted energy is too small to matter against any gate). Empty under one block. Measured from the
// weighted energy of each 100 ms step (in parts side by side on a long signal) within a millionth of a LU of
// libebur128's momentary meter, which measures instead where a sample is not finite or the rate is not a multiple
// of 50 (metered_block_loudness).
std::vector<double> block_loudness(const std::vector<float> &samples, uint32_t rate);

// The same read by libebur128's momentary meter after each 100 ms step: the reference the measurement above keeps
// to. Empty when the meter fails.
std::vector<double> metered_block_loudness(const std::vector<float> &samples, uint32_t rate);

// A settled episode whose level was set by a short loud stretch (a damaged stretch, a burst) standing above its
// speech: the blocks that lie 6 LU or more under the loudness the measurement reads and vary within as speech does
// (their 20 ms frames by 10 dB or more; a steady noise floor does not) outnumber twice the blocks within 6 LU of
// it by a second. The speech then sits under the target although the measurement reads it. Digital
// silence never counts.
bool speech_far_under(const std::vector<float> &samples, uint32_t rate);

}  // namespace audio
