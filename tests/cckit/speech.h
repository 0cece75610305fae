// Speech fixtures for the capture tests, spoken by espeak-ng at test time and resampled to the rig's rate.
#pragma once

#include "tests/rig/rig.h"

#include <string>

namespace speech {

// A far-end talker and a near-end talker with different voices, each several seconds long.
inline const char *kFarText =
    "Welcome back to the show. Today we talk about recording a podcast at home, how to place the microphone, "
    "and why a quiet room matters more than an expensive interface.";
inline const char *kNearText =
    "Thanks for having me. I started recording in a small closet full of coats, and honestly it sounded great.";

// Writes a mono 16-bit WAV at `rate` and answers its path, or an empty string when a tool failed.
inline std::string make(const rig::TempDir &dir, const std::string &name, const std::string &voice,
                        const std::string &text, int rate = 48000) {
  const std::string raw = dir.file(name + "-raw.wav"), out = dir.file(name + ".wav");
  if (rig::run({"espeak-ng", "-v", voice, "-s", "160", "-w", raw, text}).status != 0) return {};
  if (rig::run({"sox", raw, "-r", std::to_string(rate), "-c", "1", "-b", "16", out, "norm", "-6"}).status != 0)
    return {};
  return out;
}

}  // namespace speech
