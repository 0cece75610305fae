// The solo pipeline at strength 0 on a 60-minute mono take (48 kHz), exported as m4a, against ffmpeg doing the
// same job in the same run: loudnorm in two passes (measure, then normalise to −16 LUFS with the measured values)
// and AAC at the same bit rate. Prints both wall times, their ratio, and the peak memory of each against the
// decoded take's size. Each side runs in a child process so its peak resident size is its own. The floor any
// export pays is what a user would run on the finished signal: `ffmpeg -i finished.wav -c:a aac -b:a 192k`, with
// finished.wav our own strength-0 result (written untimed); ffmpeg's encode of the take itself is shown beside it.
// Our export encodes a long signal in pieces side by side on the processors there are; ffmpeg's encoder uses one.
//
// Usage: pipeline_bench [minutes] [folder]   (defaults: 60, $TMPDIR or /tmp)
#include "audio/aac_writer.h"
#include "bench/bench_take.h"
#include "pipeline/pipeline.h"

#include <cstdio>
#include <regex>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

struct Run {
  double seconds = -1;
  long peak_kib = 0;
  bool ok = false;
};

// Runs `work` in a child process; its exit status says whether it worked.
template <typename Work>
Run in_child(Work work) {
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid == 0) _exit(work() ? 0 : 1);
  int status = 0;
  struct rusage usage {};
  wait4(pid, &status, 0, &usage);
  return {bench::seconds_since(start), usage.ru_maxrss, WIFEXITED(status) && WEXITSTATUS(status) == 0};
}

// ffmpeg with its diagnostics captured (loudnorm prints its measurement there).
bool ffmpeg(const std::vector<std::string> &args, std::string *log) {
  int pipefd[2];
  if (pipe(pipefd) != 0) return false;
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(pipefd[1], 2);
    close(pipefd[0]);
    std::vector<char *> argv{const_cast<char *>("ffmpeg"), const_cast<char *>("-nostdin"),
                             const_cast<char *>("-hide_banner"), const_cast<char *>("-nostats")};
    for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    execvp("ffmpeg", argv.data());
    _exit(127);
  }
  close(pipefd[1]);
  char buf[4096];
  for (ssize_t n; (n = read(pipefd[0], buf, sizeof buf)) > 0;)
    if (log) log->append(buf, size_t(n));
  close(pipefd[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string measured(const std::string &log, const std::string &key) {
  std::smatch m;
  if (!std::regex_search(log, m, std::regex("\"" + key + "\"\\s*:\\s*\"([^\"]+)\""))) return "";
  return m[1];
}

}  // namespace

int main(int argc, char **argv) {
  const double minutes = argc > 1 ? std::atof(argv[1]) : 60.0;
  const char *tmp = std::getenv("TMPDIR");
  const std::string folder = argc > 2 ? argv[2] : (tmp ? tmp : "/tmp");
  const std::string take = folder + "/corvocast-pipeline-bench.wav";
  const std::string ours = folder + "/corvocast-pipeline-bench-ours.m4a";
  const std::string theirs = folder + "/corvocast-pipeline-bench-ffmpeg.m4a";
  std::remove(ours.c_str());
  std::remove(theirs.c_str());

  std::printf("writing a %.0f-minute take: %s\n", minutes, take.c_str());
  bench::write_take(take, folder, minutes);
  ::sync();
  const double decoded_mib = minutes * 60 * 48000 * 4 / 1048576.0;

  const Run pipeline_run = in_child([&] {
    pipeline::EnhanceReq req{take, 0.0f, "m4a", ours, std::nullopt, std::nullopt, std::nullopt, 192u};
    auto no_recommendation = [](const pipeline::Samples &, uint32_t) -> cc::Result<uint8_t> { return uint8_t(0); };
    auto result = pipeline::run_pipeline(
        req, [](const std::string &, float) {}, no_recommendation);
    if (!result) std::fprintf(stderr, "pipeline failed: %s\n", result.error().c_str());
    return bool(result);
  });

  std::string pass1_log;
  const Run ffmpeg_run = in_child([&] {
    const std::string target = "I=-16:TP=-1.5:LRA=11";
    if (!ffmpeg({"-i", take, "-af", "loudnorm=" + target + ":print_format=json", "-f", "null", "-"}, &pass1_log))
      return false;
    const std::string filter = "loudnorm=" + target + ":measured_I=" + measured(pass1_log, "input_i") +
                               ":measured_TP=" + measured(pass1_log, "input_tp") +
                               ":measured_LRA=" + measured(pass1_log, "input_lra") +
                               ":measured_thresh=" + measured(pass1_log, "input_thresh") +
                               ":offset=" + measured(pass1_log, "target_offset") + ":linear=true";
    return ffmpeg({"-i", take, "-af", filter, "-ar", "48000", "-c:a", "aac", "-b:a", "192k", theirs}, nullptr);
  });
  // ffmpeg's AAC encoder alone on the take.
  const std::string aac_only = folder + "/corvocast-pipeline-bench-aac.m4a";
  std::remove(aac_only.c_str());
  const Run aac_run = in_child([&] {
    return ffmpeg({"-i", take, "-c:a", "aac", "-b:a", "192k", aac_only}, nullptr);
  });
  std::remove(aac_only.c_str());

  // The finished signal as a WAV file (not timed), then its plain encode, as a user would type it.
  const std::string finished = folder + "/corvocast-pipeline-bench-finished.wav";
  std::remove(finished.c_str());
  const Run finished_run = in_child([&] {
    pipeline::EnhanceReq req{take, 0.0f, "wav", finished, std::nullopt, std::nullopt, std::nullopt, std::nullopt};
    auto no_recommendation = [](const pipeline::Samples &, uint32_t) -> cc::Result<uint8_t> { return uint8_t(0); };
    return bool(pipeline::run_pipeline(req, [](const std::string &, float) {}, no_recommendation));
  });
  ::sync();
  const Run plain_run = in_child([&] {
    return bench::run_quietly({"ffmpeg", "-y", "-i", finished, "-c:a", "aac", "-b:a", "192k", aac_only}) >= 0;
  });
  std::remove(aac_only.c_str());
  std::remove(finished.c_str());
  std::remove(take.c_str());
  if (!pipeline_run.ok || !ffmpeg_run.ok || !aac_run.ok || !finished_run.ok || !plain_run.ok) {
    std::fprintf(stderr, "a run failed (ours %d, ffmpeg %d, aac %d, finished %d, plain %d)\n", pipeline_run.ok,
                 ffmpeg_run.ok, aac_run.ok, finished_run.ok, plain_run.ok);
    return 1;
  }

  std::printf("decoded take         %.0f MiB (%.0f s of 48 kHz mono float)\n", decoded_mib, minutes * 60);
  std::printf("ours (strength 0)    %8.2f s   peak memory %.0f MiB = %.2f x the decoded take\n", pipeline_run.seconds,
              pipeline_run.peak_kib / 1024.0, pipeline_run.peak_kib / 1024.0 / decoded_mib);
  std::printf("ffmpeg loudnorm x2   %8.2f s   peak memory %.0f MiB\n", ffmpeg_run.seconds,
              ffmpeg_run.peak_kib / 1024.0);
  std::printf("ffmpeg AAC of take   %8.2f s\n", aac_run.seconds);
  std::printf("plain AAC, finished  %8.2f s   (ffmpeg -i finished.wav -c:a aac -b:a 192k)\n", plain_run.seconds);
  std::printf("wall-time ratio      ours / ffmpeg = %.3f (goal < 1)\n", pipeline_run.seconds / ffmpeg_run.seconds);
  std::printf("export ratio         ours / plain AAC of the finished signal = %.3f (goal <= 1.2)\n",
              pipeline_run.seconds / plain_run.seconds);
  std::printf("                     (our AAC encoder ran in %u pieces side by side; ffmpeg's in one)\n",
              audio::AacWriter::parts_for(size_t(minutes * 60 * 48000), 48000));
  std::printf("                     ours / ffmpeg's AAC of the take = %.3f\n", pipeline_run.seconds / aac_run.seconds);
  std::printf("memory goal          %s (under 4 x the decoded take)\n",
              pipeline_run.peak_kib / 1024.0 < 4 * decoded_mib ? "met" : "missed");
  std::remove(ours.c_str());
  std::remove(theirs.c_str());
  return 0;
}
