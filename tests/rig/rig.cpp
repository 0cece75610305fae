/*
 * Helpers the tests use to drive real processes and check what they produce. run() starts a
 * command, feeds it input and captures its output, while Child keeps a long-lived process and
 * reaps it. PulseRig owns a TempDir and a daemon Child, and points PULSE_SERVER at that daemon's
 * socket until it is destroyed. read_wav turns a file into mono float samples, which the measuring
 * functions (dominant_frequency, rms_db, best_match, loudest_window) then take as input. TestCa,
 * PinnedThread and BusyThreads create certificates, a restricted processor set and processor load.
 */
#include "tests/rig/rig.h"

#include <sched.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <signal.h>
#include <spawn.h>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// The process environment, copied into spawned children by run() and Child.
extern char **environ;

namespace rig {

namespace fs = std::filesystem;

// done() is checked before the deadline, so a condition that already holds returns true even with
// a zero limit; otherwise it is polled every 10 ms until the deadline passes.
bool wait_until(const std::function<bool()> &done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

double seconds_since(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

bool wait_thread_blocked(pid_t tid, long number, std::chrono::milliseconds limit) {
  // The file names the system call a sleeping thread is in, or says "running".
  const std::string path = "/proc/self/task/" + std::to_string(tid) + "/syscall";
  return wait_until(
      [&] {
        std::ifstream in(path);
        long call = -1;
        // A running thread's file starts with text, so the read fails and counts as not blocked;
        // only a call number equal to `number` counts.
        return static_cast<bool>(in >> call) && call == number;
      },
      limit);
}

// mkdtemp rewrites the XXXXXX in place, so it gets a writable nul-terminated copy; an unset or
// empty TMPDIR falls back to /tmp.
TempDir::TempDir() {
  const char *base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/corvocast-test-XXXXXX";
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (!::mkdtemp(buffer.data())) throw std::runtime_error("mkdtemp failed");
  path_ = buffer.data();
}

// The error_code overload keeps a failed removal from throwing out of the destructor.
TempDir::~TempDir() {
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

namespace {

// Same form a shell reports: exit code, or 128 plus the signal for a killed process (SIGKILL, 9,
// gives 137); -1 for any other state.
int decode_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// The pointers point into argv's strings and stay valid only while argv lives; the trailing
// nullptr is the terminator spawn needs.
std::vector<char *> c_argv(const std::vector<std::string> &argv) {
  std::vector<char *> out;
  for (const auto &a : argv) out.push_back(const_cast<char *>(a.c_str()));
  out.push_back(nullptr);
  return out;
}

}  // namespace

// Both pipes are close-on-exec, so the child keeps only the ends dup2 puts on 0 and 1. A failed
// pipe returns the default status -1, and a failed spawn reports 127.
RunResult run(const std::vector<std::string> &argv, const std::string &input) {
  int in_pipe[2], out_pipe[2];
  if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  auto args = c_argv(argv);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  RunResult result;
  if (rc != 0) {
    ::close(in_pipe[1]);
    ::close(out_pipe[0]);
    result.status = 127;
    return result;
  }
  // Input is written on its own thread while this thread drains output, so a child that writes
  // much before reading all its input cannot block on a full pipe. Closing fd gives the child end
  // of file, and a write error stops the feeding.
  std::thread feeder([fd = in_pipe[1], &input] {
    size_t done = 0;
    while (done < input.size()) {
      const ssize_t n = ::write(fd, input.data() + done, input.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    ::close(fd);
  });
  char chunk[4096];
  ssize_t n;
  while ((n = ::read(out_pipe[0], chunk, sizeof chunk)) > 0) result.out.append(chunk, static_cast<size_t>(n));
  ::close(out_pipe[0]);
  feeder.join();
  int status = 0;
  // waitpid is retried when a signal interrupts it.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.status = decode_status(status);
  return result;
}

// The child gets this environment minus every key in env, plus the entries of env with a value.
// For example {"PULSE_SERVER", ""} removes that variable altogether. If spawning fails, pid_ is
// -1, so running() is false and the status stays -1.
Child::Child(const std::vector<std::string> &argv, const std::map<std::string, std::string> &env) {
  std::vector<std::string> env_strings;
  for (char **e = environ; *e; ++e) {
    const std::string entry = *e;
    const std::string key = entry.substr(0, entry.find('='));
    if (!env.count(key)) env_strings.push_back(entry);
  }
  for (const auto &[key, value] : env) {
    if (!value.empty()) env_strings.push_back(key + "=" + value);  // an empty value removes the variable
  }
  auto envp = c_argv(env_strings);
  auto args = c_argv(argv);
  if (::posix_spawnp(&pid_, args[0], nullptr, nullptr, args.data(), envp.data()) != 0) pid_ = -1;
}

// A child still running when its owner goes away is killed and reaped.
Child::~Child() {
  if (pid_ > 0) stop(SIGKILL, 1000);
}

// The moved-from object gets pid -1, so only one Child stops or reaps the process.
Child::Child(Child &&other) noexcept : pid_(other.pid_), status_(other.status_) { other.pid_ = -1; }

Child &Child::operator=(Child &&other) noexcept {
  if (this != &other) {
    // The process this object held is stopped before it takes over another one.
    if (pid_ > 0) stop(SIGKILL, 1000);
    pid_ = other.pid_;
    status_ = other.status_;
    other.pid_ = -1;
  }
  return *this;
}

bool Child::running() {
  if (pid_ <= 0) return false;
  int status = 0;
  // WNOHANG reaps without blocking. Once reaped, the status is stored and pid_ cleared, so later
  // calls and wait() return that stored status.
  const pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == pid_) {
    status_ = decode_status(status);
    pid_ = -1;
    return false;
  }
  return true;
}

// Sends sig and polls every 10 ms. If the child outlives the timeout, it is killed and waited for.
// For example, a child that ends on SIGTERM returns 143.
int Child::stop(int sig, int timeout_ms) {
  if (!running()) return status_;
  ::kill(pid_, sig);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (running()) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid_, SIGKILL);
      return wait();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return status_;
}

int Child::wait() {
  if (pid_ <= 0) return status_;
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  status_ = decode_status(status);
  pid_ = -1;
  return status_;
}

PulseRig::PulseRig() {
  // The @SOCKET@ marker in the pulse.pa template is replaced with a socket path inside the
  // temporary folder.
  const std::string socket = dir_.file("native");
  std::ifstream in(std::string(CORVOCAST_RIG_DIR) + "/pulse.pa");
  std::stringstream text;
  text << in.rdbuf();
  std::string config = text.str();
  // 8 is the length of "@SOCKET@"; the loop replaces every occurrence.
  for (size_t at; (at = config.find("@SOCKET@")) != std::string::npos;) config.replace(at, 8, socket);
  std::ofstream(dir_.file("pulse.pa")) << config;
  ::mkdir(dir_.file("runtime").c_str(), 0700);

  // No shared memory: the daemon can abort on a memory-block assertion when a shared-memory client leaves
  // under load.
  daemon_ = Child({"pulseaudio", "-n", "-F", dir_.file("pulse.pa"), "--daemonize=no", "--exit-idle-time=-1",
                   "--disallow-exit", "--disable-shm=yes", "--use-pid-file=no", "--log-target=stderr", "--log-level=error"},
                  {{"HOME", dir_.path()},
                   {"XDG_RUNTIME_DIR", dir_.file("runtime")},
                   {"PULSE_RUNTIME_PATH", dir_.file("runtime")},
                   {"DBUS_SESSION_BUS_ADDRESS", ""},
                   {"PULSE_SERVER", ""}});
  server_ = "unix:" + socket;
  // The earlier value is kept so the destructor can restore it, or unset the variable if there was
  // none.
  if (const char *old = std::getenv("PULSE_SERVER")) previous_server_ = old;
  ::setenv("PULSE_SERVER", server_.c_str(), 1);
  // A loaded machine may take a while to start the server; give up only when it has died or after a long wait.
  ok_ = wait_until(
      [&] {
        // A daemon that has died ends the wait at once. Otherwise the server is ready once its
        // socket exists and `pactl info` succeeds.
        if (!daemon_.running()) return true;
        return ::access(socket.c_str(), F_OK) == 0 && pactl({"info"}).status == 0;
      },
      std::chrono::seconds(30));
  // The check is repeated because the wait also returns true when the daemon died.
  ok_ = ok_ && daemon_.running();
}

PulseRig::~PulseRig() {
  // SIGTERM with 3 seconds' grace before SIGKILL.
  daemon_.stop(SIGTERM, 3000);
  if (previous_server_) {
    ::setenv("PULSE_SERVER", previous_server_->c_str(), 1);
  } else {
    ::unsetenv("PULSE_SERVER");
  }
}

RunResult PulseRig::pactl(const std::vector<std::string> &args) {
  // The server is always passed explicitly, so pactl does not depend on the environment.
  std::vector<std::string> argv = {"pactl", "--server=" + server_};
  argv.insert(argv.end(), args.begin(), args.end());
  return run(argv);
}

Child PulseRig::play(const std::string &file, const std::string &sink) {
  return Child({"paplay", "--server=" + server_, "--device=" + sink, file});
}

Child PulseRig::record(const std::string &file, const std::string &source, int latency_ms) {
  // Mono 48 kHz 32-bit float, which read_wav decodes as format 3.
  return Child({"parecord", "--server=" + server_, "--device=" + source, "--file-format=wav", "--format=float32le",
                "--channels=1", "--rate=48000", "--latency-msec=" + std::to_string(latency_ms), file});
}

bool PulseRig::wait_recorded(const std::string &file, double secs, std::chrono::milliseconds limit) {
  return wait_until(
      [&] {
        const Wav wav = read_wav(file);
        // The whole file is read again on each poll. For example, secs 2 at 48000 Hz needs 96000
        // samples.
        return wav.rate > 0 && wav.samples.size() >= static_cast<size_t>(secs * wav.rate);
      },
      limit);
}

double PulseRig::recorded_secs(const std::string &file) {
  const Wav now = read_wav(file);
  return now.rate > 0 ? static_cast<double>(now.samples.size()) / now.rate : 0.0;
}

bool PulseRig::wait_recorded_more(const std::string &file, double secs, std::chrono::milliseconds limit) {
  // The baseline is taken once, at the call; the target is that amount plus secs.
  return wait_recorded(file, recorded_secs(file) + secs, limit);
}

namespace {

// The top byte is cast to uint32_t before shifting by 24 so the shift does not overflow int.
uint32_t le32(const unsigned char *p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t(p[3]) << 24); }
uint16_t le16(const unsigned char *p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

}  // namespace

// Walks the RIFF chunks after the 12-byte header. A fmt chunk with a 16-byte body sets format,
// channels, rate and bits, and the data chunk is decoded. A bad header, or a data chunk seen
// before fmt (channels or width still 0), gives an empty Wav.
Wav read_wav(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  Wav wav;
  if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) != 0 || std::memcmp(bytes.data() + 8, "WAVE", 4))
    return wav;
  int format = 0, bits = 0;
  size_t pos = 12;
  while (pos + 8 <= bytes.size()) {
    const unsigned char *chunk = bytes.data() + pos;
    size_t size = le32(chunk + 4);
    if (std::memcmp(chunk, "fmt ", 4) == 0 && pos + 8 + 16 <= bytes.size()) {
      format = le16(chunk + 8);
      wav.channels = le16(chunk + 10);
      wav.rate = static_cast<int>(le32(chunk + 12));
      bits = le16(chunk + 22);
      // For the extended fmt form (tag 0xFFFE, body of at least 40 bytes), the format is read from
      // the two bytes at body offset 24.
      if (format == 0xFFFE && size >= 40) format = le16(chunk + 8 + 24);
    } else if (std::memcmp(chunk, "data", 4) == 0) {
      // A recorder killed before closing leaves the size at 0 or too large: read what is there.
      if (size == 0 || pos + 8 + size > bytes.size()) size = bytes.size() - pos - 8;
      const int width = bits / 8;
      if (!wav.channels || !width) return wav;
      const size_t frames = size / (static_cast<size_t>(width) * wav.channels);
      const unsigned char *data = chunk + 8;
      wav.samples.reserve(frames);
      for (size_t f = 0; f < frames; ++f) {
        double sum = 0;
        for (int c = 0; c < wav.channels; ++c) {
          const unsigned char *s = data + (f * wav.channels + c) * width;
          double v = 0;
          // Format 3 at 32 bits is float. Other sizes are signed integers scaled into [-1, 1); for
          // example, a 16-bit 16384 becomes 0.5.
          if (format == 3 && bits == 32) {
            float x;
            std::memcpy(&x, s, 4);
            v = x;
          } else if (bits == 16) {
            v = static_cast<int16_t>(le16(s)) / 32768.0;
          } else if (bits == 24) {
            int32_t x = s[0] | (s[1] << 8) | (s[2] << 16);
            // Sign-extends bit 23, so three 0xFF bytes become -1 and then -1/8388608.
            if (x & 0x800000) x |= ~0xFFFFFF;
            v = x / 8388608.0;
          } else if (bits == 32) {
            v = static_cast<int32_t>(le32(s)) / 2147483648.0;
          }
          sum += v;
        }
        wav.samples.push_back(static_cast<float>(sum / wav.channels));
      }
      return wav;
    }
    // Chunk bodies are padded to an even size, so an odd size skips one more byte.
    pos += 8 + size + (size & 1);
  }
  return wav;
}

// Runs one Goertzel pass per 1 Hz bin from lo to hi, so the defaults make 3951 passes over count
// samples. Returns 0 when from is past the end. The strict > keeps the lower frequency on a tie.
double dominant_frequency(const std::vector<float> &samples, int rate, size_t from, size_t count, int lo, int hi) {
  if (from >= samples.size()) return 0;
  count = std::min(count, samples.size() - from);
  double best = 0, best_power = -1;
  for (int f = lo; f <= hi; ++f) {
    // Goertzel for one bin.
    const double w = 2 * M_PI * f / rate, coeff = 2 * std::cos(w);
    double s1 = 0, s2 = 0;
    for (size_t i = 0; i < count; ++i) {
      const double s0 = samples[from + i] + coeff * s1 - s2;
      s2 = s1;
      s1 = s0;
    }
    // The squared magnitude of that bin after the last sample.
    const double power = s1 * s1 + s2 * s2 - coeff * s1 * s2;
    if (power > best_power) {
      best_power = power;
      best = f;
    }
  }
  return best;
}

// Mean square in decibels. The 1e-20 term keeps digital silence finite (-200 dB), and an empty or
// out-of-range stretch also gives -200.
double rms_db(const std::vector<float> &samples, size_t from, size_t count) {
  if (from >= samples.size()) return -200;
  count = std::min(count, samples.size() - from);
  double sum = 0;
  for (size_t i = 0; i < count; ++i) sum += double(samples[from + i]) * samples[from + i];
  return count ? 10 * std::log10(sum / count + 1e-20) : -200;
}

// Tries every start from guess-reach to guess+reach, clipped to other. If ref_at is past the end
// of ref, guess comes back unchanged.
size_t best_match(const std::vector<float> &ref, size_t ref_at, const std::vector<float> &other, size_t guess,
                  size_t count, size_t reach) {
  if (ref_at >= ref.size()) return guess;
  count = std::min(count, ref.size() - ref_at);
  const size_t lo = guess > reach ? guess - reach : 0, hi = guess + reach;
  // Every fourth sample is plenty for speech at 48 kHz and keeps the search quick under the sanitizers.
  auto score = [&](size_t at) {
    double dot = 0, energy = 0;
    for (size_t i = 0; i < count && at + i < other.size(); i += 4) {
      dot += double(ref[ref_at + i]) * other[at + i];
      energy += double(other[at + i]) * other[at + i];
    }
    // Normalised only by other's energy, so a louder copy does not win merely for being loud. A
    // silent stretch scores -1.
    return energy > 0 ? dot / std::sqrt(energy) : -1.0;
  };
  size_t best = guess;
  double best_score = -2;
  for (size_t at = lo; at <= hi && at < other.size(); ++at) {
    const double s = score(at);
    // The strict > keeps the earliest start among equal scores.
    if (s > best_score) best_score = s, best = at;
  }
  return best;
}

// Windows start at 0, hop, 2·hop and so on, and each must fit wholly in samples. Input shorter
// than window gives the default {0, -300}.
Loudest loudest_window(const std::vector<float> &samples, size_t window, size_t hop) {
  Loudest best;
  for (size_t at = 0; at + window <= samples.size(); at += hop) {
    const double db = rms_db(samples, at, window);
    if (db > best.db) best = {at, db};
  }
  return best;
}

double ffmpeg_lufs(const std::string &path) {
  // The path goes in as $0, so the script text needs no quoting of it. 2>&1 merges standard error
  // into standard output, which run() captures and the regex searches.
  auto out = rig::run({"sh", "-c", "ffmpeg -nostdin -hide_banner -nostats -i \"$0\" -af ebur128 -f null - 2>&1", path});
  std::smatch m;
  const std::regex integrated(R"(Integrated loudness:\s*I:\s*(-?[0-9.]+) LUFS)");
  if (!std::regex_search(out.out, m, integrated)) return NAN;
  return std::stod(m[1]);
}

std::vector<unsigned char> bytes_of(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

uint32_t le32(const std::vector<unsigned char> &b, size_t at) { return le32(b.data() + at); }

uint16_t le16(const std::vector<unsigned char> &b, size_t at) { return le16(b.data() + at); }

// Each value is i/n - 0.5; for example, n = 4 gives -0.5, -0.25, 0, 0.25.
std::vector<float> ramp(size_t n) {
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<float>(i) / static_cast<float>(n) - 0.5f;
  return v;
}

// sin_port is zero from the value-initialisation, so bind lets the system choose the port and
// getsockname reads it back. Once the socket is closed, any process may take that port.
int free_loopback_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

TestCa::TestCa(std::string dir, std::string name)
    : dir_(std::move(dir)), key_(dir_ + "/" + name + ".key"), pem_(dir_ + "/" + name + ".pem") {
  // A self-signed P-256 CA valid for 2 days, marked CA:TRUE, whose only key usage is signing
  // certificates. ok_ is openssl's exit status.
  ok_ = run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
             "-keyout", key_, "-out", pem_, "-days", "2", "-subj", "/CN=CorvoCast throw-away test CA " + name,
             "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign"})
            .status == 0;
}

bool TestCa::issue(const std::string &base, const std::string &alt_names, int days) const {
  const std::string ext = base + ".ext";
  // The extension file is written even when the CA failed; the && then skips both openssl runs and
  // returns false.
  std::ofstream(ext) << "subjectAltName=" << alt_names << "\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n";
  return ok_ &&
         run({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
              base + ".key", "-out", base + ".csr", "-subj", "/CN=127.0.0.1"})
                 .status == 0 &&
         run({"openssl", "x509", "-req", "-in", base + ".csr", "-CA", pem_, "-CAkey", key_, "-CAcreateserial",
              "-out", base + ".pem", "-days", std::to_string(days), "-extfile", ext})
                 .status == 0;
}

// Keeps the first count processors of the current affinity mask. With fewer available, ok_ stays
// false and nothing changes. pid 0 applies the mask to the calling thread, and threads it starts
// afterwards inherit it.
PinnedThread::PinnedThread(int count) {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
    if (CPU_ISSET(cpu, &set)) before_.push_back(cpu);
  if (int(before_.size()) < count) return;
  cpu_set_t pinned;
  CPU_ZERO(&pinned);
  for (int i = 0; i < count; ++i) CPU_SET(before_[size_t(i)], &pinned);
  ok_ = ::sched_setaffinity(0, sizeof pinned, &pinned) == 0;
}

PinnedThread::~PinnedThread() {
  // Restores the saved set only if pinning took effect.
  if (!ok_) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int cpu : before_) CPU_SET(cpu, &set);
  ::sched_setaffinity(0, sizeof set, &set);
}

// Each thread counts itself before spinning, and the constructor returns only when all count have
// done so. spinning is a local captured by reference that the threads touch only before that wait
// ends.
BusyThreads::BusyThreads(unsigned count) {
  std::atomic<unsigned> spinning{0};
  for (unsigned i = 0; i < count; ++i)
    threads_.emplace_back([this, &spinning] {
      spinning.fetch_add(1);
      // A relaxed load is enough here: the loop only has to see stop_ become true eventually.
      while (!stop_.load(std::memory_order_relaxed)) {
      }
    });
  while (spinning.load() < count) std::this_thread::yield();
}

BusyThreads::~BusyThreads() {
  // Setting stop_ lets each spin loop end so join returns.
  stop_ = true;
  for (auto &t : threads_) t.join();
}

}  // namespace rig
