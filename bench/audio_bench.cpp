// The audio core on long mono takes (32-bit float WAV at 48 kHz, like a recorded take): decode, resample
// 48 kHz → 16 kHz, integrated loudness. For each length it prints each stage's time, the real-time factor of the
// three together and, measured in the same run, our decoder against `ffmpeg -i take -f null -` and our resampler
// against libsoxr configured as `sox … rate -v` runs it (very high quality, linear phase, 95 % bandwidth, fed in
// sox's 2048-sample buffers) and against the sox command itself doing decode and resample together. The first
// length also shows libsoxr called once over the whole signal, the reference this benchmark used to print.
//
// Usage: audio_bench [minutes[,minutes…]] [folder]   (defaults: 10,60,180, $TMPDIR or /tmp)
#include "audio/decode.h"
#include "audio/loudness.h"
#include "audio/resample.h"
#include "bench/bench_take.h"

#include <soxr.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using bench::seconds_since;
using bench::run_quietly;
using bench::write_take;

double run_ffmpeg(const std::string &path) {
  return run_quietly({"ffmpeg", "-nostdin", "-v", "error", "-i", path, "-f", "null", "-"});
}

// libsoxr as sox's `rate -v` sets it up, fed buffer by buffer like sox's effect chain.
double soxr_as_sox(const std::vector<float> &x, std::vector<float> &out) {
  const auto start = std::chrono::steady_clock::now();
  soxr_quality_spec_t quality = soxr_quality_spec(SOXR_VHQ, SOXR_LINEAR_PHASE);
  quality.passband_end = 0.95;
  const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  soxr_error_t error = nullptr;
  soxr_t resampler = soxr_create(48000, 16000, 1, &error, &io, &quality, nullptr);
  if (error) return -1;
  constexpr size_t kBuffer = 2048;
  out.resize(x.size() / 3 + 4096);
  size_t made = 0;
  for (size_t at = 0; at <= x.size(); at += kBuffer) {
    const bool last = at + kBuffer >= x.size();
    const size_t count = last ? x.size() - at : kBuffer;
    size_t used = 0, done = 0;
    error = soxr_process(resampler, last && count == 0 ? nullptr : x.data() + at, count, &used,
                         out.data() + made, out.size() - made, &done);
    made += done;
    if (last) {
      // Drain what the filter still holds.
      do {
        soxr_process(resampler, nullptr, 0, nullptr, out.data() + made, out.size() - made, &done);
        made += done;
      } while (done > 0 && made < out.size());
      break;
    }
  }
  soxr_delete(resampler);
  out.resize(made);
  return error ? -1 : seconds_since(start);
}

double soxr_one_shot(const std::vector<float> &x) {
  std::vector<float> oracle(x.size() / 3 + 1024);
  size_t done = 0;
  const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_VHQ, 0);
  const auto start = std::chrono::steady_clock::now();
  soxr_oneshot(48000, 16000, 1, x.data(), x.size(), nullptr, oracle.data(), oracle.size(), &done, &io, &quality,
               nullptr);
  return seconds_since(start);
}

std::vector<double> lengths(const char *arg) {
  std::vector<double> out;
  std::string text = arg ? arg : "10,60,180";
  for (size_t at = 0; at < text.size();) {
    const size_t comma = std::min(text.find(',', at), text.size());
    out.push_back(std::atof(text.substr(at, comma - at).c_str()));
    at = comma + 1;
  }
  return out;
}

}  // namespace

int main(int argc, char **argv) {
  const char *tmp = std::getenv("TMPDIR");
  const std::string folder = argc > 2 ? argv[2] : (tmp ? tmp : "/tmp");
  const std::string take = folder + "/corvocast-bench-take.wav";
  const std::string soxed = folder + "/corvocast-bench-take.16k.f32";
  bool first = true;
  for (const double minutes : lengths(argc > 1 ? argv[1] : nullptr)) {
    const double audio_seconds = minutes * 60;
    std::printf("== %.0f minutes: %s\n", minutes, take.c_str());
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
    const double t_ffmpeg_second = run_ffmpeg(take);
    const double t_ffmpeg =
        t_ffmpeg_first < 0 || t_ffmpeg_second < 0 ? -1 : std::min(t_ffmpeg_first, t_ffmpeg_second);
    const auto &x = decoded->samples;

    start = std::chrono::steady_clock::now();
    const auto down = audio::resample(x, 48000, 16000);
    const double t_resample = seconds_since(start);

    start = std::chrono::steady_clock::now();
    const auto lufs = audio::loudness(x, 48000);
    const double t_loudness = seconds_since(start);

    std::vector<float> soxr_out;
    const double t_soxr = soxr_as_sox(x, soxr_out);
    const double t_sox = run_quietly({"sox", take, "-t", "f32", soxed, "rate", "-v", "16k"});
    std::remove(soxed.c_str());

    const double total = t_decode + t_resample + t_loudness;
    std::printf("samples            %zu at 48000 Hz (%.1f s of audio), %zu at 16000 Hz\n", x.size(), audio_seconds,
                down.size());
    std::printf("loudness           %.2f LUFS\n", lufs.value_or(NAN));
    std::printf("decode             %8.3f s   (ffmpeg -f null, best of two: %.3f s, ratio ours/ffmpeg %.2f)\n",
                t_decode, t_ffmpeg, t_ffmpeg > 0 ? t_decode / t_ffmpeg : NAN);
    std::printf("resample 48k→16k   %8.3f s   (libsoxr as sox rate -v runs it: %.3f s, ratio ours/soxr %.2f)\n",
                t_resample, t_soxr, t_resample / t_soxr);
    std::printf("                               (sox rate -v, decode and resample: %.3f s; ours decode + resample "
                "%.3f s, ratio %.2f)\n",
                t_sox, t_decode + t_resample, t_sox > 0 ? (t_decode + t_resample) / t_sox : NAN);
    if (first) {
      const double t_once = soxr_one_shot(x);
      std::printf("                               (libsoxr called once over the whole signal: %.3f s, ratio "
                  "ours/that %.2f)\n",
                  t_once, t_resample / t_once);
    }
    std::printf("loudness           %8.3f s\n", t_loudness);
    std::printf("total              %8.3f s   real-time factor %.1f× (audio seconds per processing second)\n", total,
                audio_seconds / total);
    std::remove(take.c_str());
    first = false;
  }
  return 0;
}
