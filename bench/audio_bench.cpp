// The audio core on long mono takes (32-bit float WAV at 48 kHz, like a recorded take): decode, resample
// 48 kHz → 16 kHz, integrated loudness. For each length it prints each stage's time, the real-time factor of the
// three together and, measured in the same run, our decoder against `ffmpeg -i take -f null -` and our resampler
// against libsoxr configured as `sox … rate -v` runs it (very high quality, linear phase, 95 % bandwidth, fed in
// sox's 2048-sample buffers) and against the sox command itself doing decode and resample together. The first
// length also shows libsoxr called once over the whole signal, the reference this benchmark used to print.
//
// Then, as whole commands: `waveform_data` answered by a fresh command host (start, decode, peaks, answer, exit)
// against `ffmpeg -i X -f null -` on the same file, for the take as float WAV and as m4a (AAC 192k), MP3 (192k) and
// FLAC made from it, the two alternating, with min/median/max of each and of their ratio over the rounds. Two more
// files state their length less well: an MP3 without its Xing header (a length estimated from the bit rate) and
// FLAC in Matroska written as a live stream (no length at all).
//
// Usage: audio_bench [minutes[,minutes…]] [folder] [rounds] [command host]
//        (defaults: 10,60,180, $TMPDIR or /tmp, 3, the host built beside this benchmark)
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
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/wait.h>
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

// A fresh command host answering one waveform_data request: wall time from its start to its exit; -1 when the
// answer is not a waveform.
double run_host_waveform(const std::string &host, const std::string &path, const std::string &home) {
  const auto start = std::chrono::steady_clock::now();
  int in[2], out[2];
  if (pipe(in) != 0 || pipe(out) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    const int null = ::open("/dev/null", O_WRONLY);
    dup2(null, 2);
    close(in[1]);
    close(out[0]);
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_DATA_HOME", (home + "/data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home + "/config").c_str(), 1);
    execl(host.c_str(), host.c_str(), nullptr);
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  std::string request = "{\"id\":1,\"cmd\":\"waveform_data\",\"args\":{\"path\":\"";
  for (char c : path) {
    if (c == '"' || c == '\\') request += '\\';
    request += c;
  }
  request += "\",\"buckets\":1200}}\n";
  const bool sent = write(in[1], request.data(), request.size()) == ssize_t(request.size());
  close(in[1]);
  std::string answer;
  char buf[65536];
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) answer.append(buf, size_t(n));
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  const double seconds = seconds_since(start);
  const bool ok = sent && WIFEXITED(status) && WEXITSTATUS(status) == 0 &&
                  answer.find("\"ok\":true") != std::string::npos && answer.find("\"peaks\"") != std::string::npos;
  return ok ? seconds : -1;
}

struct Format {
  const char *name;
  const char *extension;
  std::vector<std::string> codec;  // ffmpeg's output options; empty: the take itself
  bool joinable;                   // joined files state their whole length (FLAC's keeps the first file's)
  std::vector<std::string> muxer;  // the container's options, also when joining
};

const Format kFormats[] = {
    {"float WAV", "wav", {}, false, {}},
    {"m4a (AAC)", "m4a", {"-c:a", "aac", "-b:a", "192k"}, true, {}},
    {"MP3", "mp3", {"-c:a", "libmp3lame", "-b:a", "192k"}, true, {}},
    {"FLAC", "flac", {"-c:a", "flac"}, false, {}},
    // Lengths only estimated from the bit rate, and none at all.
    {"MP3 noXing", "mp3", {"-c:a", "libmp3lame", "-b:a", "192k"}, true, {"-write_xing", "0"}},
    {"FLAC live", "mka", {"-c:a", "flac"}, false, {"-live", "1"}},
};

// The 10-minute encoding that longer files of a joinable format are joined from.
std::string ten_minutes(const Format &format, const std::string &folder) {
  return folder + "/corvocast-bench-10min" + (format.muxer.empty() ? "" : "-muxed") + "." + format.extension;
}

// The take in a compressed format. Longer files of the slow encoders are the 10-minute encoding joined to itself
// without re-encoding (only decoding is timed), so making them costs little.
std::string compressed(const Format &format, const std::string &take, const std::string &folder, double minutes) {
  if (!format.joinable) {
    const std::string whole = folder + "/corvocast-bench-take." + format.extension;
    std::vector<std::string> args{"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", take};
    args.insert(args.end(), format.codec.begin(), format.codec.end());
    args.insert(args.end(), format.muxer.begin(), format.muxer.end());
    args.push_back(whole);
    return run_quietly(args) < 0 ? "" : whole;
  }
  const std::string base = ten_minutes(format, folder);
  if (access(base.c_str(), R_OK) != 0) {
    std::vector<std::string> args{"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", take, "-t", "600"};
    args.insert(args.end(), format.codec.begin(), format.codec.end());
    args.insert(args.end(), format.muxer.begin(), format.muxer.end());
    args.push_back(base);
    if (run_quietly(args) < 0) return "";
  }
  if (minutes <= 10) return base;
  const std::string list = folder + "/corvocast-bench-list.txt";
  {
    std::ofstream out(list);
    for (int i = 0; i < int(std::ceil(minutes / 10)); ++i) out << "file '" << base << "'\n";
  }
  const std::string joined = folder + "/corvocast-bench-take." + format.extension;
  std::vector<std::string> join{"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "concat", "-safe", "0", "-i", list,
                                "-c", "copy"};
  join.insert(join.end(), format.muxer.begin(), format.muxer.end());
  join.push_back(joined);
  const bool ok = run_quietly(join) >= 0;
  std::remove(list.c_str());
  return ok ? joined : "";
}

void whole_commands(const std::string &host, const std::string &take, const std::string &folder, double minutes,
                    int rounds) {
  const std::string home = folder + "/corvocast-bench-home";
  std::filesystem::create_directories(home);
  std::printf("whole commands, %d rounds: waveform_data through a fresh command host vs ffmpeg -i X -f null -\n",
              rounds);
  std::printf("  %-10s %26s %26s %26s\n", "format", "ours s (min/med/max)", "ffmpeg s (min/med/max)",
              "ours/ffmpeg (min/med/max)");
  for (const Format &format : kFormats) {
    const std::string file = format.codec.empty() ? take : compressed(format, take, folder, minutes);
    if (file.empty()) {
      std::printf("  %-10s could not be made\n", format.name);
      continue;
    }
    ::sync();
    run_ffmpeg(file);  // read once, so both find it in the page cache
    std::vector<double> ours, theirs, ratios;
    for (int r = 0; r < rounds; ++r) {
      const double a = run_host_waveform(host, file, home);
      const double b = run_ffmpeg(file);
      if (a < 0 || b < 0) continue;
      ours.push_back(a);
      theirs.push_back(b);
      ratios.push_back(a / b);
    }
    const bench::Spread o = bench::spread(ours), t = bench::spread(theirs), q = bench::spread(ratios);
    std::printf("  %-10s %8.3f %8.3f %8.3f  %8.3f %8.3f %8.3f  %8.2f %8.2f %8.2f%s\n", format.name, o.min, o.median,
                o.max, t.min, t.median, t.max, q.min, q.median, q.max,
                ours.size() < size_t(rounds) ? "  (a run failed)" : "");
    if (file != take && (minutes > 10 || !format.joinable)) std::remove(file.c_str());
  }
  std::filesystem::remove_all(home);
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
  const int rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 3;
  const std::string host = argc > 4 ? argv[4] : CORVOCAST_HOST;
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
    whole_commands(host, take, folder, minutes, rounds);
    std::remove(take.c_str());
    first = false;
  }
  for (const Format &format : kFormats)
    if (format.joinable)
      std::remove(ten_minutes(format, folder).c_str());
  return 0;
}
