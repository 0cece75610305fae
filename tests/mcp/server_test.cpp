// The endpoint over raw loopback sockets, one table of requests with the exact bytes of their answers; then the
// limits: more connections than the cap, a head that trickles, and a good client served all the while; both
// loopback addresses held against another user; and calls whose client went away or cancelled them, which never
// reach the page.
#include "mcp/rpc.h"
#include "mcp/server.h"
#include "mcp/settings.h"
#include "tests/mcp/socket.h"
#include "tests/rig/rig.h"

#include <gtest/gtest.h>

#include <sys/time.h>
#include <sys/wait.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <vector>

namespace {

using mcptest::round_trip;

std::string head(const std::string &status, const std::string &body, const std::string &extra = "") {
  return "HTTP/1.1 " + status + "\r\nContent-Type: application/json\r\nCache-Control: no-store\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n" + extra + "\r\n" + body;
}

const std::string kPing = R"({"id":1,"method":"ping"})";
const std::string kPong = R"({"id":1,"jsonrpc":"2.0","result":{}})";
const std::string kParseError = R"({"error":{"code":-32700,"message":"parse error"},"id":null,"jsonrpc":"2.0"})";

// Stands in for the page: every "mcp-call" the server relays, for the test to answer or not.
struct Relayed {
  std::mutex lock;
  std::condition_variable arrived;
  std::deque<cc::json> calls;
  cc::json next(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::unique_lock guard(lock);
    if (!arrived.wait_for(guard, limit, [&] { return !calls.empty(); })) return nullptr;
    cc::json call = calls.front();
    calls.pop_front();
    return call;
  }
  std::size_t waiting() {
    std::lock_guard guard(lock);
    return calls.size();
  }
};

class Endpoint : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    folders = new rig::TempDir();
    ::setenv("XDG_DATA_HOME", folders->file("data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", folders->file("config").c_str(), 1);
    app.version = "1.4.3";
    app.data_dir = [] { return std::optional<std::string>(folders->file("data")); };
    app.config_dir = [] { return std::optional<std::string>(folders->file("config")); };
    app.emit = [](const std::string &, const cc::json &payload) {
      std::lock_guard guard(page.lock);
      page.calls.push_back(payload);
      page.arrived.notify_all();
    };
    mcp::set_app(app);
    mcp::ServerConfig config;
    config.port = 0;
    config.max_connections = 4;
    // Long enough that the cap can be checked on a loaded machine before the trickling heads run out.
    config.head_deadline = std::chrono::milliseconds(8000);
    config.write_deadline = std::chrono::milliseconds(2000);
    token = mcp::replace_token_blocking();
    serve_with(config);
  }
  static void TearDownTestSuite() {
    mcp::stop_server(app);
    delete folders;
  }

  // Serves again under `config` on a fresh port.
  static void serve_with(const mcp::ServerConfig &config) {
    mcp::stop_server(app);
    mcp::set_server_config(config);
    mcp::spawn_server(app);
    ASSERT_TRUE(rig::wait_until([] { return mcp::running_port().has_value(); }));
    port = *mcp::running_port();
  }

  static std::string post(const std::string &body, const std::string &headers) {
    return "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:47323\r\nAuthorization: Bearer " + token + "\r\n" + headers +
           "\r\n" + body;
  }
  static std::string post(const std::string &body) {
    return post(body, "Content-Length: " + std::to_string(body.size()) + "\r\n");
  }

  static std::string tool_call(const cc::json &id, const std::string &name, const cc::json &arguments = cc::json::object()) {
    return post(cc::json{{"id", id}, {"jsonrpc", "2.0"}, {"method", "tools/call"},
                         {"params", {{"arguments", arguments}, {"name", name}}}}
                    .dump());
  }

  static inline Relayed page;
  static inline rig::TempDir *folders;
  static inline mcp::App app;
  static inline std::string token;
  static inline std::uint16_t port;
};

TEST_F(Endpoint, AnswersTheTableByteForByte) {
  const std::string forbidden = head("403 Forbidden", R"({"error":"forbidden host or origin"})");
  const std::string unauthorized =
      head("401 Unauthorized", R"({"error":"missing or wrong key"})", "WWW-Authenticate: Bearer\r\n");
  const std::string auth = "Authorization: Bearer " + token + "\r\n";
  const std::string ping_length = "Content-Length: " + std::to_string(kPing.size()) + "\r\n";
  auto with_host = [&](const std::string &host_lines) {
    return "POST /mcp HTTP/1.1\r\n" + host_lines + auth + ping_length + "\r\n" + kPing;
  };
  std::string wrong_token = token;
  wrong_token[10] = wrong_token[10] == 'a' ? 'b' : 'a';
  std::string nested(5000, '[');
  nested += std::string(5000, ']');
  std::string fill = "POST /mcp HTTP/1.1\r\nHost: localhost\r\n";
  while (fill.size() < 33000) fill += "X-Fill: " + std::string(80, 'x') + "\r\n";

  struct Case {
    const char *name;
    std::string request;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"Host with port", with_host("Host: 127.0.0.1:47323\r\n"), head("200 OK", kPong)},
      {"Host localhost", with_host("Host: localhost\r\n"), head("200 OK", kPong)},
      {"Host [::1] with port", with_host("Host: [::1]:47323\r\n"), head("200 OK", kPong)},
      {"Host [::1] without port", with_host("Host: [::1]\r\n"), forbidden},
      {"Host LOCALHOST", with_host("Host: LOCALHOST\r\n"), forbidden},
      {"no Host", with_host(""), forbidden},
      {"rebinding Host", with_host("Host: evil.example:47323\r\n"), forbidden},
      {"Origin of a local page", with_host("Host: localhost\r\nOrigin: http://localhost:5173\r\n"),
       head("200 OK", kPong)},
      {"Origin https", with_host("Host: localhost\r\nOrigin: https://localhost\r\n"), forbidden},
      {"Origin null", with_host("Host: localhost\r\nOrigin: null\r\n"), forbidden},
      {"Origin of another site", with_host("Host: localhost\r\nOrigin: http://evil.example\r\n"), forbidden},
      {"query served", "POST /mcp?x=1 HTTP/1.1\r\nHost: localhost\r\n" + auth + ping_length + "\r\n" + kPing,
       head("200 OK", kPong)},
      {"trailing slash", "POST /mcp/ HTTP/1.1\r\nHost: localhost\r\n" + auth + "\r\n", head("404 Not Found", "{}")},
      {"GET", "GET /mcp HTTP/1.1\r\nHost: localhost\r\n\r\n", head("405 Method Not Allowed", "{}", "Allow: POST\r\n")},
      {"GET elsewhere", "GET /x HTTP/1.1\r\nHost: localhost\r\n\r\n", head("404 Not Found", "{}")},
      {"bad request line", "POST\r\nHost: localhost\r\n\r\n", head("400 Bad Request", "{}")},
      {"no key", "POST /mcp HTTP/1.1\r\nHost: localhost\r\n" + ping_length + "\r\n" + kPing, unauthorized},
      {"scheme in lower case",
       "POST /mcp HTTP/1.1\r\nHost: localhost\r\nAuthorization: bearer " + token + "\r\n" + ping_length + "\r\n" + kPing,
       unauthorized},
      {"wrong key of the same length",
       "POST /mcp HTTP/1.1\r\nHost: localhost\r\nAuthorization: Bearer " + wrong_token + "\r\n" + ping_length +
           "\r\n" + kPing,
       unauthorized},
      {"scheme only", "POST /mcp HTTP/1.1\r\nHost: localhost\r\nAuthorization: Bearer \r\n\r\n", unauthorized},
      {"spaces around the key",
       "POST /mcp HTTP/1.1\r\nHost: localhost\r\nAuthorization: Bearer    " + token + "  \r\n" + ping_length +
           "\r\n" + kPing,
       head("200 OK", kPong)},
      {"Content-Length with plus", post(R"({"id":12345})", "Content-Length: +12\r\n"),
       head("200 OK", R"({"error":{"code":-32601,"message":"method not found: "},"id":12345,"jsonrpc":"2.0"})")},
      {"negative Content-Length", post(kPing, "Content-Length: -1\r\n"), head("400 Bad Request", "{}")},
      {"letter in Content-Length", post(kPing, "Content-Length: 1a\r\n"), head("400 Bad Request", "{}")},
      {"no Content-Length: empty body", post(kPing, ""), head("400 Bad Request", kParseError)},
      {"bytes beyond the length dropped", post(kPing + "garbage", ping_length), head("200 OK", kPong)},
      {"head too large", fill, head("431 Request Header Fields Too Large", "{}")},
      {"batch", post(R"([{"id":1,"method":"ping"}])"), head("202 Accepted", "")},
      {"notification", post(R"({"method":"notifications/initialized","jsonrpc":"2.0"})"), head("202 Accepted", "")},
      {"not JSON", post("{nope"), head("400 Bad Request", kParseError)},
      {"deeply nested", post(nested), head("400 Bad Request", kParseError)},
      {"served after the nesting", post(kPing), head("200 OK", kPong)},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(round_trip(port, c.request), c.answer);
  }
}

TEST_F(Endpoint, RefusesAnOversizedBodyWithoutReadingIt) {
  // Only the head is sent; the answer comes at once, so the body was never waited for.
  int fd = mcptest::connect_to(port);
  mcptest::send_all(fd, post("", "Content-Length: 4194305\r\n"));
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(mcptest::read_to_end(fd), head("413 Payload Too Large", "{}"));
  EXPECT_LT(rig::seconds_since(started), 10.0);
  ::close(fd);
  // 4 MiB exactly is taken: the answer depends on the body.
  std::string big = R"({"id":1,"method":"ping","pad":")" + std::string(4194304 - 33, 'a') + "\"}";
  ASSERT_EQ(big.size(), 4194304u);
  EXPECT_EQ(round_trip(port, post(big)), head("200 OK", kPong));
}

TEST_F(Endpoint, ServesARequestSentOneByteAtATime) {
  EXPECT_EQ(round_trip(port, post(kPing), std::chrono::microseconds(2000)), head("200 OK", kPong));
}

// Whether the server has turned `fd` away (answered or closed it) by now.
bool turned_away(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

const std::string kBusy = head("503 Service Unavailable", R"({"error":"too many requests at once"})", "Retry-After: 1\r\n");

TEST_F(Endpoint, ConnectionCapAndSlowHeadsWhileAGoodClientIsServed) {
  // Three clients trickle a head; a good client is served beside them.
  std::vector<int> slow;
  for (int i = 0; i < 3; ++i) {
    slow.push_back(mcptest::connect_to(port));
    mcptest::send_all(slow.back(), "POST /mcp HTTP/1.1\r\nHost: local");
  }
  EXPECT_EQ(round_trip(port, post(kPing)), head("200 OK", kPong));
  // A fourth fills the cap; the fifth is told the server is busy. The good client's slot is given back just after
  // its answer, so a fourth that came before that was itself refused: it is replaced until one is held.
  slow.push_back(-1);
  ASSERT_TRUE(rig::wait_until([&] {
    if (slow.back() < 0 || turned_away(slow.back())) {
      if (slow.back() >= 0) ::close(slow.back());
      slow.back() = mcptest::connect_to(port);
      return false;
    }
    // Refused after the newcomer's short wait; one that found a place is let go and tried again. The fourth came
    // first, so by the extra's refusal its own wait has ended too: it holds a place only if it was not refused
    // meanwhile (on a busy machine both can wait out a place given back late).
    int extra = mcptest::connect_to(port);
    bool refused = mcptest::read_to_end(extra, std::chrono::seconds(3)) == kBusy;
    ::close(extra);
    return refused && !turned_away(slow.back());
  }, std::chrono::seconds(60)));
  // The slow heads end at the head's deadline, unanswered, and the good client is served again.
  auto started = std::chrono::steady_clock::now();
  for (int fd : slow) {
    mcptest::send_all(fd, "h");
    EXPECT_EQ(mcptest::read_to_end(fd, std::chrono::seconds(20)), "");
    ::close(fd);
  }
  EXPECT_LT(rig::seconds_since(started), 15.0);
  ASSERT_TRUE(rig::wait_until([&] { return round_trip(port, post(kPing)) == head("200 OK", kPong); }));
}

// Idle sockets without a token fill the cap: a client with the token that sends its request at once still gets
// its answer (the oldest idle head gives way), again and again.
TEST_F(Endpoint, IdleHeadsDoNotLockOutAClientWithTheToken) {
  // The connections of earlier tests have ended.
  ASSERT_TRUE(rig::wait_until([&] { return round_trip(port, post(kPing)) == head("200 OK", kPong); }));
  std::vector<int> idle;
  for (int i = 0; i < 8; ++i) {
    int fd = mcptest::connect_to(port);
    if (i % 2) mcptest::send_all(fd, "POST /mcp HTTP/1.1\r\n");
    idle.push_back(fd);
  }
  for (int i = 0; i < 3; ++i) EXPECT_EQ(round_trip(port, post(kPing)), head("200 OK", kPong)) << i;
  for (int fd : idle) ::close(fd);
}

// Clients that never read a large answer hold their connection only until the write deadline: then a client with
// the token is served again.
TEST_F(Endpoint, AClientThatNeverReadsIsGivenUpAtTheWriteDeadline) {
  // The id is echoed in the answer: almost the whole body limit comes back.
  const std::string body = R"({"id":")" + std::string(4000000, 'i') + R"(","method":"ping"})";
  // Sends the request and answers how its answer begins, once it has begun to arrive.
  auto never_reads = [&](int &fd) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int small = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    const timeval guard{120, 0};  // hang guard of the sending and of the wait for the answer
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &guard, sizeof guard);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0) return std::string("no connection");
    mcptest::send_all(fd, post(body));
    char start[15];
    const ssize_t got = ::recv(fd, start, sizeof start, MSG_PEEK | MSG_WAITALL);
    return std::string(start, got > 0 ? static_cast<std::size_t>(got) : 0);
  };
  // Each holds its place once its answer has begun to arrive; only then is the next one sent, so none of them
  // takes the place of another still sending. One answered busy met the connections of earlier tests still
  // ending, and is sent again.
  std::vector<int> stuck(4, -1);
  for (std::size_t i = 0; i < stuck.size(); ++i) {
    std::string start;
    ASSERT_TRUE(rig::wait_until([&] {
      if (stuck[i] >= 0) ::close(stuck[i]);
      start = never_reads(stuck[i]);
      return start != "HTTP/1.1 503 Se";
    }, std::chrono::seconds(120))) << "client " << i << " was only ever answered busy";
    ASSERT_EQ(start, "HTTP/1.1 200 OK") << "client " << i;
  }
  auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(rig::wait_until([&] { return round_trip(port, post(kPing)) == head("200 OK", kPong); },
                              std::chrono::seconds(20)));
  EXPECT_LT(rig::seconds_since(started), 20.0);
  for (int fd : stuck) ::close(fd);
}

TEST_F(Endpoint, ANewTokenCountsFromTheNextRequest) {
  std::string old = token;
  token = mcp::replace_token_blocking();
  ASSERT_NE(old, token);
  EXPECT_EQ(round_trip(port, post(kPing)), head("200 OK", kPong));
  std::string stale = "POST /mcp HTTP/1.1\r\nHost: localhost\r\nAuthorization: Bearer " + old + "\r\n\r\n";
  EXPECT_EQ(round_trip(port, stale).substr(0, 25), "HTTP/1.1 401 Unauthorized");
}

TEST_F(Endpoint, ServesTheWholeLoopbackNetwork) {
  // A client on 127.0.0.2 is local too.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  ::inet_pton(AF_INET, "127.0.0.2", &from.sin_addr);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr *>(&from), sizeof from), 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to), 0);
  mcptest::send_all(fd, post(kPing));
  EXPECT_EQ(mcptest::read_to_end(fd), head("200 OK", kPong));
  ::close(fd);
}

// While it serves, the port is ours on both loopback addresses: another user can bind neither (nor the wildcard
// addresses that would take in the same connections), with or without address reuse.
TEST_F(Endpoint, AnotherUserCannotTakeEitherLoopbackAddress) {
  int fd6 = mcptest::connect_to6(port);
  ASSERT_GE(fd6, 0) << "not served on [::1]";
  mcptest::send_all(fd6, post(kPing));
  EXPECT_EQ(mcptest::read_to_end(fd6), head("200 OK", kPong));
  ::close(fd6);

  struct Try {
    const char *name;
    int family;
    const char *address;
    bool reuse;
  };
  const Try tries[] = {
      {"127.0.0.1", AF_INET, "127.0.0.1", false}, {"127.0.0.1 with reuse", AF_INET, "127.0.0.1", true},
      {"[::1]", AF_INET6, "::1", false},          {"[::1] with reuse", AF_INET6, "::1", true},
      {"0.0.0.0", AF_INET, "0.0.0.0", false},     {"0.0.0.0 with reuse", AF_INET, "0.0.0.0", true},
      {"[::]", AF_INET6, "::", false},            {"[::] with reuse", AF_INET6, "::", true},
  };
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Another user: nobody.
    char results[sizeof tries / sizeof tries[0]];
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    for (std::size_t i = 0; i < sizeof tries / sizeof tries[0]; ++i) {
      const Try &t = tries[i];
      int fd = ::socket(t.family, SOCK_STREAM, 0);
      int on = 1;
      if (t.reuse) {
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
      }
      sockaddr_storage address{};
      socklen_t size;
      if (t.family == AF_INET) {
        auto *v4 = reinterpret_cast<sockaddr_in *>(&address);
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        ::inet_pton(AF_INET, t.address, &v4->sin_addr);
        size = sizeof *v4;
      } else {
        auto *v6 = reinterpret_cast<sockaddr_in6 *>(&address);
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        ::inet_pton(AF_INET6, t.address, &v6->sin6_addr);
        size = sizeof *v6;
      }
      const bool bound = ::bind(fd, reinterpret_cast<sockaddr *>(&address), size) == 0;
      results[i] = bound ? 'B' : errno == EADDRINUSE ? 'u' : 'e';
      ::close(fd);
    }
    [[maybe_unused]] ssize_t n = ::write(report[1], results, sizeof results);
    ::_exit(0);
  }
  ::close(report[1]);
  std::string results;
  char chunk[64];
  ssize_t n;
  while ((n = ::read(report[0], chunk, sizeof chunk)) > 0) results.append(chunk, static_cast<std::size_t>(n));
  ::close(report[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child could not become another user";
  ASSERT_EQ(results.size(), sizeof tries / sizeof tries[0]);
  for (std::size_t i = 0; i < results.size(); ++i) EXPECT_EQ(results[i], 'u') << tries[i].name << " (B: bound)";
}

// 100 calls at once against a cap of 4: every one gets an HTTP status. The calls that found a place wait for the
// page, which answers only once every other call has its answer: 503 with Retry-After, never a bare close.
TEST_F(Endpoint, EveryCallAboveTheCapGetsAStatus) {
  ASSERT_TRUE(rig::wait_until([&] { return round_trip(port, post(kPing)) == head("200 OK", kPong); }));
  mcp::Waits waits;
  waits.answer = std::chrono::seconds(60);
  mcp::set_waits(waits);
  constexpr std::size_t kCalls = 100;
  std::vector<int> fds;
  for (std::size_t i = 0; i < kCalls; ++i) {
    fds.push_back(mcptest::connect_to(port));
    ASSERT_GE(fds.back(), 0);
    mcptest::send_all(fds.back(), tool_call(static_cast<int>(i), "get_status"));
  }
  std::vector<std::string> got(kCalls);
  std::vector<bool> ended(kCalls, false);
  std::size_t done = 0, answered_by_page = 0;
  std::vector<cc::json> held;
  const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (done < kCalls) {
    ASSERT_LT(std::chrono::steady_clock::now(), guard) << done << " of " << kCalls << " answered";
    while (page.waiting()) held.push_back(page.next());
    // Every call has its answer or waits for the page: the page answers now.
    if (done + held.size() == kCalls && !held.empty()) {
      for (const auto &call : held) mcp::mcp_reply(call["id"], true, "idle");
      answered_by_page += held.size();
      held.clear();
    }
    std::vector<pollfd> waits_for;
    std::vector<std::size_t> which;
    for (std::size_t i = 0; i < kCalls; ++i)
      if (!ended[i]) {
        waits_for.push_back({fds[i], POLLIN, 0});
        which.push_back(i);
      }
    ::poll(waits_for.data(), waits_for.size(), 20);
    for (std::size_t k = 0; k < waits_for.size(); ++k) {
      if (!waits_for[k].revents) continue;
      char chunk[4096];
      ssize_t n = ::recv(fds[which[k]], chunk, sizeof chunk, 0);
      if (n > 0) {
        got[which[k]].append(chunk, static_cast<std::size_t>(n));
      } else {
        ended[which[k]] = true;
        ++done;
      }
    }
  }
  std::size_t ok = 0, busy = 0;
  for (std::size_t i = 0; i < kCalls; ++i) {
    ::close(fds[i]);
    if (got[i].rfind("HTTP/1.1 200 OK\r\n", 0) == 0) ++ok;
    else if (got[i] == kBusy) ++busy;
    else ADD_FAILURE() << "call " << i << " got: " << got[i].substr(0, 120);
  }
  EXPECT_EQ(ok + busy, kCalls);
  EXPECT_EQ(ok, answered_by_page);
  EXPECT_GE(busy, kCalls - 8);
  mcp::set_waits(mcp::Waits{});
}

// A call the assistant has given up on never reaches the page, or is dropped by it: its client closed its sending
// side (or cancelled it) while it waited for the edit lock or for the page, or the server stopped waiting first.
// The page's claim of such a call is refused. A call the page has claimed runs to its answer.
TEST_F(Endpoint, AbandonedCallsNeverReachThePage) {
  // Not a case of the cap: at the suite's cap of four, a connection whose handler has not read its head yet gives
  // way to a newcomer (answered 503) while the handlers of calls just answered still count on a busy machine.
  const mcp::ServerConfig capped = mcp::server_config();
  mcp::ServerConfig roomy = capped;
  roomy.max_connections = 64;
  serve_with(roomy);
  mcp::Waits waits;
  waits.answer = waits.long_answer = waits.edit_lock = std::chrono::seconds(30);
  mcp::set_waits(waits);
  auto answer_text = [](const std::string &response) {
    auto body = cc::parse_json(response.substr(response.find("\r\n\r\n") + 4));
    return body.is_object() ? body["result"]["content"][0]["text"].get<std::string>() : std::string("<no answer>");
  };
  auto cancel = [&](const cc::json &request_id) {
    std::string note = cc::json{{"jsonrpc", "2.0"}, {"method", "notifications/cancelled"},
                                {"params", {{"reason", "gave up"}, {"requestId", request_id}}}}
                           .dump();
    EXPECT_EQ(round_trip(port, post(note)), head("202 Accepted", ""));
  };
  // An editing call that holds the edit lock until the test answers it.
  auto hold_lock = [&] {
    int fd = mcptest::connect_to(port);
    mcptest::send_all(fd, tool_call("holder", "set_sound", {{"level", "light"}}));
    cc::json call = page.next();
    EXPECT_EQ(call["name"], "set_sound");
    return std::make_pair(fd, call);
  };
  auto release_lock = [&](std::pair<int, cc::json> holder) {
    EXPECT_TRUE(mcp::mcp_claim(holder.second["id"]));
    mcp::mcp_reply(holder.second["id"], true, "set");
    EXPECT_EQ(answer_text(mcptest::read_to_end(holder.first)), "set");
    ::close(holder.first);
  };

  {
    SCOPED_TRACE("closed while waiting for the edit lock");
    auto holder = hold_lock();
    int fd = mcptest::connect_to(port);
    mcptest::send_all(fd, tool_call(1, "undo"));
    ::shutdown(fd, SHUT_WR);
    EXPECT_EQ(answer_text(mcptest::read_to_end(fd)), mcp::kWithdrawn);
    ::close(fd);
    release_lock(holder);
  }
  {
    SCOPED_TRACE("cancelled while waiting for the edit lock");
    auto holder = hold_lock();
    int fd = mcptest::connect_to(port);
    mcptest::send_all(fd, tool_call("req-2", "new_episode"));
    // Sent again until the call, which may not be listed yet, has answered.
    std::string got;
    for (int round = 0; round < 200 && got.empty(); ++round) {
      cancel("req-2");
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 100) > 0) got = mcptest::read_to_end(fd);
    }
    EXPECT_EQ(answer_text(got), mcp::kWithdrawn);
    ::close(fd);
    release_lock(holder);
  }
  {
    SCOPED_TRACE("closed while the page had not claimed it");
    int fd = mcptest::connect_to(port);
    mcptest::send_all(fd, tool_call(3, "redo"));
    cc::json call = page.next();
    ASSERT_EQ(call["name"], "redo");
    ::shutdown(fd, SHUT_WR);
    EXPECT_EQ(answer_text(mcptest::read_to_end(fd)), mcp::kWithdrawn);
    ::close(fd);
    EXPECT_FALSE(mcp::mcp_claim(call["id"]));
  }
  {
    SCOPED_TRACE("cancelled while the page had not claimed it");
    int fd = mcptest::connect_to(port);
    mcptest::send_all(fd, tool_call(4, "undo"));
    cc::json call = page.next();
    cancel(4);
    EXPECT_EQ(answer_text(mcptest::read_to_end(fd)), mcp::kWithdrawn);
    ::close(fd);
    EXPECT_FALSE(mcp::mcp_claim(call["id"]));
  }
  {
    SCOPED_TRACE("cancelled once the page had claimed it: it runs to its answer");
    int fd = mcptest::connect_to(port);
    mcptest::send_all(fd, tool_call(5, "undo"));
    cc::json call = page.next();
    EXPECT_TRUE(mcp::mcp_claim(call["id"]));
    cancel(5);
    mcp::mcp_reply(call["id"], true, cc::json{{"undone", true}});
    EXPECT_EQ(answer_text(mcptest::read_to_end(fd)), "{\n  \"undone\": true\n}");
    ::close(fd);
  }
  {
    SCOPED_TRACE("another client cancels a request of the same id: only the sender's own call is withdrawn");
    // Every client numbers its requests from 0; the session the answer to "initialize" hands out tells them apart.
    auto in_session = [&](const std::string &session, const cc::json &message) {
      const std::string body = message.dump();
      return post(body, "Mcp-Session-Id: " + session + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n");
    };
    auto open_session = [&] {
      const std::string got = round_trip(port, post(cc::json{{"id", 0}, {"jsonrpc", "2.0"}, {"method", "initialize"}}.dump()));
      const std::string field = "\r\nMcp-Session-Id: ";
      const std::size_t at = got.find(field);
      if (at == std::string::npos || got.find("\r\n\r\n") < at) return std::string();
      const std::size_t from = at + field.size();
      return got.substr(from, got.find("\r\n", from) - from);
    };
    const std::string mine = open_session(), theirs = open_session();
    ASSERT_EQ(mine.size(), 48u);
    ASSERT_EQ(theirs.size(), 48u);
    EXPECT_NE(mine, theirs);
    auto undo = [](int id) {
      return cc::json{{"id", id}, {"jsonrpc", "2.0"}, {"method", "tools/call"}, {"params", {{"arguments", cc::json::object()}, {"name", "undo"}}}};
    };
    auto cancel_in = [&](const std::string &session, int id) {
      const cc::json note{{"jsonrpc", "2.0"}, {"method", "notifications/cancelled"},
                          {"params", {{"reason", "gave up"}, {"requestId", id}}}};
      // Answered once the cancellation has been handled.
      EXPECT_EQ(round_trip(port, in_session(session, note)), head("202 Accepted", ""));
    };
    int fd = mcptest::connect_to(port);
    mcptest::send_all(fd, in_session(mine, undo(7)));
    cc::json call = page.next();
    ASSERT_EQ(call["name"], "undo");
    cancel_in(theirs, 7);
    cancel(7);  // a client without a session
    EXPECT_TRUE(mcp::mcp_claim(call["id"]));
    mcp::mcp_reply(call["id"], true, "undone");
    EXPECT_EQ(answer_text(mcptest::read_to_end(fd)), "undone");
    ::close(fd);

    fd = mcptest::connect_to(port);
    mcptest::send_all(fd, in_session(mine, undo(8)));
    call = page.next();
    ASSERT_EQ(call["name"], "undo");
    cancel_in(mine, 8);
    EXPECT_EQ(answer_text(mcptest::read_to_end(fd)), mcp::kWithdrawn);
    ::close(fd);
    EXPECT_FALSE(mcp::mcp_claim(call["id"]));
  }
  {
    SCOPED_TRACE("the server stopped waiting first");
    waits.answer = std::chrono::milliseconds(300);
    mcp::set_waits(waits);
    int fd = mcptest::connect_to(port);
    mcptest::send_all(fd, tool_call(6, "undo"));
    cc::json call = page.next();
    EXPECT_EQ(answer_text(mcptest::read_to_end(fd)), mcp::kNoAnswer);
    ::close(fd);
    EXPECT_FALSE(mcp::mcp_claim(call["id"]));
  }
  EXPECT_EQ(page.waiting(), 0u);
  mcp::set_waits(mcp::Waits{});
  serve_with(capped);
}

// Another program holds one of the two loopback addresses on the port: the server does not serve at all (an
// assistant that reached the other program would hand it the token), and says why. The endpoint's own server is
// stopped for this and started again after.
TEST_F(Endpoint, RefusesToServeWhileAnotherProgramHoldsEitherAddress) {
  const mcp::ServerConfig serving = mcp::server_config();
  mcp::stop_server(app);
  for (int family : {AF_INET6, AF_INET}) {
    SCOPED_TRACE(family == AF_INET6 ? "[::1] held" : "127.0.0.1 held");
    int held = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage address{};
    socklen_t size;
    if (family == AF_INET6) {
      int on = 1;
      ::setsockopt(held, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
      auto *v6 = reinterpret_cast<sockaddr_in6 *>(&address);
      v6->sin6_family = AF_INET6;
      v6->sin6_addr = in6addr_loopback;
      size = sizeof *v6;
    } else {
      auto *v4 = reinterpret_cast<sockaddr_in *>(&address);
      v4->sin_family = AF_INET;
      v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      size = sizeof *v4;
    }
    ASSERT_EQ(::bind(held, reinterpret_cast<sockaddr *>(&address), size), 0);
    ASSERT_EQ(::listen(held, 4), 0);
    ::getsockname(held, reinterpret_cast<sockaddr *>(&address), &size);
    const std::uint16_t held_port = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6 *>(&address)->sin6_port
                                                        : reinterpret_cast<sockaddr_in *>(&address)->sin_port);
    mcp::ServerConfig config;
    config.port = held_port;
    mcp::set_server_config(config);
    mcp::run_server(app);  // returns at once when it cannot serve
    EXPECT_FALSE(mcp::running_port().has_value());
    const std::string want = "port " + std::to_string(held_port) + ": " + (family == AF_INET6 ? "[::1]: " : "") +
                             std::strerror(EADDRINUSE);
    EXPECT_EQ(mcp::last_error().value_or(""), want);
    if (family == AF_INET6) {
      EXPECT_EQ(mcptest::connect_to(held_port), -1) << "127.0.0.1 was left listening";
    }
    ::close(held);
  }
  mcp::clear_last_error();
  serve_with(serving);
}

TEST(EndpointChecks, HostAndBearerRules) {
  using S = std::optional<std::string>;
  EXPECT_TRUE(mcp::host_allowed(S("127.0.0.1:47323"), std::nullopt));
  EXPECT_TRUE(mcp::host_allowed(S("localhost"), S("http://127.0.0.1:5173")));
  EXPECT_FALSE(mcp::host_allowed(S("localhost"), S("http://")));
  EXPECT_FALSE(mcp::host_allowed(S("localhost."), std::nullopt));
  EXPECT_TRUE(mcp::bearer_matches(S("Bearer abc"), "abc"));
  EXPECT_FALSE(mcp::bearer_matches(S("Bearer abc"), ""));
  EXPECT_FALSE(mcp::bearer_matches(S("Bearer "), ""));
  EXPECT_FALSE(mcp::bearer_matches(S("Bearer abcd"), "abc"));
  EXPECT_FALSE(mcp::bearer_matches(std::nullopt, "abc"));
}

}  // namespace
