// Helpers shared by the recorder tests on the private sound server.
#pragma once

#include "cckit.h"
#include "tests/rig/rig.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>
#include <string>
#include <thread>
#include <vector>

namespace capture {

using nlohmann::json;

// Takes ownership of a reply and answers it parsed.
inline json take(char *reply) {
  EXPECT_NE(reply, nullptr);
  if (!reply) return json();
  json value = json::parse(reply, nullptr, false);
  cck_free(reply);
  return value;
}

inline double now_ms() {
  using namespace std::chrono;
  return static_cast<double>(duration_cast<microseconds>(system_clock::now().time_since_epoch()).count()) / 1000.0;
}

// Polls `done` every 10 ms for up to `timeout_ms`.
inline bool wait_for(const std::function<bool()> &done, int timeout_ms = 3000) {
  for (int waited = 0; waited < timeout_ms; waited += 10) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

inline void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

inline std::string tone(const rig::TempDir &dir, const std::string &name, int hz, double secs) {
  const std::string path = dir.file(name);
  EXPECT_EQ(rig::run({"sox", "-n", "-r", "48000", "-c", "2", "-b", "16", path, "synth", std::to_string(secs), "sine",
                      std::to_string(hz), "vol", "0.5"}).status, 0);
  return path;
}

// Loads a module into the rig's server and answers its index (empty when it failed).
inline std::string load_module(rig::PulseRig &pulse, const std::vector<std::string> &args) {
  std::vector<std::string> all = {"load-module"};
  all.insert(all.end(), args.begin(), args.end());
  std::string index = pulse.pactl(all).out;
  while (!index.empty() && index.back() == '\n') index.pop_back();
  return index;
}

// The two size fields of a native take file and its length.
struct TakeFile {
  size_t size = 0;
  uint32_t riff = 0, data = 0, rate = 0;
};

inline TakeFile take_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<unsigned char> b{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  TakeFile file;
  file.size = b.size();
  if (b.size() < 44) return file;
  auto le32 = [&](size_t at) { return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (uint32_t(b[at + 3]) << 24); };
  file.riff = le32(4);
  file.rate = le32(24);
  file.data = le32(40);
  return file;
}

// Sets an environment variable for a scope.
class ScopedEnv {
 public:
  ScopedEnv(const char *name, const std::string &value) : name_(name) {
    if (const char *old = std::getenv(name)) previous_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (previous_) ::setenv(name_, previous_->c_str(), 1);
    else ::unsetenv(name_);
  }
  ScopedEnv(const ScopedEnv &) = delete;
  ScopedEnv &operator=(const ScopedEnv &) = delete;

 private:
  const char *name_;
  std::optional<std::string> previous_;
};

// One private sound server for a whole test suite. A null sink that nobody records sleeps in blocks of seconds,
// so a new stream would wait that long for its first buffer: a low-latency recording of each given source keeps
// the sinks awake for the suite. Clients of the suite send audio over the socket instead of shared memory: under
// heavy load the server (PulseAudio 16.1) can abort on an assertion while it releases a departed client's shared
// blocks, taking the whole suite with it.
class SharedRig {
 public:
  static void start(const std::vector<std::string> &keep_awake) {
    dir_ = new rig::TempDir();
    std::ofstream(dir_->file("client.conf")) << "enable-shm = no\n";
    client_config_ = new ScopedEnv("PULSE_CLIENTCONFIG", dir_->file("client.conf"));
    pulse_ = new rig::PulseRig();
    for (const auto &source : keep_awake) {
      keepers_.push_back(new rig::Child(pulse_->record(dir_->file("keep-" + std::to_string(keepers_.size()) + ".wav"),
                                                       source)));
    }
  }
  static void stop() {
    for (auto *k : keepers_) delete k;
    keepers_.clear();
    delete pulse_;
    delete client_config_;
    delete dir_;
    pulse_ = nullptr;
    client_config_ = nullptr;
    dir_ = nullptr;
  }
  static rig::PulseRig &pulse() { return *pulse_; }

 private:
  static inline rig::TempDir *dir_ = nullptr;
  static inline ScopedEnv *client_config_ = nullptr;
  static inline rig::PulseRig *pulse_ = nullptr;
  static inline std::vector<rig::Child *> keepers_;
};

// Points the library at a sound server that does not exist for a scope.
class NoServer {
 public:
  NoServer() : server_("PULSE_SERVER", "unix:/nonexistent/corvocast/native") {}

 private:
  ScopedEnv server_;
};

// A sound server with an output that admits only clients holding its own cookie. It runs as another user (a
// client of the server's own user is always let in) and this process gets another cookie, so it is refused.
// Needs root to switch users.
class LockedServer {
 public:
  LockedServer() {
    const std::string socket = dir_.file("native"), runtime = dir_.file("runtime");
    ::mkdir(runtime.c_str(), 0700);
    if (::chown(dir_.path().c_str(), kNobody, kNobody) != 0 || ::chown(runtime.c_str(), kNobody, kNobody) != 0) return;
    std::ofstream(dir_.file("locked.pa")) << "load-module module-native-protocol-unix auth-anonymous=0 socket="
                                          << socket << "\nload-module module-null-sink sink_name=speakers\n"
                                          << "set-default-sink speakers\n";
    std::ofstream(dir_.file("client-cookie"), std::ios::binary) << std::string(256, 'x');
    daemon_ = rig::Child({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "pulseaudio", "-n", "-F", dir_.file("locked.pa"), "--daemonize=no", "--exit-idle-time=-1",
                          "--disallow-exit", "--use-pid-file=no", "--realtime=no", "--high-priority=no",
                          "--log-target=stderr", "--log-level=error"},
                         {{"HOME", dir_.path()},
                          {"XDG_RUNTIME_DIR", runtime},
                          {"PULSE_RUNTIME_PATH", runtime},
                          {"DBUS_SESSION_BUS_ADDRESS", ""},
                          {"PULSE_SERVER", ""}});
    ok_ = wait_for([&] { return ::access(socket.c_str(), F_OK) == 0; }, 5000);
    server_.emplace("PULSE_SERVER", "unix:" + socket);
    cookie_.emplace("PULSE_COOKIE", dir_.file("client-cookie"));
  }
  ~LockedServer() {
    cookie_.reset();
    server_.reset();
    daemon_.stop();
  }
  bool ok() const { return ok_; }

 private:
  static constexpr uid_t kNobody = 65534;
  rig::TempDir dir_;
  rig::Child daemon_;
  std::optional<ScopedEnv> server_, cookie_;
  bool ok_ = false;
};

}  // namespace capture
