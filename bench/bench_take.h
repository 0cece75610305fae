// The take every audio benchmark works on, and its stopwatch.
#pragma once

#include "audio/wav.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace bench {

inline double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Speech-like material: spoken phrases from espeak-ng when available, else tone bursts, over a soft noise floor,
// repeated with small level changes up to the wanted length; a 32-bit float WAV at `rate`.
inline void write_take(const std::string &path, const std::string &folder, double minutes, uint32_t rate = 48000) {
  std::vector<float> phrase;
  const std::string raw = folder + "/bench-phrase.wav";
  const std::string cmd = "espeak-ng -w '" + raw + "' 'A sixty minute take for the benchmark of the audio core.' && " +
                          "sox '" + raw + "' -e floating-point -b 32 '" + raw + ".f32.wav' rate " + std::to_string(rate);
  if (std::system(cmd.c_str()) == 0) {
    auto info = audio::wav::read_info(raw + ".f32.wav");
    std::ifstream in(raw + ".f32.wav", std::ios::binary);
    if (info && info->data_size) {
      phrase.resize(*info->data_size / 4);
      in.seekg(std::streamoff(info->data_offset));
      in.read(reinterpret_cast<char *>(phrase.data()), std::streamsize(phrase.size() * 4));
    }
  }
  if (phrase.empty()) {
    phrase.resize(rate * 3);
    for (size_t i = 0; i < phrase.size(); ++i) phrase[i] = float(0.3 * std::sin(2 * M_PI * 180 * double(i) / rate));
  }
  const auto total = uint64_t(minutes * 60 * rate);
  std::ofstream out(path, std::ios::binary);
  const auto header = audio::wav::canonical_header(audio::wav::kFormatFloat, 1, rate, 32, uint32_t(total * 4));
  out.write(reinterpret_cast<const char *>(header.data()), std::streamsize(header.size()));
  std::mt19937 gen(1);
  std::uniform_real_distribution<float> hiss(-0.002f, 0.002f);
  std::vector<float> block(phrase.size());
  for (uint64_t written = 0, round = 0; written < total; ++round) {
    const float level = 0.6f + 0.4f * float(round % 5) / 4.0f;
    for (size_t i = 0; i < block.size(); ++i) block[i] = phrase[i] * level + hiss(gen);
    const size_t count = size_t(std::min<uint64_t>(block.size(), total - written));
    out.write(reinterpret_cast<const char *>(block.data()), std::streamsize(count * 4));
    written += count;
  }
}

}  // namespace bench
