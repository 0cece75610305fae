// A plain take of a given length on the private sound server while busy loops load every core: how long the take
// came out against the wall clock it ran, and how much of it the recorder marked as lost (filled with silence).
// Unaccounted seconds (wall clock less take) are audio that went missing without a word.
//   rec_load_bench [minutes=10] [busy loops=cores] [runs=1]
// Run as root, the sound server and the recorder may take real-time scheduling, which a user's session is not
// granted: the bench then runs a second time as the unprivileged account "nobody" (its own home and runtime
// folder) and reports both.
#include "recorder/lifecycle.h"
#include "recorder/takes.h"
#include "tests/rig/rig.h"

#include <nlohmann/json.hpp>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

std::vector<pid_t> start_busy_loops(int count) {
  std::vector<pid_t> pids;
  for (int i = 0; i < count; ++i) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      volatile unsigned long spin = 0;
      for (;;) spin = spin + 1;
    }
    if (pid > 0) pids.push_back(pid);
  }
  return pids;
}

void stop_busy_loops(const std::vector<pid_t> &pids) {
  for (pid_t pid : pids) ::kill(pid, SIGKILL);
  for (pid_t pid : pids) ::waitpid(pid, nullptr, 0);
}

std::string read_text(const std::string &path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

namespace {

int bench(double minutes, int loops, int runs) {
  rig::PulseRig pulse;
  if (!pulse.ok()) {
    std::fprintf(stderr, "rec_load_bench: the private sound server did not start\n");
    return 1;
  }
  rig::TempDir data;
  recorder::hooks().data_dir = [&] { return std::optional<std::filesystem::path>(data.path()); };
  std::mutex m;
  std::vector<std::string> errors;
  recorder::hooks().emit = [&](const std::string &event, const cc::json &payload) {
    if (event != "rec-error") return;
    std::lock_guard lock(m);
    errors.push_back(payload.dump());
  };

  const passwd *account = ::getpwuid(::geteuid());
  std::printf("plain take of %.1f min, %d busy loops, %d run(s), as %s (uid %d)\n", minutes, loops, runs,
              account ? account->pw_name : "?", int(::geteuid()));
  std::printf("%-4s %10s %10s %10s %12s  %s\n", "run", "wall s", "take s", "marked s", "unaccounted", "rec-error");
  int failed = 0;
  for (int run = 1; run <= runs; ++run) {
    errors.clear();
    const auto busy = start_busy_loops(loops);
    const auto started = recorder::rec_start(std::nullopt, false);
    if (!started) {
      stop_busy_loops(busy);
      std::fprintf(stderr, "rec_load_bench: rec_start: %s\n", started.error().c_str());
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(minutes * 60));
    const auto stopped = recorder::rec_stop();
    const double stop_ms = static_cast<double>(recorder::now_epoch_ms());
    stop_busy_loops(busy);
    if (!stopped) {
      std::printf("%-4d rec_stop: %s\n", run, stopped.error().c_str());
      ++failed;
      continue;
    }
    // The wall clock from the take's first captured sample to the stop.
    const double wall = (stop_ms - stopped->mic_start_ms) / 1000.0;
    double marked = 0;
    const auto marker = nlohmann::json::parse(read_text(recorder::recovery_marker(stopped->path)), nullptr, false);
    if (marker.is_object() && marker.contains("lostAudio"))
      for (const auto &stretch : marker["lostAudio"]) marked += stretch.value("secs", 0.0);
    std::string said;
    for (const auto &e : errors) said += e + " ";
    std::printf("%-4d %10.2f %10.2f %10.2f %12.2f  %s\n", run, wall, stopped->duration_secs, marked,
                wall - stopped->duration_secs, said.empty() ? "-" : said.c_str());
    std::fflush(stdout);
    std::filesystem::remove(stopped->path);
    std::filesystem::remove(recorder::recovery_marker(stopped->path));
  }
  return failed ? 1 : 0;
}

// The same bench as the account "nobody", in a home and runtime folder of its own; its exit code.
int bench_as_nobody(char **argv) {
  const passwd *nobody = ::getpwnam("nobody");
  if (!nobody) {
    std::fprintf(stderr, "rec_load_bench: no account \"nobody\" to run as\n");
    return 1;
  }
  rig::TempDir home;
  const std::string runtime = home.file("run");
  ::mkdir(runtime.c_str(), 0700);
  if (::chown(home.path().c_str(), nobody->pw_uid, nobody->pw_gid) != 0 ||
      ::chown(runtime.c_str(), nobody->pw_uid, nobody->pw_gid) != 0) {
    std::fprintf(stderr, "rec_load_bench: cannot hand a home to nobody\n");
    return 1;
  }
  std::vector<std::string> words = {"setpriv", "--reuid=" + std::to_string(nobody->pw_uid),
                                    "--regid=" + std::to_string(nobody->pw_gid), "--clear-groups", "--",
                                    std::filesystem::read_symlink("/proc/self/exe").string()};
  for (char **arg = argv + 1; *arg; ++arg) words.push_back(*arg);
  std::fflush(stdout);
  const pid_t child = ::fork();
  if (child == 0) {
    ::setenv("HOME", home.path().c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    ::setenv("TMPDIR", home.path().c_str(), 1);
    ::setenv("REC_LOAD_BENCH_SECOND", "1", 1);
    std::vector<char *> args;
    for (auto &word : words) args.push_back(word.data());
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

}  // namespace

int main(int argc, char **argv) {
  const double minutes = argc > 1 ? std::atof(argv[1]) : 10.0;
  const int loops = argc > 2 ? std::atoi(argv[2]) : static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  const int runs = argc > 3 ? std::max(1, std::atoi(argv[3])) : 1;
  const int here = bench(minutes, loops, runs);
  if (::geteuid() != 0 || std::getenv("REC_LOAD_BENCH_SECOND")) return here;
  std::printf("\nagain without root's real-time scheduling:\n");
  const int unprivileged = bench_as_nobody(argv);
  return here || unprivileged ? 1 : 0;
}
