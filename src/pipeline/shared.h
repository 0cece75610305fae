// Small rules the pipelines share.
#pragma once

#include "exports/exports.h"
#include "pipeline/pipeline.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace pipeline {

// The AAC bit rate of a treated export: the request's value within 64..256 kbit/s, 192 when it gives none.
int clamp_bitrate(std::optional<uint32_t> kbps);

// Brings a mastered 48 kHz episode to −16 LUFS after its limiter (the rule every treated file of a save follows).
// "err.badAudio" when it stays far short of it, or when its speech does (audio::speech_far_under).
cc::Status settle_loudness(std::vector<float> &samples);

// The last stage's progress: "exporting" from `from` towards 100 as the file is encoded ("done" 100 follows it).
exports::Progress export_progress(const Report &report, float from);

}  // namespace pipeline
