// The shared request-head reader: a table of heads and what they parse to, and the socket reader's limits over a
// real socket pair (byte by byte, too large, a silent peer, a head that trickles past its deadline).
#include "http/http.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <thread>

namespace {

// One row of the parse table holds the raw head, whether parse_head should accept it, and the
// method, target, Host value and content length expected when it does. Rows expected to fail leave
// the rest empty, and it is never compared.
struct HeadCase {
  const char *name;
  std::string head;
  bool ok;
  std::string method, target;
  std::optional<std::string> host;
  std::uint64_t content_length;
};

TEST(HttpHead, ParsesTheTable) {
  // Accepted rows without a Content-Length line expect 0. In "names in any case, last one wins",
  // "hOsT:  b  " follows "HOST: a", so the expected Host is the trimmed "b".
  const std::vector<HeadCase> cases = {
      {"plain", "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:47323\r\nContent-Length: 12", true, "POST", "/mcp",
       "127.0.0.1:47323", 12},
      {"query kept in target", "GET /cb?code=a%20b&state=x HTTP/1.1\r\nHost: localhost", true, "GET",
       "/cb?code=a%20b&state=x", "localhost", 0},
      {"names in any case, last one wins", "POST / HTTP/1.1\r\nHOST: a\r\nhOsT:  b  \r\nCONTENT-LENGTH: 3", true,
       "POST", "/", "b", 3},
      {"runs of white space split the request line", "POST \t  /mcp   HTTP/1.1 extra", true, "POST", "/mcp",
       std::nullopt, 0},
      {"Unicode space splits the request line", "POST\u3000/x HTTP/1.1", true, "POST", "/x", std::nullopt, 0},
      {"version may be missing", "POST /mcp", true, "POST", "/mcp", std::nullopt, 0},
      {"method case kept", "post /mcp HTTP/1.1", true, "post", "/mcp", std::nullopt, 0},
      {"line without colon skipped", "POST /mcp HTTP/1.1\r\ngarbage line\r\nHost: h", true, "POST", "/mcp", "h", 0},
      {"value keeps inner colons", "POST /mcp HTTP/1.1\r\nHost: [::1]:47323", true, "POST", "/mcp", "[::1]:47323", 0},
      {"name trimmed", "POST /mcp HTTP/1.1\r\n  Host  : h", true, "POST", "/mcp", "h", 0},
      {"plus sign", "POST /mcp HTTP/1.1\r\nContent-Length: +12", true, "POST", "/mcp", std::nullopt, 12},
      {"leading zeros", "POST /mcp HTTP/1.1\r\nContent-Length: 0007", true, "POST", "/mcp", std::nullopt, 7},
      {"largest 64-bit", "POST /mcp HTTP/1.1\r\nContent-Length: 18446744073709551615", true, "POST", "/mcp",
       std::nullopt, UINT64_MAX},
      {"empty head", "", false, "", "", std::nullopt, 0},
      {"method only", "POST", false, "", "", std::nullopt, 0},
      {"blank request line", "   \r\nHost: h", false, "", "", std::nullopt, 0},
      {"negative length", "POST /mcp HTTP/1.1\r\nContent-Length: -1", false, "", "", std::nullopt, 0},
      {"letter in length", "POST /mcp HTTP/1.1\r\nContent-Length: 1a", false, "", "", std::nullopt, 0},
      {"empty length", "POST /mcp HTTP/1.1\r\nContent-Length:", false, "", "", std::nullopt, 0},
      {"lone plus", "POST /mcp HTTP/1.1\r\nContent-Length: +", false, "", "", std::nullopt, 0},
      {"two signs", "POST /mcp HTTP/1.1\r\nContent-Length: ++1", false, "", "", std::nullopt, 0},
      {"inner space", "POST /mcp HTTP/1.1\r\nContent-Length: 1 2", false, "", "", std::nullopt, 0},
      {"overflow", "POST /mcp HTTP/1.1\r\nContent-Length: 18446744073709551616", false, "", "", std::nullopt, 0},
      {"a bad length anywhere fails", "POST /mcp HTTP/1.1\r\nContent-Length: x\r\nContent-Length: 3", false, "", "",
       std::nullopt, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    auto head = http::parse_head(c.head);
    // The ASSERT ends the whole test at the first row whose success differs, so later rows go
    // unchecked; the trace names that row.
    ASSERT_EQ(head.has_value(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(head->method, c.method);
    EXPECT_EQ(head->target, c.target);
    // The lookup uses "host" while the heads spell it Host or HOST, so these rows require a
    // case-blind lookup that yields nullopt when no Host line exists.
    EXPECT_EQ(head->header("host"), c.host);
    EXPECT_EQ(head->content_length, c.content_length);
  }
}

// The bytes 0xff and 0xfe and the lone lead byte 0xc3 are each expected as EF BF BD, the UTF-8
// form of U+FFFD, in the target and in a header value alike.
TEST(HttpHead, InvalidUtf8BecomesReplacementAndPathCutsAtQuery) {
  auto head = http::parse_head("POST /a\xff?b=\xfe HTTP/1.1\r\nOrigin: x\xc3");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->target, "/a\xEF\xBF\xBD?b=\xEF\xBF\xBD");
  // path() is expected to be the target up to, but not including, the '?'.
  EXPECT_EQ(head->path(), "/a\xEF\xBF\xBD");
  EXPECT_EQ(head->header("origin"), "x\xEF\xBF\xBD");
  EXPECT_EQ(head->header("authorization"), std::nullopt);
  // With no Content-Length line the flag is false, which content_length alone could not tell apart
  // from a zero length.
  EXPECT_FALSE(head->has_content_length);
}

TEST(HttpHead, FindsTheEndOfTheHead) {
  // Returns the offset of the first "\r\n\r\n". "GET / HTTP/1.1" is 14 bytes, so the result is 14,
  // which is why the readers below start the body at end + 4.
  EXPECT_EQ(http::find_head_end("GET / HTTP/1.1\r\n\r\nbody"), 14u);
  // A bare "\n" between the CRLFs is not a head end, so only the exact four-byte sequence counts.
  EXPECT_EQ(http::find_head_end("GET / HTTP/1.1\r\n\n\r\n"), std::nullopt);
  // A head end at the very start gives offset 0.
  EXPECT_EQ(http::find_head_end("\r\n\r\n"), 0u);
}

// A connected pair of Unix stream sockets. The server end is handed to the readers and writers
// under test, and the client end plays the peer. Both ends are closed when the pair leaves scope.
struct Pair {
  int server = -1, client = -1;
  Pair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    server = fds[0];
    client = fds[1];
  }
  ~Pair() {
    ::close(server);
    ::close(client);
  }
};

TEST(HttpRead, HeadSentOneByteAtATimeAndTheBody) {
  Pair p;
  const std::string request = "POST /mcp HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello+extra";
  // One byte per write, 200 µs apart, so read_head must gather the head over many reads.
  std::thread writer([&] {
    for (char c : request) {
      ASSERT_EQ(::write(p.client, &c, 1), 1);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  std::string buffer;
  std::size_t end = 0;
  http::ReadLimits limits;
  // On complete, end holds the head end's offset within buffer, and buffer may already hold bytes
  // past it.
  ASSERT_EQ(http::read_head(p.server, buffer, end, limits), http::ReadOutcome::complete);
  writer.join();
  auto head = http::parse_head(std::string_view(buffer).substr(0, end));
  ASSERT_TRUE(head);
  // The body starts after the four-byte blank line, and read_body is asked for exactly
  // content_length, here 5 bytes.
  ASSERT_EQ(http::read_body(p.server, buffer, end + 4, head->content_length, limits), http::ReadOutcome::complete);
  // The buffer must end right after "hello", so the "+extra" sent beyond the declared length is
  // not kept.
  EXPECT_EQ(buffer.substr(end + 4), "hello");
}

TEST(HttpRead, LimitsOfTheHead) {
  http::ReadLimits limits;
  // A 300 ms read deadline, shared by the blocks below, keeps the silent and trickling cases
  // short.
  limits.read_deadline = std::chrono::milliseconds(300);
  {
    SCOPED_TRACE("a head beyond the limit without its end");
    Pair p;
    std::thread writer([&] {
      // Each line is 8 + 90 + 2 = 100 bytes. After the 20-byte request line the loop stops at
      // 33020 bytes, with no blank line anywhere.
      std::string line = "X-Fill: " + std::string(90, 'a') + "\r\n";
      std::string all = "POST /mcp HTTP/1.1\r\n";
      while (all.size() < 33000) all += line;
      ::send(p.client, all.data(), all.size(), MSG_NOSIGNAL);
    });
    std::string buffer;
    std::size_t end = 0;
    EXPECT_EQ(http::read_head(p.server, buffer, end, limits), http::ReadOutcome::too_large);
    // The reader may overshoot max_head by at most one chunk before it reports too_large.
    EXPECT_LE(buffer.size(), limits.max_head + limits.chunk);
    writer.join();
  }
  {
    SCOPED_TRACE("a silent peer runs into the read deadline");
    Pair p;
    std::string buffer;
    std::size_t end = 0;
    // Nothing is ever sent, and the expiring read deadline is reported as closed, the same outcome
    // as an ended stream.
    EXPECT_EQ(http::read_head(p.server, buffer, end, limits), http::ReadOutcome::closed);
  }
  {
    SCOPED_TRACE("a peer that closes early");
    Pair p;
    ::send(p.client, "POST / HTTP/1.1\r\n", 17, MSG_NOSIGNAL);
    ::shutdown(p.client, SHUT_WR);
    std::string buffer;
    std::size_t end = 0;
    // The 17 bytes of request line are followed by end of stream with no blank line, so the
    // partial head yields closed.
    EXPECT_EQ(http::read_head(p.server, buffer, end, limits), http::ReadOutcome::closed);
  }
  {
    SCOPED_TRACE("a head that trickles within every read deadline but past the whole-head deadline");
    Pair p;
    http::ReadLimits slow = limits;
    // A byte arrives every 100 ms, well inside the 300 ms read deadline, so only this 400 ms
    // whole-head deadline can end the read.
    slow.head_deadline = std::chrono::milliseconds(400);
    std::atomic<bool> stop{false};
    std::thread writer([&] {
      while (!stop) {
        // The loop ends once send fails, for instance after the pair is closed.
        if (::send(p.client, "a", 1, MSG_NOSIGNAL) != 1) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    });
    std::string buffer;
    std::size_t end = 0;
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(http::read_head(p.server, buffer, end, slow), http::ReadOutcome::closed);
    // Five seconds bounds the wait, showing that the head deadline, not the trickle, ended the
    // read.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    // stop is set only after the read returns, so the writer keeps sending throughout.
    stop = true;
    writer.join();
  }
}

TEST(HttpRead, BodyCutShortIsClosed) {
  Pair p;
  http::ReadLimits limits;
  limits.read_deadline = std::chrono::milliseconds(300);
  ::send(p.client, "abc", 3, MSG_NOSIGNAL);
  ::shutdown(p.client, SHUT_WR);
  std::string buffer;
  // Three of the ten promised bytes arrive before end of stream, so the short body yields closed.
  // Offset 0 puts the body at the start of the empty buffer.
  EXPECT_EQ(http::read_body(p.server, buffer, 0, 10, limits), http::ReadOutcome::closed);
}

TEST(HttpWrite, WritesEverythingThenEndsTheStream) {
  Pair p;
  std::string big(1 << 20, 'z');
  // The write runs on its own thread so that this thread can drain the client end meanwhile.
  std::thread writer([&] { http::write_all_and_shutdown(p.server, big); });
  std::string got;
  char chunk[65536];
  ssize_t n;
  while ((n = ::read(p.client, chunk, sizeof chunk)) > 0) got.append(chunk, static_cast<std::size_t>(n));
  writer.join();
  // read returns 0 only once the writer has ended the stream, so equality shows that all 1 MiB
  // arrived and the stream was shut down.
  EXPECT_EQ(got, big);
}

// A peer that never reads holds the writer only until its deadline; the stream is ended all the same.
TEST(HttpWrite, APeerThatNeverReadsIsGivenUpAtTheDeadline) {
  Pair p;
  // The client never reads these 16 MiB, so the write can only end through its 500 ms deadline.
  std::string big(16 << 20, 'z');
  auto started = std::chrono::steady_clock::now();
  auto writer = std::async(std::launch::async,
                           [&] { http::write_all_and_shutdown(p.server, big, std::chrono::milliseconds(500)); });
  // ended records whether the writer returned within 20 s. The test goes on either way, so the
  // shutdown below can release a stuck writer.
  const bool ended = writer.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  ::shutdown(p.client, SHUT_RDWR);  // frees a writer that would wait for ever
  // This waits for the writer and rethrows anything it threw.
  writer.get();
  EXPECT_TRUE(ended);
  // The writer must have lasted about its 500 ms deadline, with 50 ms of slack, rather than giving
  // up at once.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(450));
}

}  // namespace
