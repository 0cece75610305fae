// A running corvocast-host driven line by line, as the page drives it: requests go in when the test chooses,
// and every line the host writes is kept with the time it arrived. The including test defines CORVOCAST_HOST.
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace hosttest {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// One running corvocast-host with pipes on both ends. Every line it writes is kept with the time it arrived.
class HostProcess {
 public:
  struct Line {
    json value;
    Clock::time_point at;
  };
  struct Answer {
    json line;                              // {"id":…,"ok":…,"value"|"error":…}, null when none came in time
    Clock::time_point sent, answered;
    bool ok() const { return line.is_object() && line.value("ok", false); }
    const json &value() const { return line["value"]; }
    std::string error() const { return line.is_object() && line.contains("error") ? line["error"].get<std::string>() : "(no error)"; }
  };

  // `prefix` runs the host through another program (prlimit, setpriv), which then runs the host in its place.
  explicit HostProcess(const std::map<std::string, std::string> &env = {},
                       const std::vector<std::string> &prefix = {}) {
    int to_host[2], from_host[2];
    if (::pipe2(to_host, O_CLOEXEC) != 0 || ::pipe2(from_host, O_CLOEXEC) != 0) return;
    std::vector<std::string> vars;
    for (char **e = environ; *e; ++e) {
      const std::string var = *e;
      if (!env.count(var.substr(0, var.find('=')))) vars.push_back(var);
    }
    for (const auto &[k, v] : env) vars.push_back(k + "=" + v);
    std::vector<char *> envp;
    for (auto &v : vars) envp.push_back(v.data());
    envp.push_back(nullptr);
    std::vector<std::string> words = prefix;
    words.push_back(CORVOCAST_HOST);
    std::vector<char *> argv;
    for (auto &word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(to_host[0], 0);
      ::dup2(from_host[1], 1);
      ::execvpe(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(to_host[0]);
    ::close(from_host[1]);
    in_ = to_host[1];
    out_ = from_host[0];
    reader_ = std::thread([this] { read_lines(); });
  }
  ~HostProcess() {
    close_input();
    if (pid_ > 0 && !reaped_) {
      for (int i = 0; i < 500 && ::waitpid(pid_, &status_, WNOHANG) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      if (::waitpid(pid_, &status_, WNOHANG) == 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status_, 0);
      }
    }
    if (reader_.joinable()) reader_.join();
    if (out_ >= 0) ::close(out_);
  }
  HostProcess(const HostProcess &) = delete;
  HostProcess &operator=(const HostProcess &) = delete;

  int send(const std::string &cmd, const json &args = json::object()) {
    const int id = ++last_id_;
    const std::string text = json{{"id", id}, {"cmd", cmd}, {"args", args}}.dump() + "\n";
    {
      std::lock_guard lock(m_);
      sent_[id] = Clock::now();
    }
    if (::write(in_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) ADD_FAILURE() << "host input closed";
    return id;
  }

  // Sends several requests in one write, so the host reads them at once and dispatches them back to back (a cancel
  // then arrives before the worker of the request ahead of it has started). Answers their ids in order.
  std::vector<int> send_together(const std::vector<std::pair<std::string, json>> &requests) {
    std::string text;
    std::vector<int> ids;
    for (const auto &[cmd, args] : requests) {
      ids.push_back(++last_id_);
      text += json{{"id", ids.back()}, {"cmd", cmd}, {"args", args}}.dump() + "\n";
    }
    {
      std::lock_guard lock(m_);
      for (int id : ids) sent_[id] = Clock::now();
    }
    if (::write(in_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) ADD_FAILURE() << "host input closed";
    return ids;
  }

  // Waits for the answer of request `id`.
  Answer wait(int id, int timeout_ms = 30000) {
    std::unique_lock lock(m_);
    Answer answer;
    answer.sent = sent_[id];
    const auto found = [&] {
      for (const auto &line : lines_)
        if (line.value.contains("id") && line.value["id"] == id) {
          answer.line = line.value;
          answer.answered = line.at;
          return true;
        }
      return false;
    };
    cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), found);
    return answer;
  }

  Answer call(const std::string &cmd, const json &args = json::object(), int timeout_ms = 30000) {
    return wait(send(cmd, args), timeout_ms);
  }

  // Events of one name with their arrival times.
  std::vector<Line> events(const std::string &name) {
    std::lock_guard lock(m_);
    std::vector<Line> out;
    for (const auto &line : lines_)
      if (line.value.contains("event") && line.value["event"] == name) out.push_back(line);
    return out;
  }
  std::vector<Line> events_between(const std::string &name, Clock::time_point from, Clock::time_point to) {
    std::vector<Line> out;
    for (auto &line : events(name))
      if (line.at >= from && line.at <= to) out.push_back(line);
    return out;
  }

  // The messages written to one progress channel, in order.
  std::vector<json> messages(int64_t channel) {
    std::lock_guard lock(m_);
    std::vector<json> out;
    for (const auto &line : lines_)
      if (line.value.contains("channel") && line.value["channel"] == channel) out.push_back(line.value["message"]);
    return out;
  }
  // Waits until a message arrives on the channel; false when none came in time.
  bool wait_message(int64_t channel, int timeout_ms = 30000) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
      for (const auto &line : lines_)
        if (line.value.contains("channel") && line.value["channel"] == channel) return true;
      return false;
    });
  }

  void kill9() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status_, 0);
    reaped_ = true;
  }
  // Waits for the process to end on its own; its exit code, or -1 when it is still running after the time-out
  // (or ended by a signal).
  int wait_exit(int timeout_ms) {
    const auto until = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!reaped_) {
      const pid_t done = ::waitpid(pid_, &status_, WNOHANG);
      if (done == pid_) {
        reaped_ = true;
        break;
      }
      if (Clock::now() > until) return -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
  }
  void close_input() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
  }
  bool running() const { return pid_ > 0 && !reaped_; }
  // For signals the test sends itself (freezing the host with SIGSTOP and SIGCONT).
  pid_t pid() const { return pid_; }

 private:
  void read_lines() {
    std::string pending;
    char buf[8192];
    for (;;) {
      const ssize_t n = ::read(out_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      pending.append(buf, static_cast<size_t>(n));
      for (size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
        json value = json::parse(pending.substr(0, nl), nullptr, false);
        pending.erase(0, nl + 1);
        std::lock_guard lock(m_);
        lines_.push_back({std::move(value), Clock::now()});
        cv_.notify_all();
      }
    }
  }

  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, status_ = 0;
  bool reaped_ = false;
  int last_id_ = 0;
  std::thread reader_;
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<Line> lines_;
  std::map<int, Clock::time_point> sent_;
};

}  // namespace hosttest
