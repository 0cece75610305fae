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
#include <vector>
#include <memory>
#include <mutex>
#include <thread>

namespace mcp {
namespace {

constexpr std::uint64_t kBodyLimit = 4194304;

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

// A connection is in `HEADS` from its accept until its head has been read; it is closed only after it left.
void head_started(int fd) {
  std::lock_guard guard(HEADS_LOCK);
  HEADS.push_back(fd);
}
void head_ended(int fd) {
  std::lock_guard guard(HEADS_LOCK);
  HEADS.remove(fd);
}
// Ends the wait of the oldest connection still reading its head; false when there is none.
bool evict_oldest_head() {
  std::lock_guard guard(HEADS_LOCK);
  if (HEADS.empty()) return false;
  ::shutdown(HEADS.front(), SHUT_RDWR);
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
  head_ended(fd);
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
  auto reply = dispatch(message);
  if (!reply) return answer("202 Accepted", "");
  answer("200 OK", reply->dump(-1, ' ', false, cc::json::error_handler_t::replace));
}

// A listening socket and the port it took.
struct Listener {
  int fd = -1;
  std::uint16_t port = 0;
};

// Binds the listener: 127.0.0.1 on the port, address reuse so a restart does not wait for old connections.
// Port 0 takes a free one (tests). The error is the system's reason.
cc::Result<Listener> bind_listener(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return cc::fail(std::strerror(errno));
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 || ::listen(fd, 128) != 0) {
    const std::string reason = std::strerror(errno);
    ::close(fd);
    return cc::fail(reason);
  }
  socklen_t size = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &size);
  return Listener{fd, ntohs(address.sin_port)};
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

void serve(int listener, const std::shared_ptr<Task> &task, const ServerConfig &config) {
  std::deque<Newcomer> silent;  // polled for their first byte
  std::deque<Newcomer> ready;   // sent; retried until a place frees or their wait ends
  for (;;) {
    std::vector<pollfd> waits = {{task->wake.fd(), POLLIN, 0}, {listener, POLLIN, 0}};
    for (const auto &n : silent) waits.push_back({n.fd, POLLIN, 0});
    auto next = std::chrono::steady_clock::time_point::max();
    if (!silent.empty()) next = silent.front().until;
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
    std::deque<Newcomer> still;
    for (std::size_t i = 0; i < silent.size(); ++i) {
      const Newcomer &n = silent[i];
      char first;
      if (waits[2 + i].revents && ::recv(n.fd, &first, 1, MSG_PEEK | MSG_DONTWAIT) == 1)
        ready.push_back({n.fd, now + 4 * config.newcomer_wait});
      else if (waits[2 + i].revents || now >= n.until)
        ::close(n.fd);  // closed, or silent for too long
      else
        still.push_back(n);
    }
    silent.swap(still);
    still.clear();
    for (const auto &n : ready) {
      if (place_for(n.fd, config)) continue;
      if (now >= n.until) ::close(n.fd);
      else still.push_back(n);
    }
    ready.swap(still);
    if (!(waits[1].revents & POLLIN)) continue;
    sockaddr_storage peer{};
    socklen_t peer_size = sizeof peer;
    int fd = ::accept4(listener, reinterpret_cast<sockaddr *>(&peer), &peer_size, SOCK_CLOEXEC);
    if (fd < 0) continue;
    if (!loopback_peer(peer)) {
      ::close(fd);
      continue;
    }
    if (OPEN_CONNECTIONS.load() < config.max_connections) {
      admit(fd, config);
      continue;
    }
    // At the cap. Newcomers are bounded too: a flood of them pushes out the oldest silent one, never a client
    // that sends.
    if (silent.size() + ready.size() >= config.max_connections) {
      if (silent.empty()) {
        ::close(fd);
        continue;
      }
      ::close(silent.front().fd);
      silent.pop_front();
    }
    silent.push_back({fd, now + config.newcomer_wait});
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
  int listener = -1;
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
    listener = bound->fd;
    const std::uint16_t port = bound->port;
    // A file that cannot be written is kept for the status; the server serves all the same.
    [[maybe_unused]] const cc::Status written = publish_connection(app, port, token);
    {
      std::lock_guard guard(RUNNING_LOCK);
      if (RUNNING) RUNNING->task->signal();
      RUNNING = Running{task, port};
    }
    set_last_error(std::nullopt);
  }
  serve(listener, task, config);
  ::close(listener);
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
