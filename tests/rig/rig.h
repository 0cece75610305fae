// The test rig: real components started and stopped by the tests themselves.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace rig {

// Polls `done` every few milliseconds until it holds or `limit` has passed; answers whether it held. Tests wait
// for what they need with this rather than sleeping a fixed time, so a loaded machine only makes them slower.
bool wait_until(const std::function<bool()> &done, std::chrono::milliseconds limit = std::chrono::seconds(10));

// Wall-clock seconds since `since`.
double seconds_since(std::chrono::steady_clock::time_point since);

// Waits until thread `tid` of this process sleeps inside system call `number` (202, futex: parked on a lock; 73,
// flock: waiting for a file lock). The positive sign that a waiter really waits, where a fixed sleep only hopes it
// got that far; `limit` is a hang guard. Answers whether it was seen.
inline constexpr long kFutexCall = 202, kFlockCall = 73;
bool wait_thread_blocked(pid_t tid, long number, std::chrono::milliseconds limit = std::chrono::seconds(120));

// A fresh folder under $TMPDIR (or /tmp), removed with everything in it at destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;
  const std::string &path() const { return path_; }
  std::string file(const std::string &name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

struct RunResult {
  int status = -1;  // exit code, or 128 + signal
  std::string out;  // standard output
};

// Runs argv to its end (no shell), feeding `input` on standard input; standard error passes through.
RunResult run(const std::vector<std::string> &argv, const std::string &input = {});

// A loopback TCP port that was free a moment ago (the system chose it): nothing listens there unless a test does.
int free_loopback_port();

// A throw-away certificate authority made with the openssl tool, for the tests' loopback TLS peers: <dir>/<name>.pem
// (what the client under test trusts) and the server certificates it issues.
class TestCa {
 public:
  explicit TestCa(std::string dir, std::string name = "ca");
  bool ok() const { return ok_; }
  const std::string &pem() const { return pem_; }
  // Writes <base>.pem and <base>.key: a server certificate for `alt_names` (an openssl subjectAltName value) valid
  // for `days` from now (negative: it has already expired). Answers whether openssl made it.
  bool issue(const std::string &base, const std::string &alt_names = "IP:127.0.0.1,DNS:localhost",
             int days = 2) const;

 private:
  std::string dir_, key_, pem_;
  bool ok_ = false;
};

// A child process the test started; stopped by its pid, never by name.
class Child {
 public:
  Child() = default;
  Child(const std::vector<std::string> &argv, const std::map<std::string, std::string> &env = {});
  ~Child();
  Child(Child &&other) noexcept;
  Child &operator=(Child &&other) noexcept;
  pid_t pid() const { return pid_; }
  bool running();
  // Sends `sig`, waits up to timeout_ms, then kills. Returns the exit status as run() reports it.
  int stop(int sig = 15, int timeout_ms = 3000);
  int wait();

 private:
  pid_t pid_ = -1;
  int status_ = -1;
};

// A private PulseAudio server with the sinks and sources of pulse.pa. Points this process's PULSE_SERVER at it
// while it lives.
class PulseRig {
 public:
  PulseRig();
  ~PulseRig();
  bool ok() const { return ok_; }
  const std::string &server() const { return server_; }
  // The daemon's process id (a test may stop and continue it to freeze the server).
  pid_t pid() const { return daemon_.pid(); }
  // pactl against this server; answers its output.
  RunResult pactl(const std::vector<std::string> &args);
  // Plays a sound file into a sink (default: the default sink) with paplay; the returned child ends with it.
  Child play(const std::string &file, const std::string &sink = "speakers");
  // Records a source to a WAV file with parecord until stopped, asking the server for `latency_ms` of latency.
  Child record(const std::string &file, const std::string &source, int latency_ms = 20);
  // Waits (up to `limit`) until a recording of record() holds at least `secs` of audio.
  static bool wait_recorded(const std::string &file, double secs,
                            std::chrono::milliseconds limit = std::chrono::seconds(10));
  // The seconds of audio a recording of record() holds now: the server's clock, for tests that must not judge by
  // the wall clock.
  static double recorded_secs(const std::string &file);
  // Waits until a recording of record() holds `secs` more than it holds now: the server has delivered that much
  // audio to the streams beside it, the sign a negative check waits for (a fixed sleep proves nothing on a busy
  // machine, where the server may deliver nothing meanwhile). The limit only guards against a hang.
  static bool wait_recorded_more(const std::string &file, double secs,
                                 std::chrono::milliseconds limit = std::chrono::seconds(120));

  static constexpr const char *kSystemSink = "speakers";
  static constexpr const char *kMicFeedSink = "micsink";
  static constexpr const char *kMicSource = "mic";

 private:
  TempDir dir_;
  Child daemon_;
  std::string server_;
  std::optional<std::string> previous_server_;
  bool ok_ = false;
};

// Mono samples of a PCM (16, 24, 32 bit) or 32-bit float WAV file, channels averaged; empty when unreadable.
struct Wav {
  int rate = 0;
  int channels = 0;
  std::vector<float> samples;
};
Wav read_wav(const std::string &path);

// The frequency (1 Hz steps, lo..hi) with the most energy in samples[from, from + count).
double dominant_frequency(const std::vector<float> &samples, int rate, size_t from, size_t count, int lo = 50,
                          int hi = 4000);
// RMS level in dBFS of samples[from, from + count).
double rms_db(const std::vector<float> &samples, size_t from, size_t count);
// Where `count` samples of `ref` from `ref_at` lie in `other`: the start within `reach` samples of `guess` whose
// stretch correlates best with them (an onset found by a level threshold can be off by a syllable's attack).
size_t best_match(const std::vector<float> &ref, size_t ref_at, const std::vector<float> &other, size_t guess,
                  size_t count, size_t reach = 4800);

// The loudest stretch of `window` samples, searched in steps of `hop`: where it starts and its RMS level.
struct Loudest {
  size_t at = 0;
  double db = -300;
};
Loudest loudest_window(const std::vector<float> &samples, size_t window, size_t hop);

// Integrated loudness of a file as ffmpeg's EBU R128 filter reads it; NaN when it reads none.
double ffmpeg_lufs(const std::string &path);

// A file's bytes, little-endian fields read from them, and a ramp of n samples from -0.5 up to (not reaching) 0.5.
std::vector<unsigned char> bytes_of(const std::string &path);
uint32_t le32(const std::vector<unsigned char> &b, size_t at);
uint16_t le16(const std::vector<unsigned char> &b, size_t at);
std::vector<float> ramp(size_t n);

// Pins the calling thread (and the threads it starts from then on) to the first `count` processors it may run
// on now, and back to all of those when it ends; ok() is false when it may not run on that many.
class PinnedThread {
 public:
  explicit PinnedThread(int count);
  ~PinnedThread();
  PinnedThread(const PinnedThread &) = delete;
  PinnedThread &operator=(const PinnedThread &) = delete;
  bool ok() const { return ok_; }

 private:
  std::vector<int> before_;
  bool ok_ = false;
};

// `count` threads of this process that spin until it ends, each already spinning when the constructor returns: work
// that keeps that many processors busy.
class BusyThreads {
 public:
  explicit BusyThreads(unsigned count);
  ~BusyThreads();
  BusyThreads(const BusyThreads &) = delete;
  BusyThreads &operator=(const BusyThreads &) = delete;

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

}  // namespace rig
