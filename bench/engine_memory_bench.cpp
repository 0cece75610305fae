// The enhancement engine's peak memory against the decoded take, at strengths 0, 50 and 100, for a take at
// 48 kHz and one at 44.1 kHz (which the engine converts to 48 kHz), with small stand-in models. Each treatment runs
// in a child process, so its peak resident size is its own, and is measured against the idle host: a child that
// does nothing. Strengths that run the models also pay for loading them (libtorch and the stand-ins), a cost that
// does not grow with the take; it is measured alone (a one-second treatment) and shown beside them.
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

double mib(long kib) { return double(kib) / 1024.0; }

}  // namespace

int main(int argc, char **argv) {
  const double minutes = argc > 1 ? std::atof(argv[1]) : 10.0;
  const char *tmp = std::getenv("TMPDIR");
  const std::string folder = argc > 2 ? argv[2] : (tmp ? tmp : "/tmp");
  const std::string take = folder + "/corvocast-engine-memory-bench.wav";
  const std::string second = folder + "/corvocast-engine-memory-second.wav";
  const std::string models = folder + "/corvocast-engine-memory-models";
  std::filesystem::create_directories(models);
  standin::write_pair(models, standin::Predictor::Identity, standin::Vocoder::Tone);
  ::setenv("CORVOCAST_SIDON_DIR", models.c_str(), 1);

  const Run idle = in_child([] { return true; });
  bool met = idle.ok;
  std::printf("idle host            %.0f MiB\n", mib(idle.peak_kib));
  for (const uint32_t rate : {48000u, 44100u}) {
    bench::write_take(take, folder, minutes, rate);
    bench::write_take(second, folder, 1.0 / 60.0, rate);
    const double decoded_mib = minutes * 60 * rate * 4 / 1048576.0;
    // What running the models costs whatever the take's length: a one-second treatment over the idle host.
    const Run models_run = in_child([&] {
      return bool(sidon::enhance(second, std::nullopt, std::nullopt, sidon::Progress::silent(), 100.0f));
    });
    const double models_mib = mib(models_run.peak_kib - idle.peak_kib);
    std::printf("\n%u Hz: decoded take %.0f MiB (%.0f s of mono float); loading the models costs %.0f MiB\n", rate,
                decoded_mib, minutes * 60, models_mib);
    met = met && models_run.ok;
    for (const float strength : {0.0f, 50.0f, 100.0f}) {
      const Run run = in_child([&] {
        return bool(sidon::enhance(take, std::nullopt, std::nullopt, sidon::Progress::silent(), strength));
      });
      const double over_idle = mib(run.peak_kib - idle.peak_kib);
      // Strength 0 never loads the models; the others are judged on what they hold beyond them.
      const double held = strength > 0.0f ? over_idle - models_mib : over_idle;
      std::printf("strength %3.0f         peak %.0f MiB, %.0f MiB over the idle host", strength, mib(run.peak_kib),
                  over_idle);
      if (strength > 0.0f) std::printf(", %.0f MiB beyond the models", held);
      std::printf(" = %.2f x the decoded take%s\n", held / decoded_mib, run.ok ? "" : " (failed)");
      met = met && run.ok && held < 2 * decoded_mib;
    }
  }
  std::printf("\nmemory goal          %s (under 2 x the decoded take at every strength and rate)\n",
              met ? "met" : "missed");
  std::remove(take.c_str());
  std::remove(second.c_str());
  std::filesystem::remove_all(models);
  return 0;
}
