// The enhancement engine's peak memory against the decoded take, at strengths 0, 50 and 100, with small stand-in
// models (their own memory is measured alone and taken off). Each treatment runs in a child process, so its peak
// resident size is its own; the take is a 48 kHz float WAV of the given length.
//
// Usage: engine_memory_bench [minutes] [folder]   (defaults: 10, $TMPDIR or /tmp)
#include "bench/bench_take.h"
#include "sidon/engine.h"
#include "tests/engine/standin_models.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

struct Run {
  long peak_kib = 0;
  bool ok = false;
};

template <typename Work>
Run in_child(Work work) {
  const pid_t pid = fork();
  if (pid == 0) _exit(work() ? 0 : 1);
  int status = 0;
  struct rusage usage {};
  wait4(pid, &status, 0, &usage);
  return {usage.ru_maxrss, WIFEXITED(status) && WEXITSTATUS(status) == 0};
}

}  // namespace

int main(int argc, char **argv) {
  const double minutes = argc > 1 ? std::atof(argv[1]) : 10.0;
  const char *tmp = std::getenv("TMPDIR");
  const std::string folder = argc > 2 ? argv[2] : (tmp ? tmp : "/tmp");
  const std::string take = folder + "/corvocast-engine-memory-bench.wav";
  const std::string models = folder + "/corvocast-engine-memory-models";
  std::filesystem::create_directories(models);
  standin::write_pair(models, standin::Predictor::Identity, standin::Vocoder::Tone);
  ::setenv("CORVOCAST_SIDON_DIR", models.c_str(), 1);
  bench::write_take(take, folder, minutes);
  const double decoded_mib = minutes * 60 * 48000 * 4 / 1048576.0;

  // The process with the models loaded and a one-second treatment: what every run pays before the take counts.
  const std::string second = folder + "/corvocast-engine-memory-second.wav";
  bench::write_take(second, folder, 1.0 / 60.0);
  const Run base = in_child([&] {
    return bool(sidon::enhance(second, std::nullopt, std::nullopt, sidon::Progress::silent(), 100.0f));
  });
  std::printf("decoded take         %.0f MiB (%.0f s of 48 kHz mono float)\n", decoded_mib, minutes * 60);
  std::printf("models and runtime   %.0f MiB (a one-second treatment)\n", base.peak_kib / 1024.0);
  bool met = base.ok;
  for (const float strength : {0.0f, 50.0f, 100.0f}) {
    const Run run = in_child([&] {
      return bool(sidon::enhance(take, std::nullopt, std::nullopt, sidon::Progress::silent(), strength));
    });
    const double take_mib = (run.peak_kib - base.peak_kib) / 1024.0;
    std::printf("strength %3.0f         peak %.0f MiB, %.0f MiB over the runtime = %.2f x the decoded take%s\n",
                strength, run.peak_kib / 1024.0, take_mib, take_mib / decoded_mib, run.ok ? "" : " (failed)");
    met = met && run.ok && take_mib < 2 * decoded_mib;
  }
  std::printf("memory goal          %s (under 2 x the decoded take at every strength)\n", met ? "met" : "missed");
  std::remove(take.c_str());
  std::remove(second.c_str());
  std::filesystem::remove_all(models);
  return 0;
}
