// The online client's pure parts: error keys, record readers, form encoding, the sign-in's values and pages, and
// the loopback listener that receives the browser's redirect.
#include "corvohub/account.h"
#include "corvohub/config.h"
#include "corvohub/http.h"
#include "corvohub/login.h"
#include "corvohub/record.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <limits>
#include <thread>

namespace {

using namespace corvohub;
using Clock = std::chrono::steady_clock;

// Builds a Response in the order status, content type, body. Only the general-case test relies on
// the JSON default type.
Response answer(long status, std::string body, std::string type = "application/json") {
  return Response{status, std::move(type), std::move(body)};
}

TEST(ErrFor, KeysByStatusAndWords) {
  struct Case {
    long status;
    std::string body, type, key;
  } cases[] = {
      {400, "Transcript too short", "text/plain", "chErr.shortTranscript"},
      {400, "transcript expired", "", "chErr.shortTranscript"},
      {400, "Upload Not Found", "", "chErr.uploadLost"},
      {400, "slot EXPIRED", "", "chErr.uploadLost"},
      {400, "bad field", "", "chErr.server"},
      {401, "transcript", "", "chErr.auth"},
      {403, "please Reconnect", "", "chErr.reconnect"},
      {403, "", "", "chErr.permission"},
      {404, "No such SHOWCASE", "", "chErr.noShow"},
      {404, "nothing", "", "chErr.unavailable"},
      {409, "in_progress and deleted", "", "chErr.busy"},
      {409, "episode deleted", "", "chErr.deletedEpisode"},
      {409, "conflict", "", "chErr.server"},
      {413, "", "", "chErr.tooLarge"},
      {415, "", "", "chErr.badAudio"},
      {429, "", "", "chErr.busy"},
      {500, "show transcript", "", "chErr.server"},
      {302, "", "", "chErr.server"},
      // Charsets: Latin-1 "TRANSCRIPT É" and UTF-16 with a byte-order mark decode before the word test; full
      // Unicode lower-casing ("SHOW" in fullwidth would not match, but Ŝ→ŝ must not disturb "show").
      {400, "TRANSCRIPT \xC9", "text/plain; charset=ISO-8859-1", "chErr.shortTranscript"},
      {404, std::string("\xFF\xFES\0H\0O\0W\0", 10), "text/plain", "chErr.noShow"},
      {404, "\xEF\xBB\xBFShow", "text/plain; charset=utf-16", "chErr.noShow"},
      {400, "\xC5\x9C NOT FOUND", "text/plain; charset=no-such-charset", "chErr.uploadLost"},
      {400, "NOT\xFF FOUND expired", "nonsense", "chErr.uploadLost"},
      // A NUL byte in the body does not end the word tests.
      {400, std::string("x\0 transcript too short", 23), "text/plain", "chErr.shortTranscript"},
      {400, std::string("{\"error\":\"bad\0\",\"detail\":\"Transcript too short\"}", 48), "", "chErr.shortTranscript"},
      {403, std::string("\0\0Please RECONNECT", 18), "", "chErr.reconnect"},
  };
  // stderr is captured and thrown away around each call, since err_for logs at least in the
  // general case.
  for (const auto &c : cases) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(err_for(answer(c.status, c.body, c.type)), c.key) << c.status << " " << c.body;
    testing::internal::GetCapturedStderr();
  }
}

// The expected log line is exactly "[corvohub] HTTP <status>: " plus the body prefix and a
// newline. An empty body still yields the separator and the newline.
TEST(ErrFor, GeneralCaseLogsStatusAndFirst240Characters) {
  testing::internal::CaptureStderr();
  EXPECT_EQ(err_for(answer(400, "")), "chErr.server");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[corvohub] HTTP 400: \n");

  std::string body;
  // 1000 letters cycling a to z, so any cut other than the first 240 characters shows up in the
  // comparison.
  for (int i = 0; i < 1000; ++i) body += static_cast<char>('a' + i % 26);
  testing::internal::CaptureStderr();
  EXPECT_EQ(err_for(answer(500, body)), "chErr.server");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[corvohub] HTTP 500: " + body.substr(0, 240) + "\n");

  // Characters, not bytes: 300 two-byte letters log as 240 of them, as received (before lower-casing).
  std::string wide;
  // 300 two-byte sequences make 600 bytes. 240 characters are 480 bytes, hence substr(0, 480).
  for (int i = 0; i < 300; ++i) wide += "\xC3\x84";  // Ä
  testing::internal::CaptureStderr();
  EXPECT_EQ(err_for(answer(502, wide)), "chErr.server");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[corvohub] HTTP 502: " + wide.substr(0, 480) + "\n");
}

// Per the cases, read_token_resp accepts extra keys, surrounding whitespace and a negative
// expires_in. It rejects a fractional or quoted expires_in, a missing or null token, trailing
// text, a repeated key, a non-object and empty input.
TEST(TokenAnswer, StrictTypes) {
  struct Case {
    const char *body;
    bool readable;
  } cases[] = {
      {R"({"access_token":"a","refresh_token":"r","expires_in":3600})", true},
      {R"({"access_token":"a","refresh_token":"r","expires_in":3600,"token_type":"Bearer","scope":"x"})", true},
      {" \n{\"access_token\":\"a\",\"refresh_token\":\"r\",\"expires_in\":-5}\n ", true},
      {R"({"access_token":"a","refresh_token":"r","expires_in":3600.0})", false},
      {R"({"access_token":"a","refresh_token":"r","expires_in":"3600"})", false},
      {R"({"access_token":"a","expires_in":3600})", false},
      {R"({"access_token":null,"refresh_token":"r","expires_in":3600})", false},
      {R"({"access_token":"a","refresh_token":"r","expires_in":9223372036854775808})", false},
      {R"({"access_token":"a","refresh_token":"r","expires_in":3600} junk)", false},
      {R"({"access_token":"a","access_token":"b","refresh_token":"r","expires_in":1})", false},
      {R"([1,2])", false},
      {"", false},
  };
  for (const auto &c : cases) EXPECT_EQ(read_token_resp(c.body).has_value(), c.readable) << c.body;
  // The largest int64 reads back exactly, while the case one above it is rejected.
  auto token = read_token_resp(R"({"access_token":"a","refresh_token":"r","expires_in":9223372036854775807})");
  ASSERT_TRUE(token);
  EXPECT_EQ(token->expires_in, std::numeric_limits<int64_t>::max());
}

TEST(StoredRecord, CompactOrderedTextAndStrictReading) {
  Stored r;
  r.client_id = "corvocast-mac";
  r.access_token = "at";
  r.refresh_token = "rt";
  r.expires_at = 1700000000;
  // The text is compact with a fixed key order, and an absent workspace_id or ent is written as
  // null.
  EXPECT_EQ(*stored_to_text(r),
            R"({"client_id":"corvocast-mac","access_token":"at","refresh_token":"rt","expires_at":1700000000,)"
            R"("workspace_id":null,"ent":null})");
  r.workspace_id = "ws-1";
  r.ent = AccountRecord{"Ada", "ada@example.org", Workspace{"ws-1", "s", "n", "owner", true}, {}, 5};
  r.ent->workspaces.push_back(*r.ent->workspace);
  // The round trip is compared as text: writing the re-read record must give exactly the same
  // string.
  auto back = stored_from_text(*stored_to_text(r));
  ASSERT_TRUE(back);
  EXPECT_EQ(*stored_to_text(*back), *stored_to_text(r));

  struct Case {
    const char *text;
    bool readable;
  } cases[] = {
      {R"({"access_token":"a","refresh_token":"r","expires_at":1})", true},  // no client_id, workspace, ent
      {R"({"access_token":"a","refresh_token":"r","expires_at":1,"other":[1]})", true},
      {R"({"access_token":"a","refresh_token":"r","expires_at":"1"})", false},
      {R"({"refresh_token":"r","expires_at":1})", false},
      {R"({"access_token":"a","refresh_token":"r","expires_at":1,"workspace_id":5})", false},
      {R"({"access_token":"a","refresh_token":"r","expires_at":1,"ent":{"name":"x"}})", false},
      {R"({"access_token":"a","refresh_token":"r","expires_at":1} x)", false},
      {"not json", false},
  };
  // Wrong types for known keys, a missing required token, trailing text or non-JSON fail. Unknown
  // extra keys are tolerated.
  for (const auto &c : cases) EXPECT_EQ(stored_from_text(c.text).has_value(), c.readable) << c.text;
  // Unknown keys are dropped when the record is written again; an absent client id reads as empty.
  auto loose = stored_from_text(R"({"access_token":"a","refresh_token":"r","expires_at":1,"other":[1]})");
  EXPECT_EQ(loose->client_id, "");
  EXPECT_EQ(stored_to_text(*loose)->find("other"), std::string::npos);
  // Text that is no UTF-8 cannot be serialised: the write fails rather than storing something else.
  Stored bad;
  bad.access_token = "\xFF";
  // stored_to_text returns an optional, which is empty for a token that is not valid UTF-8.
  EXPECT_FALSE(stored_to_text(bad));
}

TEST(AccountAnswer, ReaderAndMerge) {
  struct Case {
    const char *body;
    bool readable;
  } cases[] = {
      {R"({"user":{"name":"A","email":"a@x"},"workspaces":[{"id":"w"}],"workspace":null})", true},
      {R"({"user":null})", true},
      {R"({})", true},
      {R"({"workspaces":[{"id":"w","slug":null}]})", false},
      {R"({"workspaces":[{"slug":"s"}]})", false},
      {R"({"workspaces":[{"id":"w","can_podcast":"yes"}]})", false},
      {R"({"workspaces":null})", false},
      {R"({"user":"ada"})", false},
      {R"({"user":{"name":5}})", false},
      {R"({"workspace":{"id":7}})", false},
      {R"({} trailing)", false},
  };
  // A null user and absent keys read fine. A null workspaces list, a null or missing workspace id,
  // or a wrong member type fails the whole answer.
  for (const auto &c : cases) EXPECT_EQ(read_raw_account(c.body).has_value(), c.readable) << c.body;

  Stored r;
  r.refresh_token = "rt";
  r.workspace_id = "w2";
  auto raw = read_raw_account(
      R"({"user":{"name":null},"workspaces":[{"id":"w1","can_podcast":true},{"id":"w2","name":"Two"}],)"
      R"("workspace":{"id":"w1"}})");
  // The stored selection w2 survives because the answer lists w2. The status "workspace" is the
  // answer's own workspace object: it lacks can_podcast and so shows false, while the listed w1
  // shows true. A null name becomes "". 42 becomes ent->checked_at, and status_from's true
  // argument shows as "offline".
  apply_answer(r, *raw, 42);
  EXPECT_EQ(r.workspace_id, "w2");
  EXPECT_EQ(status_from(r, true).dump(),
            R"({"signedIn":true,"offline":true,"name":"","email":"",)"
            R"("workspace":{"id":"w1","slug":"","name":"","role":"","canPodcast":false},)"
            R"("workspaces":[{"id":"w1","slug":"","name":"","role":"","canPodcast":true},)"
            R"({"id":"w2","slug":"","name":"Two","role":"","canPodcast":false}]})");
  EXPECT_EQ(r.ent->checked_at, 42);
  // An answer without workspaces leaves the kept selection nowhere to point, so workspace_id is
  // cleared.
  apply_answer(r, *read_raw_account("{}"), 43);  // no workspaces: the selection goes
  EXPECT_FALSE(r.workspace_id);
  EXPECT_EQ(signed_out_status().dump(),
            R"({"signedIn":false,"offline":false,"name":"","email":"","workspace":null,"workspaces":[]})");
}

TEST(Requests, FormEncodingAndWorkspaceHeader) {
  // Spaces become '+' and reserved characters become upper-case %XX. '*', '-', '.' and '_' are
  // kept, '~' becomes %7E, and non-ASCII is encoded byte by byte from UTF-8.
  EXPECT_EQ(form_encode({{"a b", "x+y&z=1"}, {"scope", "apps app:corvocast"}, {"t", "*-._~ä"}}),
            "a+b=x%2By%26z%3D1&scope=apps+app%3Acorvocast&t=*-._%7E%C3%A4");
  // Six '&' segments give five pairs, because the empty one is dropped. "c" has no '=' and gets an
  // empty value, the bad escape "%zz" is kept as written, and the repeated key "a" appears twice.
  auto pairs = form_decode("a=1&b=x+y%21&&c&d=%zz&a=2");
  ASSERT_EQ(pairs.size(), 5u);
  EXPECT_EQ(pairs[1].second, "x y!");
  EXPECT_EQ(pairs[2].first, "c");
  EXPECT_EQ(pairs[3].second, "%zz");

  Stored r;
  // No header is added while workspace_id is unset or empty. A tab inside is accepted as one
  // header, but LF, CR, DEL or NUL set build_error; the NUL case needs the explicit length 4.
  EXPECT_TRUE(with_ws(Request{}, r).headers.empty());
  r.workspace_id = "";
  EXPECT_TRUE(with_ws(Request{}, r).headers.empty());
  r.workspace_id = "ws\t1";
  auto tab = with_ws(Request{}, r);
  EXPECT_TRUE(tab.build_error.empty());
  ASSERT_EQ(tab.headers.size(), 1u);
  for (const std::string &bad : {std::string("ws\n1"), std::string("ws\r"), std::string("ws\x7F"),
                                 std::string("ws\0x", 4)}) {
    r.workspace_id = bad;
    EXPECT_FALSE(with_ws(Request{}, r).build_error.empty());
  }
  // Tab is the one control byte these checks accept in a header value.
  EXPECT_TRUE(valid_header_value("Bearer abc\tdef"));
  EXPECT_FALSE(valid_header_value("a\x01"));
}

TEST(SignIn, PkceValuesAndCallbackReading) {
  // The lengths follow unpadded base64 of n random bytes, ceil(4n/3): 32 gives 43, 18 gives 24, 8
  // gives 11.
  EXPECT_EQ(random_urlsafe(32).size(), 43u);
  EXPECT_EQ(random_urlsafe(18).size(), 24u);
  EXPECT_EQ(random_urlsafe(8).size(), 11u);
  EXPECT_NE(random_urlsafe(32), random_urlsafe(32));
  // RFC 7636, appendix B.
  EXPECT_EQ(code_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");

  // The expected state is "S1" and is compared case-sensitively. A missing or different state
  // gives chErr.state, even when an error is present. With the state matching, any error parameter
  // (even an empty one) or a missing code gives chErr.cancelled, while an empty code is returned
  // as "". A later matching state is accepted after a different one.
  struct Case {
    const char *query, *result;
  } cases[] = {
      {"code=abc&state=S1", "abc"},
      {"state=S1&code=a%2Fb+c", "a/b c"},
      {"state=S1&code=", ""},
      {"code=abc&state=s1", "chErr.state"},
      {"code=abc", "chErr.state"},
      {"error=access_denied&state=S1", "chErr.cancelled"},
      {"error=access_denied&state=nope", "chErr.state"},
      {"error=&code=abc&state=S1", "chErr.cancelled"},
      {"state=S1", "chErr.cancelled"},
      {"state=x&state=S1&code=z", "z"},
  };
  for (const auto &c : cases) {
    auto got = read_callback(c.query, "S1");
    // The Result holds either the code or an error key, so both outcomes can be compared against
    // one string.
    EXPECT_EQ(got ? *got : got.error(), c.result) << c.query;
  }

  // The success page is checked byte for byte, with the lang attribute taken from the argument.
  EXPECT_EQ(callback_page(true, "en"),
            "<!doctype html><html lang=en><meta charset=utf-8><title>CorvoCast</title><style>"
            "body{font:14px -apple-system,system-ui;padding:16vh 8vw;background:#F5F5F5;color:#171717}"
            "main{max-width:440px;margin:auto;background:#fff;border:1px solid #E5E5E5;padding:32px;"
            "border-radius:12px}h1{font-size:17px;font-weight:600;margin:0 0 8px}p{line-height:1.45;"
            "color:#5C5C5C;margin:0}</style><main><h1>You're signed in to CorvoCast</h1><p>You can close this "
            "tab and go back to the app.</p></main>");
  EXPECT_NE(callback_page(false, "sv").find("<h1>Inloggningen avbröts</h1><p>Gå tillbaka till CorvoCast och "
                                            "försök igen.</p>"),
            std::string::npos);
}

// A listener on 127.0.0.1:0 and a wake-up, as the sign-in makes them.
struct Listener {
  // The socket is non-blocking and bound to port 0, so the kernel picks a free port, which
  // getsockname reads back. wake is an eventfd the serving side watches; DeadlineAndWakeUp writes
  // 1 to it and expects chErr.cancelled.
  int fd = -1, port = 0, wake = -1;
  Listener() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    ::listen(fd, 16);
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    port = ntohs(a.sin_port);
    wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  }
  ~Listener() {
    ::close(fd);
    ::close(wake);
  }
};

// Connects, sends `text` (unless empty) and returns the socket.
int connect_to(int port, const std::string &text) {
  // A plain blocking client that returns -1 when connect fails. MSG_NOSIGNAL makes a send to a
  // closed peer fail instead of raising SIGPIPE.
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (::connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) return -1;
  if (!text.empty()) ::send(s, text.data(), text.size(), MSG_NOSIGNAL);
  return s;
}

std::string read_all(int s) {
  // The 20 s receive limit keeps a silent server from hanging the test. Reading stops at EOF,
  // which the server's close produces, or at an error.
  timeval limit{20, 0};
  ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::recv(s, buf, sizeof buf, 0)) > 0) out.append(buf, n);
  ::close(s);
  return out;
}

// The only path the listener answers with a code. Every other path gets the 404 checked below.
const std::string kPath = "/corvocast/oauth/nonce123456";

// Runs loopback_code on its own thread with deadline now + wait. The lambda holds `l` by
// reference, so every test calls get() before its Listener goes out of scope.
std::future<cc::Result<std::string>> serve(Listener &l, std::chrono::milliseconds wait = std::chrono::seconds(60)) {
  return std::async(std::launch::async, [&l, wait] {
    return loopback_code(l.fd, kPath, "S1", l.port, l.wake, Clock::now() + wait);
  });
}

TEST(Loopback, OtherPathsGetTheExact404AndTheWaitGoesOn) {
  Listener l;
  auto result = serve(l);
  // The 404 must match exactly, 64 bytes, and must not end the wait for the real redirect.
  std::string not_found = read_all(connect_to(l.port, "GET /favicon.ico HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(not_found, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(not_found.size(), 64u);
  // Empty requests and junk first lines are answered 404 or closed; the wait still goes on.
  read_all(connect_to(l.port, "\r\n"));
  ::close(connect_to(l.port, ""));
  std::string page = read_all(connect_to(l.port, "GET " + kPath + "?code=abc&state=S1 HTTP/1.1\r\n\r\n"));
  auto code = result.get();
  ASSERT_TRUE(code) << code.error();
  EXPECT_EQ(*code, "abc");
  // The head is split off at the blank line. Its Content-Length must equal the byte count of the
  // body that follows.
  auto body_at = page.find("\r\n\r\n");
  ASSERT_NE(body_at, std::string::npos);
  EXPECT_EQ(page.substr(0, body_at + 4),
            "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                std::to_string(page.size() - body_at - 4) + "\r\nConnection: close\r\n\r\n");
  // The body is the success page in the configured language.
  EXPECT_EQ(page.substr(body_at + 4), callback_page(true, config().lang));
}

TEST(Loopback, IdleConnectionsDoNotDelayTheRedirect) {
  Listener l;
  auto result = serve(l);
  std::vector<int> idle;
  // These five connections send nothing and stay open until the end of the test.
  for (int i = 0; i < 5; ++i) idle.push_back(connect_to(l.port, ""));
  auto started = Clock::now();
  std::string page = read_all(connect_to(l.port, "GET " + kPath + "?state=S1&code=xyz HTTP/1.1\r\n\r\n"));
  auto code = result.get();
  // Generous for a loaded machine, far below the 10 s each idle connection may hold its read.
  EXPECT_LT(std::chrono::duration<double>(Clock::now() - started).count(), 5.0);
  EXPECT_EQ(code ? *code : code.error(), "xyz");
  for (int s : idle) ::close(s);
}

// A browser may send the redirect in several TCP segments: the listener reads on until the head is complete.
TEST(Loopback, ARedirectSplitOverSegmentsIsReadWhole) {
  // Each case cuts the request at a different point, so the head arrives in two parts.
  const std::string request = "GET " + kPath + "?code=abc&state=S1 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  struct Case {
    const char *where;
    size_t at;
  } cases[] = {
      {"inside the path", 14},
      {"inside the query", request.find("state=") + 3},
      {"after the request line", request.find("\r\n") + 2},
  };
  for (const auto &c : cases) {
    Listener l;
    // An 8 s deadline makes a listener that answers only the first part fail quickly instead of
    // after a minute.
    auto result = serve(l, std::chrono::seconds(8));
    const int s = connect_to(l.port, request.substr(0, c.at));
    // The pause lets the first part be read on its own before the rest is sent.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));  // the first segment is read on its own
    const std::string rest = request.substr(c.at);
    ASSERT_EQ(::send(s, rest.data(), rest.size(), MSG_NOSIGNAL), static_cast<ssize_t>(rest.size())) << c.where;
    std::string page = read_all(s);
    auto code = result.get();
    EXPECT_EQ(code ? *code : code.error(), "abc") << c.where;
    EXPECT_NE(page.find("200 OK"), std::string::npos) << c.where << ": " << page;
  }
}

// Each of these outcomes is expected to return its error key and to serve the cancelled page, not
// the signed-in one, including the state mismatches.
TEST(Loopback, CallbackOutcomesAndTheirPages) {
  struct Case {
    std::string query, result;
    bool signed_in_page;
  } cases[] = {
      {"error=access_denied&state=S1", "chErr.cancelled", false},
      {"error=access_denied&state=bad", "chErr.state", false},
      {"code=abc&state=s1", "chErr.state", false},
      {"state=S1", "chErr.cancelled", false},
  };
  for (const auto &c : cases) {
    Listener l;
    auto result = serve(l);
    std::string page = read_all(connect_to(l.port, "GET " + kPath + "?" + c.query + " HTTP/1.1\r\n\r\n"));
    auto got = result.get();
    EXPECT_EQ(got ? *got : got.error(), c.result) << c.query;
    EXPECT_EQ(page.find(c.signed_in_page ? "signed in" : "cancelled") != std::string::npos, true) << page;
  }
}

TEST(Loopback, DeadlineAndWakeUp) {
  {
    Listener l;
    auto started = Clock::now();
    // With no client at all, the 300 ms deadline must produce chErr.timeout. The 0.29 s lower
    // bound leaves slack for clock rounding.
    auto got = serve(l, std::chrono::milliseconds(300)).get();
    EXPECT_EQ(got.error(), "chErr.timeout");
    EXPECT_GE(std::chrono::duration<double>(Clock::now() - started).count(), 0.29);
  }
  {
    Listener l;
    auto result = serve(l);
    // The short sleep gives the serving thread time to start waiting before the wake-up arrives.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    uint64_t one = 1;
    // An eventfd takes exactly one 8-byte counter, so the write must report 8 bytes.
    ASSERT_EQ(::write(l.wake, &one, sizeof one), 8);
    EXPECT_EQ(result.get().error(), "chErr.cancelled");
  }
}

}  // namespace
