// The audio core on a 60-minute mono take (32-bit float WAV at 48 kHz, like a recorded take): decode, resample
// 48 kHz → 16 kHz, integrated loudness. Prints each stage's time, the real-time factor of the three together, and,
// measured in the same run, our decoder against `ffmpeg -i take -f null -` and our resampler against libsoxr at
// its very-high-quality setting.
//
// Usage: audio_bench [minutes] [folder]   (defaults: 60, $TMPDIR or /tmp)
#include "audio/decode.h"
#include "audio/loudness.h"
#include "audio/resample.h"
#include "audio/wav.h"
#include "bench/bench_take.h"

#include <soxr.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using bench::seconds_since;
using bench::write_take;

double run_ffmpeg(const std::string &path) {
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    execlp("ffmpeg", "ffmpeg", "-nostdin", "-v", "error", "-i", path.c_str(), "-f", "null", "-", nullptr);
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return seconds_since(start);
}

}  // namespace

int main(int argc, char **argv) {
  const double minutes = argc > 1 ? std::atof(argv[1]) : 60.0;
  const char *tmp = std::getenv("TMPDIR");
  const std::string folder = argc > 2 ? argv[2] : (tmp ? tmp : "/tmp");
  const std::string take = folder + "/corvocast-bench-take.wav";
  const double audio_seconds = minutes * 60;

  std::printf("writing a %.0f-minute take: %s\n", minutes, take.c_str());
  write_take(take, folder, minutes);

  // Written back and cached before anything is timed, so neither decoder pays for the other's disk traffic.
  ::sync();
  const double t_ffmpeg_first = run_ffmpeg(take);

  auto start = std::chrono::steady_clock::now();
  auto decoded = audio::decode_mono(take);
  const double t_decode = seconds_since(start);
  if (!decoded) {
    std::fprintf(stderr, "decode failed: %s\n", decoded.error().c_str());
    return 1;
  }
  const auto &x = decoded->samples;

  start = std::chrono::steady_clock::now();
  const auto down = audio::resample(x, 48000, 16000);
  const double t_resample = seconds_since(start);

  start = std::chrono::steady_clock::now();
  const auto lufs = audio::loudness(x, 48000);
  const double t_loudness = seconds_since(start);

  const double t_ffmpeg_second = run_ffmpeg(take);
  const double t_ffmpeg = t_ffmpeg_first < 0 || t_ffmpeg_second < 0 ? -1 : std::min(t_ffmpeg_first, t_ffmpeg_second);

  std::vector<float> oracle(x.size() / 3 + 1024);
  size_t done = 0;
  const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_VHQ, 0);
  start = std::chrono::steady_clock::now();
  soxr_oneshot(48000, 16000, 1, x.data(), x.size(), nullptr, oracle.data(), oracle.size(), &done, &io, &quality,
               nullptr);
  const double t_soxr = seconds_since(start);

  const double total = t_decode + t_resample + t_loudness;
  std::printf("samples            %zu at 48000 Hz (%.1f s of audio), %zu at 16000 Hz\n", x.size(), audio_seconds,
              down.size());
  std::printf("loudness           %.2f LUFS\n", lufs.value_or(NAN));
  std::printf("decode             %8.3f s   (ffmpeg -f null, best of two: %.3f s, ratio ours/ffmpeg %.2f)\n", t_decode, t_ffmpeg,
              t_ffmpeg > 0 ? t_decode / t_ffmpeg : NAN);
  std::printf("resample 48k→16k   %8.3f s   (libsoxr VHQ: %.3f s, ratio ours/soxr %.2f)\n", t_resample, t_soxr,
              t_resample / t_soxr);
  std::printf("loudness           %8.3f s\n", t_loudness);
  std::printf("total              %8.3f s   real-time factor %.1f× (audio seconds per processing second)\n", total,
              audio_seconds / total);
  std::remove(take.c_str());
  return 0;
}
