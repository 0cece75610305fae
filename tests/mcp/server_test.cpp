// The endpoint over raw loopback sockets, one table of requests with the exact bytes of their answers; then the
// limits: more connections than the cap, a head that trickles, and a good client served all the while.
#include "mcp/rpc.h"
#include "mcp/server.h"
#include "mcp/settings.h"
#include "tests/mcp/socket.h"
#include "tests/rig/rig.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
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

class Endpoint : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    folders = new rig::TempDir();
    ::setenv("XDG_DATA_HOME", folders->file("data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", folders->file("config").c_str(), 1);
    app.version = "1.4.3";
    app.data_dir = [] { return std::optional<std::string>(folders->file("data")); };
    app.config_dir = [] { return std::optional<std::string>(folders->file("config")); };
    mcp::set_app(app);
    mcp::ServerConfig config;
    config.port = 0;
    config.max_connections = 4;
    // Long enough that the cap can be checked on a loaded machine before the trickling heads run out.
    config.head_deadline = std::chrono::milliseconds(8000);
    config.write_deadline = std::chrono::milliseconds(2000);
    mcp::set_server_config(config);
    token = mcp::replace_token_blocking();
    mcp::spawn_server(app);
    ASSERT_TRUE(rig::wait_until([] { return mcp::running_port().has_value(); }));
    port = *mcp::running_port();
  }
  static void TearDownTestSuite() {
    mcp::stop_server(app);
    delete folders;
  }

  static std::string post(const std::string &body, const std::string &headers) {
    return "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:47323\r\nAuthorization: Bearer " + token + "\r\n" + headers +
           "\r\n" + body;
  }
  static std::string post(const std::string &body) {
    return post(body, "Content-Length: " + std::to_string(body.size()) + "\r\n");
  }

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

// Whether the server closes `fd` without a byte within `limit`.
bool closed_unanswered(int fd, std::chrono::milliseconds limit) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
  char byte;
  ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno == ECONNRESET);
}

TEST_F(Endpoint, ConnectionCapAndSlowHeadsWhileAGoodClientIsServed) {
  // Three clients trickle a head; a good client is served beside them.
  std::vector<int> slow;
  for (int i = 0; i < 3; ++i) {
    slow.push_back(mcptest::connect_to(port));
    mcptest::send_all(slow.back(), "POST /mcp HTTP/1.1\r\nHost: local");
  }
  EXPECT_EQ(round_trip(port, post(kPing)), head("200 OK", kPong));
  // A fourth fills the cap; the fifth is closed without a byte. The good client's slot is given back just after
  // its answer, so a fourth that came before that was itself refused: it is replaced until one is held.
  slow.push_back(-1);
  ASSERT_TRUE(rig::wait_until([&] {
    if (slow.back() < 0 || closed_unanswered(slow.back(), std::chrono::milliseconds(0))) {
      if (slow.back() >= 0) ::close(slow.back());
      slow.back() = mcptest::connect_to(port);
      return false;
    }
    int extra = mcptest::connect_to(port);
    bool refused = closed_unanswered(extra, std::chrono::milliseconds(500));
    ::close(extra);
    return refused;
  }));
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
  std::vector<int> stuck;
  for (int i = 0; i < 4; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int small = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to), 0);
    mcptest::send_all(fd, post(body));
    stuck.push_back(fd);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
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
