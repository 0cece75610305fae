#include "mcp/server.h"

#include "cancel.h"
#include "http/http.h"
#include "json_depth.h"
#include "mcp/rpc.h"
#include "mcp/settings.h"
#include "result.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>
#include <mutex>
#include <thread>

namespace mcp {
namespace {

constexpr std::uint64_t kBodyLimit = 4194304;
// The answer to a connection the server has no place for: a client can tell it from a program that is not running.
constexpr const char *kBusyBody = R"({"error":"too many requests at once"})";
constexpr const char *kRetryAfter = "Retry-After: 1\r\n";

// One server task: its stop signal (the task's own cancel slot, whose descriptor the serving loop polls beside
// its sockets; a stop sent before the loop polls is kept) and whether it has finished (port closed, connection
// file withdrawn).
struct Task {
  cc::JobSlot slot;
  cc::CancelToken token = slot.take();
  cc::CancelFd wake{token};
  std::mutex lock;
  std::condition_variable finished;
  bool done = false;
  void signal() { slot.cancel(); }
  void finish() {
    std::lock_guard guard(lock);
    done = true;
    finished.notify_all();
  }
  void wait_finished(std::chrono::milliseconds limit) {
    std::unique_lock guard(lock);
    finished.wait_for(guard, limit, [&] { return done; });
  }
};

struct Running {
  std::shared_ptr<Task> task;
  std::uint16_t port;
};

std::mutex RUNNING_LOCK;
std::optional<Running> RUNNING;
std::mutex LAST_ERROR_LOCK;
std::optional<std::string> LAST_ERROR;
std::mutex STARTS;
std::mutex CONFIG_LOCK;
ServerConfig CONFIG;
std::atomic<std::size_t> OPEN_CONNECTIONS{0};
std::mutex HEADS_LOCK;
std::list<int> HEADS;
std::set<int> EVICTED;

// A connection is in `HEADS` from its accept until its head has been read; it is closed only after it left.
void head_started(int fd) {
  std::lock_guard guard(HEADS_LOCK);
  HEADS.push_back(fd);
}
// True when the connection was made to give way meanwhile: it is answered 503 then.
bool head_ended(int fd) {
  std::lock_guard guard(HEADS_LOCK);
  HEADS.remove(fd);
  return EVICTED.erase(fd) > 0;
}
// Ends the wait of the oldest connection still reading its head; false when there is none. Only its reading
// ends: it is still told that the server was busy.
bool evict_oldest_head() {
  std::lock_guard guard(HEADS_LOCK);
  if (HEADS.empty()) return false;
  ::shutdown(HEADS.front(), SHUT_RD);
  EVICTED.insert(HEADS.front());
  HEADS.pop_front();
  return true;
}

void set_last_error(std::optional<std::string> text) {
  std::lock_guard guard(LAST_ERROR_LOCK);
  LAST_ERROR = std::move(text);
}

// Takes the running entry out and signals it; answers the task so the caller can wait for it.
std::shared_ptr<Task> take_running() {
  std::lock_guard guard(RUNNING_LOCK);
  if (!RUNNING) return nullptr;
  auto task = RUNNING->task;
  RUNNING.reset();
  task->signal();
  return task;
}

// Stops the running server and waits until it has closed its port and withdrawn its file; under STARTS.
void stop_locked(const App &app) {
  if (auto task = take_running()) task->wait_finished(std::chrono::seconds(5));
  withdraw_connection(app);
}

bool loopback_peer(const sockaddr_storage &peer) {
  if (peer.ss_family == AF_INET) {
    auto *v4 = reinterpret_cast<const sockaddr_in *>(&peer);
    return (ntohl(v4->sin_addr.s_addr) >> 24) == 127;
  }
  if (peer.ss_family == AF_INET6) {
    auto *v6 = reinterpret_cast<const sockaddr_in6 *>(&peer);
    return IN6_IS_ADDR_LOOPBACK(&v6->sin6_addr);
  }
  return false;
}

// Connections whose request is being answered, watched on one thread of their own for their client going away
// (it closed the connection, or reset it): the request's withdrawal slot is cancelled then, so a tool call nobody
// waits for any more never reaches the page. A client sends its whole request before it reads the answer; one
// that closes its sending side counts as gone.
class Hangups {
 public:
  std::uint64_t add(int fd, cc::JobSlot *slot) {
    std::lock_guard guard(lock_);
    if (!started_) {
      started_ = true;
      std::thread([this] { run(); }).detach();
    }
    const std::uint64_t key = next_++;
    watched_.emplace(key, std::make_pair(fd, slot));
    wake();
    return key;
  }
  // Returns only when no cancel for `key` can run any more.
  void remove(std::uint64_t key) {
    std::lock_guard guard(lock_);
    watched_.erase(key);
    wake();
  }

 private:
  void wake() {
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_.fd(), &one, sizeof one);
  }
  void run() {
    for (;;) {
      std::vector<pollfd> waits = {{wake_.fd(), POLLIN, 0}};
      std::vector<std::uint64_t> keys;
      {
        std::lock_guard guard(lock_);
        for (const auto &[key, watched] : watched_) {
          waits.push_back({watched.first, POLLRDHUP, 0});
          keys.push_back(key);
        }
      }
      if (::poll(waits.data(), waits.size(), -1) < 0 && errno != EINTR) return;
      if (waits[0].revents) {
        std::uint64_t drained;
        [[maybe_unused]] ssize_t n = ::read(wake_.fd(), &drained, sizeof drained);
      }
      std::lock_guard guard(lock_);
      for (std::size_t i = 0; i < keys.size(); ++i) {
        if (!(waits[i + 1].revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL))) continue;
        auto it = watched_.find(keys[i]);
        if (it == watched_.end()) continue;  // answered meanwhile; the descriptor may be another one's now
        it->second.second->cancel();
        watched_.erase(it);
      }
    }
  }

  struct EventFd {
    int fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    int fd() const { return fd_; }
  };
  std::mutex lock_;
  std::map<std::uint64_t, std::pair<int, cc::JobSlot *>> watched_;
  std::uint64_t next_ = 1;
  bool started_ = false;
  EventFd wake_;
};
// Never destroyed: its thread runs until the process ends.
Hangups &hangups() {
  static Hangups *watcher = new Hangups;
  return *watcher;
}

// Watches `fd` while it lives.
class HangupWatch {
 public:
  HangupWatch(int fd, cc::JobSlot &slot) : key_(hangups().add(fd, &slot)) {}
  ~HangupWatch() { hangups().remove(key_); }
  HangupWatch(const HangupWatch &) = delete;
  HangupWatch &operator=(const HangupWatch &) = delete;

 private:
  std::uint64_t key_;
};

std::string_view host_part(std::string_view value) {
  std::size_t colon = value.rfind(':');
  return colon == std::string_view::npos ? value : value.substr(0, colon);
}

bool loopback_name(std::string_view host) { return host == "127.0.0.1" || host == "localhost" || host == "[::1]"; }

void handle(int fd, const ServerConfig &config) {
  auto answer = [&](std::string_view status, std::string_view body, std::string_view extra = {}) {
    http::write_all_and_shutdown(fd, response(status, body, extra), config.write_deadline);
    http::drain_input(fd);
  };
  http::ReadLimits limits;
  limits.read_deadline = config.read_deadline;
  limits.head_deadline = config.head_deadline;
  std::string buffer;
  std::size_t head_end = 0;
  const http::ReadOutcome read = http::read_head(fd, buffer, head_end, limits);
  if (head_ended(fd)) return answer("503 Service Unavailable", kBusyBody, kRetryAfter);
  switch (read) {
    case http::ReadOutcome::too_large:
      return answer("431 Request Header Fields Too Large", "{}");
    case http::ReadOutcome::closed:
      return;
    case http::ReadOutcome::complete:
      break;
  }
  auto head = http::parse_head(std::string_view(buffer).substr(0, head_end));
  if (!head) return answer("400 Bad Request", "{}");
  if (!host_allowed(head->header("host"), head->header("origin")))
    return answer("403 Forbidden", R"({"error":"forbidden host or origin"})");
  if (head->path() != "/mcp") return answer("404 Not Found", "{}");
  if (head->method != "POST") return answer("405 Method Not Allowed", "{}", "Allow: POST\r\n");
  // Looked up for every request, so a new token counts from the next one.
  if (!bearer_matches(head->header("authorization"), token_blocking()))
    return answer("401 Unauthorized", R"({"error":"missing or wrong key"})", "WWW-Authenticate: Bearer\r\n");
  if (head->content_length > kBodyLimit) return answer("413 Payload Too Large", "{}");
  const std::size_t body_at = head_end + 4;
  if (http::read_body(fd, buffer, body_at, head->content_length, limits) != http::ReadOutcome::complete) return;
  std::string_view body = std::string_view(buffer).substr(body_at);

  cc::json message = cc::json::value_t::discarded;
  if (cc::json_depth(body) <= config.max_depth)
    message = cc::parse_json(body);
  if (message.is_discarded())
    return answer("400 Bad Request", rpc_error(nullptr, -32700, "parse error").dump());
  // The answer to "initialize" hands the client a session id, which it sends with its later requests: it scopes
  // the request ids its cancellations name, as each client numbers its own.
  const bool opens = message.is_object() && message.contains("id") && message.contains("method") &&
                     message["method"] == "initialize";
  const std::string opened = opens ? random_token() : std::string();
  cc::JobSlot gone;
  const Withdrawal withdrawal{&gone, gone.take(), head->header("mcp-session-id").value_or(std::string())};
  HangupWatch watch(fd, gone);
  auto reply = dispatch(message, withdrawal);
  if (!reply) return answer("202 Accepted", "");
  answer("200 OK", reply->dump(-1, ' ', false, cc::json::error_handler_t::replace),
         opened.empty() ? std::string() : "Mcp-Session-Id: " + opened + "\r\n");
}

// The listening sockets, one per loopback address, and the port they share.
struct Listener {
  std::vector<int> fds;
  std::uint16_t port = 0;
  void close_all() {
    for (int fd : fds) ::close(fd);
    fds.clear();
  }
};

// One listening socket on `address` (IPv4 or IPv6 loopback) and `port`; the errno of a failure.
int listen_on(int family, std::uint16_t port, int &error) {
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = errno;
    return -1;
  }
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_storage address{};
  socklen_t size;
  if (family == AF_INET) {
    auto *v4 = reinterpret_cast<sockaddr_in *>(&address);
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    size = sizeof *v4;
  } else {
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    auto *v6 = reinterpret_cast<sockaddr_in6 *>(&address);
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    v6->sin6_addr = in6addr_loopback;
    size = sizeof *v6;
  }
  if (::bind(fd, reinterpret_cast<sockaddr *>(&address), size) != 0 || ::listen(fd, 128) != 0) {
    error = errno;
    ::close(fd);
    return -1;
  }
  return fd;
}

std::uint16_t bound_port(int fd) {
  sockaddr_in address{};
  socklen_t size = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &size);
  return ntohs(address.sin_port);
}

// Binds 127.0.0.1 and [::1] on the same port, address reuse so a restart does not wait for old connections.
// Clients reach us by either address (the Host "localhost" may resolve to [::1]), so another program holding the
// other one would receive the token: then we do not serve at all. A system without IPv6 loopback has no [::1]
// for anyone to hold. Port 0 takes a free one (tests), tried again while [::1] of that port is taken.
// The error is the system's reason.
cc::Result<Listener> bind_listener(std::uint16_t port) {
  for (int attempt = 0;; ++attempt) {
    int error = 0;
    int v4 = listen_on(AF_INET, port, error);
    if (v4 < 0) return cc::fail(std::strerror(error));
    Listener listener{{v4}, bound_port(v4)};
    int v6 = listen_on(AF_INET6, listener.port, error);
    if (v6 >= 0) {
      listener.fds.push_back(v6);
      return listener;
    }
    if (error == EAFNOSUPPORT || error == EADDRNOTAVAIL) return listener;
    listener.close_all();
    if (port != 0 || attempt >= 50) return cc::fail(std::string("[::1]: ") + std::strerror(error));
  }
}

// Starts the thread that serves one accepted connection.
void admit(int fd, const ServerConfig &config) {
  ++OPEN_CONNECTIONS;
  head_started(fd);
  std::thread([fd, config] {
    handle(fd, config);
    ::close(fd);
    --OPEN_CONNECTIONS;
  }).detach();
}

// A connection accepted at the cap, waiting to show that it sends at once, then for a place.
struct Newcomer {
  int fd;
  std::chrono::steady_clock::time_point until;
};

// A newcomer that sent gets the place of a connection that has ended meanwhile, or else of the oldest one still
// waiting for its head.
bool place_for(int fd, const ServerConfig &config) {
  if (OPEN_CONNECTIONS.load() >= config.max_connections && !evict_oldest_head()) return false;
  admit(fd, config);
  return true;
}

// Connections turned away at the cap: each is told so (503 with Retry-After, which a client can tell from a
// program that is not running), then what it still sends is read and dropped until it closes or its time is up,
// so our close does not reset the connection before the client has read the answer. Never blocks the serving
// loop: the answer fits a fresh socket's buffer, and the reading is polled beside the listeners.
class Refusals {
 public:
  explicit Refusals(std::size_t bound) : bound_(bound) {}
  ~Refusals() {
    for (const auto &n : closing_) ::close(n.fd);
  }
  void refuse(int fd, std::chrono::steady_clock::time_point now) {
    static const std::string busy = response("503 Service Unavailable", kBusyBody, kRetryAfter);
    ::send(fd, busy.data(), busy.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    ::shutdown(fd, SHUT_WR);
    if (closing_.size() >= bound_) {
      ::close(closing_.front().fd);
      closing_.pop_front();
    }
    closing_.push_back({fd, now + std::chrono::seconds(2)});
  }
  void add_waits(std::vector<pollfd> &waits) const {
    for (const auto &n : closing_) waits.push_back({n.fd, POLLIN, 0});
  }
  std::optional<std::chrono::steady_clock::time_point> next() const {
    if (closing_.empty()) return std::nullopt;
    return closing_.front().until;
  }
  // `ready`: the poll results of this set's waits, in the order add_waits gave them.
  void step(const pollfd *ready, std::chrono::steady_clock::time_point now) {
    std::deque<Newcomer> still;
    for (std::size_t i = 0; i < closing_.size(); ++i) {
      const Newcomer &n = closing_[i];
      bool done = now >= n.until;
      if (!done && ready[i].revents) {
        char sink[4096];
        ssize_t got;
        while ((got = ::recv(n.fd, sink, sizeof sink, MSG_DONTWAIT)) > 0) {
        }
        done = got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
      }
      if (done) ::close(n.fd);
      else still.push_back(n);
    }
    closing_.swap(still);
  }
  std::size_t size() const { return closing_.size(); }

 private:
  std::size_t bound_;
  std::deque<Newcomer> closing_;
};

void serve(const std::vector<int> &listeners, const std::shared_ptr<Task> &task, const ServerConfig &config) {
  std::deque<Newcomer> silent;  // polled for their first byte
  std::deque<Newcomer> ready;   // sent; retried until a place frees or their wait ends
  Refusals refusals(4 * config.max_connections);
  for (;;) {
    std::vector<pollfd> waits = {{task->wake.fd(), POLLIN, 0}};
    for (int fd : listeners) waits.push_back({fd, POLLIN, 0});
    const std::size_t silent_at = waits.size();
    for (const auto &n : silent) waits.push_back({n.fd, POLLIN, 0});
    const std::size_t closing_at = waits.size();
    refusals.add_waits(waits);
    auto next = std::chrono::steady_clock::time_point::max();
    if (!silent.empty()) next = silent.front().until;
    if (auto closing = refusals.next()) next = std::min(next, *closing);
    if (!ready.empty()) next = std::min(next, std::chrono::steady_clock::now() + std::chrono::milliseconds(10));
    int timeout = -1;
    if (next != std::chrono::steady_clock::time_point::max()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(next - std::chrono::steady_clock::now());
      timeout = static_cast<int>(std::max<long long>(0, left.count()) + 1);
    }
    if (::poll(waits.data(), waits.size(), timeout) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (waits[0].revents || task->token.cancelled()) break;
    const auto now = std::chrono::steady_clock::now();
    refusals.step(waits.data() + closing_at, now);
    std::deque<Newcomer> still;
    for (std::size_t i = 0; i < silent.size(); ++i) {
      const Newcomer &n = silent[i];
      char first;
      const short got = waits[silent_at + i].revents;
      if (got && ::recv(n.fd, &first, 1, MSG_PEEK | MSG_DONTWAIT) == 1)
        ready.push_back({n.fd, now + 4 * config.newcomer_wait});
      else if (got)
        ::close(n.fd);  // closed without a request: nobody to answer
      else if (now >= n.until)
        refusals.refuse(n.fd, now);  // silent for too long
      else
        still.push_back(n);
    }
    silent.swap(still);
    still.clear();
    for (const auto &n : ready) {
      if (place_for(n.fd, config)) continue;
      if (now >= n.until) refusals.refuse(n.fd, now);
      else still.push_back(n);
    }
    ready.swap(still);
    for (std::size_t l = 0; l < listeners.size(); ++l) {
      if (!(waits[1 + l].revents & POLLIN)) continue;
      sockaddr_storage peer{};
      socklen_t peer_size = sizeof peer;
      int fd = ::accept4(listeners[l], reinterpret_cast<sockaddr *>(&peer), &peer_size, SOCK_CLOEXEC);
      if (fd < 0) continue;
      if (!loopback_peer(peer)) {
        ::close(fd);
        continue;
      }
      if (OPEN_CONNECTIONS.load() < config.max_connections) {
        admit(fd, config);
        continue;
      }
      // At the cap. Newcomers are bounded too: a flood of them turns away the oldest silent one, never a client
      // that sends; with none silent, the newcomer itself.
      if (silent.size() + ready.size() >= config.max_connections) {
        if (silent.empty()) {
          refusals.refuse(fd, now);
          continue;
        }
        refusals.refuse(silent.front().fd, now);
        silent.pop_front();
      }
      silent.push_back({fd, now + config.newcomer_wait});
    }
  }
  for (const auto &n : silent) ::close(n.fd);
  for (const auto &n : ready) ::close(n.fd);
}

}  // namespace

void set_server_config(const ServerConfig &config) {
  std::lock_guard guard(CONFIG_LOCK);
  CONFIG = config;
}

ServerConfig server_config() {
  std::lock_guard guard(CONFIG_LOCK);
  return CONFIG;
}

std::string response(std::string_view status, std::string_view body, std::string_view extra) {
  std::string out = "HTTP/1.1 ";
  out += status;
  out += "\r\nContent-Type: application/json\r\nCache-Control: no-store\r\nContent-Length: ";
  out += std::to_string(body.size());
  out += "\r\nConnection: close\r\n";
  out += extra;
  out += "\r\n";
  out += body;
  return out;
}

bool host_allowed(const std::optional<std::string> &host, const std::optional<std::string> &origin) {
  if (!host || !loopback_name(host_part(*host))) return false;
  if (!origin) return true;
  std::string_view o = *origin;
  if (o.size() < 7 || o.substr(0, 7) != "http://") return false;
  return loopback_name(host_part(o.substr(7)));
}

bool bearer_matches(const std::optional<std::string> &authorization, std::string_view expected) {
  if (!authorization || authorization->size() < 7 || authorization->compare(0, 7, "Bearer ") != 0) return false;
  std::string_view key = std::string_view(*authorization).substr(7);
  const char *space = " \t\r\n\v\f";
  std::size_t first = key.find_first_not_of(space);
  key = first == std::string_view::npos ? std::string_view() : key.substr(first, key.find_last_not_of(space) - first + 1);
  if (key.empty() || key.size() != expected.size()) return false;
  unsigned char difference = 0;
  for (std::size_t i = 0; i < key.size(); ++i)
    difference |= static_cast<unsigned char>(key[i]) ^ static_cast<unsigned char>(expected[i]);
  return difference == 0;
}

void run_server(const App &app) {
  const ServerConfig config = server_config();
  std::shared_ptr<Task> task;
  Listener listener;
  {
    std::lock_guard start(STARTS);
    stop_locked(app);
    const std::string token = token_blocking();
    task = std::make_shared<Task>();
    const auto bound = bind_listener(config.port);
    if (!bound) {
      std::fprintf(stderr, "[mcp] cannot serve on port %u: %s\n", config.port, bound.error().c_str());
      set_last_error("port " + std::to_string(config.port) + ": " + bound.error());
      return;
    }
    listener = *bound;
    const std::uint16_t port = listener.port;
    // A file that cannot be written is kept for the status; the server serves all the same.
    [[maybe_unused]] const cc::Status written = publish_connection(app, port, token);
    {
      std::lock_guard guard(RUNNING_LOCK);
      if (RUNNING) RUNNING->task->signal();
      RUNNING = Running{task, port};
    }
    set_last_error(std::nullopt);
  }
  serve(listener.fds, task, config);
  listener.close_all();
  withdraw_connection(app);
  task->finish();
}

void spawn_server(const App &app) {
  std::thread([app] { run_server(app); }).detach();
}

void stop_server(const App &app) {
  std::lock_guard start(STARTS);
  stop_locked(app);
}

std::optional<std::uint16_t> running_port() {
  std::lock_guard guard(RUNNING_LOCK);
  if (!RUNNING) return std::nullopt;
  return RUNNING->port;
}

std::optional<std::string> last_error() {
  std::lock_guard guard(LAST_ERROR_LOCK);
  return LAST_ERROR;
}

void clear_last_error() { set_last_error(std::nullopt); }

}  // namespace mcp
