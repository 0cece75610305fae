// The take every audio benchmark works on, its stopwatch, and the programs it times beside our own code.
#pragma once

#include "audio/wav.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <random>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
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

// Starts a program with its input and output on /dev/null; its pid (-1 when it could not start).
inline pid_t start_quietly(const std::vector<std::string> &args) {
  const pid_t pid = fork();
  if (pid == 0) {
    const int null = ::open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    std::vector<char *> argv;
    for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  return pid;
}

// Whether the started program ended with 0.
inline bool ended_well(pid_t pid) {
  int status = 0;
  return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A program's wall time, its output discarded; -1 when it fails.
inline double run_quietly(const std::vector<std::string> &args) {
  const auto start = std::chrono::steady_clock::now();
  if (!ended_well(start_quietly(args))) return -1;
  return seconds_since(start);
}

// The least, middle and largest of some measurements.
struct Spread {
  double min = NAN, median = NAN, max = NAN;
};

inline Spread spread(std::vector<double> v) {
  if (v.empty()) return {};
  std::sort(v.begin(), v.end());
  return {v.front(), v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2, v.back()};
}

}  // namespace bench
