// The solo pipeline at strength 0 on a long mono take (48 kHz), exported as m4a by a fresh command host (the whole
// command: start, decode, mastering, encode, exit), against what a user could script with ffmpeg in the same run,
// the two alternating round by round:
//   - the plain encode of the finished signal, `ffmpeg -i finished.wav -c:a aac -b:a 192k` (finished.wav is our
//     own strength-0 result, written untimed): the encoder's floor for one encoder;
//   - the same encode in eight segments side by side (eight ffmpeg processes, each `-ss … -t …` of its segment):
//     the fairest peer on a machine with processors to spare;
//   - loudnorm in two passes (measure, then normalise to −16 LUFS with the measured values) and AAC at the same
//     bit rate: the same job done by ffmpeg.
// Prints each side's min/median/max seconds, the ratio of ours to each peer (min/median/max over the rounds), our
// peak memory against the decoded take's size, and how many pieces our encoder runs in (run under `taskset -c 0,1`
// it runs two). Each round also times our AAC encoder alone on the finished signal, in this process (no start, no
// decoding, no mastering): how near the whole command can come to the eight-segment peer, since no sample of the
// export is known before the mastering's last whole-take measurement.
//
// Usage: pipeline_bench [minutes] [folder] [rounds] [command host] [peers]
//        (defaults: 60, $TMPDIR or /tmp, 3, the host built beside this benchmark, "all"; peers "segments" times
//        only the eight-segment peer beside ours, which fits a long take's rounds into a short quiet spell)
#include "audio/aac_writer.h"
#include "audio/decode.h"
#include "bench/bench_take.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <regex>
#include <string>
#include <tuple>
#include <sys/resource.h>
#include <sys/select.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

struct Run {
  double seconds = -1;
  long peak_kib = 0;
  bool ok = false;
};

// A program with its standard input, output and diagnostics as given (-1: /dev/null); its wall time, peak memory
// and whether it exited with 0.
Run run(const std::vector<std::string> &args, const std::string &input = "", std::string *output = nullptr,
        std::string *diagnostics = nullptr) {
  int in[2], out[2], err[2];
  if (pipe(in) != 0 || pipe(out) != 0 || pipe(err) != 0) return {};
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) close(fd);
    std::vector<char *> argv;
    for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  close(err[1]);
  if (!input.empty()) (void)!write(in[1], input.data(), input.size());
  close(in[1]);
  // Both pipes are drained as they fill (a child blocked on one would never exit).
  std::string o, e;
  bool out_open = true, err_open = true;
  char buf[65536];
  while (out_open || err_open) {
    fd_set set;
    FD_ZERO(&set);
    if (out_open) FD_SET(out[0], &set);
    if (err_open) FD_SET(err[0], &set);
    if (select(std::max(out[0], err[0]) + 1, &set, nullptr, nullptr, nullptr) < 0) break;
    for (auto [fd, open, text] : {std::tuple{out[0], &out_open, &o}, std::tuple{err[0], &err_open, &e}}) {
      if (!*open || !FD_ISSET(fd, &set)) continue;
      const ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0) {
        *open = false;
      } else {
        text->append(buf, size_t(n));
      }
    }
  }
  close(out[0]);
  close(err[0]);
  int status = 0;
  struct rusage usage {};
  wait4(pid, &status, 0, &usage);
  if (output) *output = std::move(o);
  if (diagnostics) *diagnostics = std::move(e);
  return {bench::seconds_since(start), usage.ru_maxrss, WIFEXITED(status) && WEXITSTATUS(status) == 0};
}

std::vector<std::string> ffmpeg(std::vector<std::string> args) {
  args.insert(args.begin(), {"ffmpeg", "-nostdin", "-hide_banner", "-nostats", "-y"});
  return args;
}

// The solo pipeline through a fresh command host; ok only when it answered with the file.
Run ours(const std::string &host, const std::string &home, const std::string &take, const std::string &out,
         const std::string &format) {
  std::remove(out.c_str());
  const std::string request = R"({"id":1,"cmd":"enhance_audio","args":{"channel":1,"req":{"inputPath":")" + take +
                              R"(","strength":0,"format":")" + format + R"(","outputPath":")" + out +
                              R"(","bitrate":192}}})" + "\n";
  std::string answer;
  Run r = run({"env", "HOME=" + home, "XDG_DATA_HOME=" + home + "/data", "XDG_CONFIG_HOME=" + home + "/config",
               "XDG_CACHE_HOME=" + home + "/cache", host},
              request, &answer);
  r.ok = r.ok && answer.find(R"("ok":true)") != std::string::npos && std::filesystem::exists(out);
  if (!r.ok) std::fprintf(stderr, "our export failed: %s\n", answer.c_str());
  return r;
}

// ffmpeg's encoder on `finished` in `segments` pieces, all at once: the time until the last one is done.
Run segmented(const std::string &finished, const std::string &folder, double seconds, int segments) {
  const auto start = std::chrono::steady_clock::now();
  std::vector<pid_t> pids;
  for (int j = 0; j < segments; ++j) {
    const double from = seconds * j / segments, length = seconds / segments;
    const auto args = ffmpeg({"-v", "error", "-ss", std::to_string(from), "-t", std::to_string(length), "-i",
                              finished, "-c:a", "aac", "-b:a", "192k",
                              folder + "/corvocast-pipeline-bench-seg" + std::to_string(j) + ".m4a"});
    if (const pid_t pid = bench::start_quietly(args); pid > 0) pids.push_back(pid);
  }
  bool ok = int(pids.size()) == segments;
  for (pid_t pid : pids) ok = bench::ended_well(pid) && ok;
  for (int j = 0; j < segments; ++j)
    std::remove((folder + "/corvocast-pipeline-bench-seg" + std::to_string(j) + ".m4a").c_str());
  return {bench::seconds_since(start), 0, ok};
}

// Our AAC encoder on the finished signal, in this process: from opening the file to its index written.
Run encoder_alone(const std::vector<float> &finished, const std::string &out) {
  const auto start = std::chrono::steady_clock::now();
  auto writer = audio::AacWriter::create(out, 48000, 1, 192);
  const bool ok = writer && (*writer)->encode(finished.data(), finished.size(), {}, {});
  const Run r{bench::seconds_since(start), 0, ok};
  std::remove(out.c_str());
  return r;
}

std::string measured(const std::string &log, const std::string &key) {
  std::smatch m;
  if (!std::regex_search(log, m, std::regex("\"" + key + "\"\\s*:\\s*\"([^\"]+)\""))) return "";
  return m[1];
}

// ffmpeg's two-pass loudnorm and AAC encode.
Run loudnorm_twice(const std::string &take, const std::string &out) {
  const std::string target = "I=-16:TP=-1.5:LRA=11";
  std::string log;
  Run first = run(ffmpeg({"-i", take, "-af", "loudnorm=" + target + ":print_format=json", "-f", "null", "-"}), "",
                  nullptr, &log);
  if (!first.ok) return first;
  const std::string filter = "loudnorm=" + target + ":measured_I=" + measured(log, "input_i") +
                             ":measured_TP=" + measured(log, "input_tp") + ":measured_LRA=" +
                             measured(log, "input_lra") + ":measured_thresh=" + measured(log, "input_thresh") +
                             ":offset=" + measured(log, "target_offset") + ":linear=true";
  Run second = run(ffmpeg({"-v", "error", "-i", take, "-af", filter, "-ar", "48000", "-c:a", "aac", "-b:a", "192k",
                           out}));
  second.seconds += first.seconds;
  second.peak_kib = std::max(first.peak_kib, second.peak_kib);
  return second;
}

}  // namespace

int main(int argc, char **argv) {
  const double minutes = argc > 1 ? std::atof(argv[1]) : 60.0;
  const char *tmp = std::getenv("TMPDIR");
  const std::string folder = argc > 2 ? argv[2] : (tmp ? tmp : "/tmp");
  const int rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 3;
  const std::string host = argc > 4 ? argv[4] : CORVOCAST_HOST;
  const bool every_peer = !(argc > 5 && std::string(argv[5]) == "segments");
  const std::string take = folder + "/corvocast-pipeline-bench.wav";
  const std::string mine = folder + "/corvocast-pipeline-bench-ours.m4a";
  const std::string theirs = folder + "/corvocast-pipeline-bench-ffmpeg.m4a";
  const std::string plain = folder + "/corvocast-pipeline-bench-aac.m4a";
  const std::string finished = folder + "/corvocast-pipeline-bench-finished.wav";
  const std::string home = folder + "/corvocast-pipeline-bench-home";
  std::filesystem::create_directories(home);

  std::printf("writing a %.0f-minute take: %s\n", minutes, take.c_str());
  bench::write_take(take, folder, minutes);
  // The finished signal as a WAV file (not timed), then read once so every side finds its input cached.
  if (!ours(host, home, take, finished, "wav").ok) return 1;
  ::sync();
  run(ffmpeg({"-v", "error", "-i", finished, "-f", "null", "-"}));
  run(ffmpeg({"-v", "error", "-i", take, "-f", "null", "-"}));
  const auto finished_signal = audio::decode_mono(finished);
  if (!finished_signal) return 1;
  const double decoded_mib = minutes * 60 * 48000 * 4 / 1048576.0;
  const int segments = 8;

  std::vector<double> t_ours, t_plain, t_eight, t_loud, t_alone, r_plain, r_eight, r_loud, r_alone;
  long peak_kib = 0;
  for (int round = 0; round < rounds; ++round) {
    const Run a = ours(host, home, take, mine, "m4a");
    const Run b = every_peer ? run(ffmpeg({"-v", "error", "-i", finished, "-c:a", "aac", "-b:a", "192k", plain}))
                             : Run{1, 0, true};
    const Run c = segmented(finished, folder, minutes * 60, segments);
    const Run d = every_peer ? loudnorm_twice(take, theirs) : Run{1, 0, true};
    const Run e = encoder_alone(finished_signal->samples, folder + "/corvocast-pipeline-bench-alone.m4a");
    if (!a.ok || !b.ok || !c.ok || !d.ok || !e.ok) {
      std::fprintf(stderr, "round %d: a run failed (ours %d, plain %d, segments %d, loudnorm %d, encoder %d)\n",
                   round, a.ok, b.ok, c.ok, d.ok, e.ok);
      continue;
    }
    peak_kib = std::max(peak_kib, a.peak_kib);
    t_ours.push_back(a.seconds);
    t_plain.push_back(b.seconds);
    t_eight.push_back(c.seconds);
    t_loud.push_back(d.seconds);
    r_plain.push_back(a.seconds / b.seconds);
    r_eight.push_back(a.seconds / c.seconds);
    r_loud.push_back(a.seconds / d.seconds);
    t_alone.push_back(e.seconds);
    r_alone.push_back(e.seconds / c.seconds);
  }
  for (const auto &f : {take, mine, theirs, plain, finished}) std::remove(f.c_str());
  std::filesystem::remove_all(home);
  if (t_ours.empty()) return 1;

  auto line = [](const char *name, const std::vector<double> &v, const char *unit) {
    const bench::Spread s = bench::spread(v);
    std::printf("%-34s %9.3f %9.3f %9.3f %s\n", name, s.min, s.median, s.max, unit);
  };
  std::printf("decoded take %.0f MiB (%.0f s of 48 kHz mono float); %zu rounds; min / median / max\n", decoded_mib,
              minutes * 60, t_ours.size());
  line("ours, strength 0 m4a (whole command)", t_ours, "s");
  if (every_peer) line("ffmpeg plain AAC of finished.wav", t_plain, "s");
  line("ffmpeg AAC, 8 segments side by side", t_eight, "s");
  if (every_peer) line("ffmpeg loudnorm x2 + AAC", t_loud, "s");
  if (every_peer) line("ratio ours / plain AAC", r_plain, "");
  line("ratio ours / 8 segments (goal <= 1)", r_eight, "");
  if (every_peer) line("ratio ours / loudnorm x2", r_loud, "");
  line("our AAC encoder alone (in process)", t_alone, "s");
  line("ratio encoder alone / 8 segments", r_alone, "");
  std::printf("our peak memory %.0f MiB = %.2f x the decoded take\n", peak_kib / 1024.0, peak_kib / 1024.0 / decoded_mib);
  std::printf("our AAC encoder runs in %u pieces side by side here (ffmpeg's in one per process)\n",
              audio::AacWriter::parts_for(size_t(minutes * 60 * 48000), 48000));
  return 0;
}
