// The one HTTP client against a loopback peer that fails in each way a server on the network can (http_peer.mjs),
// over TLS from a throw-away CA. One table: how the exchange ends, and what each module that sends requests makes
// of that end (the online service's key, the updater's key, the model store's words), so that where they differ it
// shows here.
#include "http_client.h"

#include "app_update/check.h"
#include "app_update/http.h"
#include "corvohub/http.h"
#include "model_store.h"
#include "tests/rig/rig.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <strings.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <fstream>
#include <sstream>

namespace {

using cc::http::Ended;
using cc::http::Exchange;
using cc::http::Redirects;
using cc::http::Request;
using json = nlohmann::json;

class Peer {
 public:
  Peer() {
    rig::TestCa authority(dir_.path()), stranger(dir_.path(), "stranger");
    ca_ = authority.pem();
    const bool made = authority.issue(dir_.file("good")) &&
                      authority.issue(dir_.file("expired"), "IP:127.0.0.1", -1) &&
                      authority.issue(dir_.file("wronghost"), "DNS:elsewhere.example") &&
                      stranger.issue(dir_.file("untrusted"));
    if (!made) return;
    node_ = rig::Child({"node", CORVOCAST_HTTP_PEER, dir_.path(), dir_.file("log"), dir_.file("ports")});
    rig::wait_until([&] {
      std::ifstream in(dir_.file("ports"));
      ports_ = json::parse(in, nullptr, false);
      return ports_.is_object();
    }, std::chrono::seconds(30));
  }
  ~Peer() { node_.stop(); }

  bool ok() const { return ports_.is_object(); }
  const std::string &ca() const { return ca_; }
  std::string url(const std::string &listener, const std::string &path) const {
    return std::string(listener == "plain" ? "http" : "https") + "://127.0.0.1:" +
           std::to_string(ports_.value(listener, 0)) + path;
  }
  // What reached one listener, oldest first.
  std::vector<json> requests(const std::string &listener) const {
    std::vector<json> out;
    std::ifstream in(dir_.file("log"));
    for (std::string line; std::getline(in, line);) {
      json entry = json::parse(line, nullptr, false);
      if (entry.is_object() && entry["listener"] == listener) out.push_back(entry);
    }
    return out;
  }

 private:
  rig::TempDir dir_;
  std::string ca_;
  rig::Child node_;
  json ports_;
};

bool has_header(const json &request, const char *name) {
  for (const auto &h : request["headers"])
    if (strcasecmp(h[0].get<std::string>().c_str(), name) == 0) return true;
  return false;
}

// The settings every row starts from: the peer's CA, a short low-speed window, a safety deadline.
Request base(const Peer &peer, const std::string &listener, const std::string &path) {
  Request request;
  request.url = peer.url(listener, path);
  request.ca_file = peer.ca();
  request.connect_timeout = std::chrono::seconds(10);
  request.timeout = std::chrono::seconds(60);
  request.low_speed_window = std::chrono::seconds(1);
  return request;
}

// A request body of `size` bytes made as it is sent.
void stream_body(Request &request, int64_t size) {
  auto handed = std::make_shared<int64_t>(0);
  request.method = "PUT";
  request.upload_size = size;
  request.read = [handed, size](char *buffer, size_t room) -> long {
    const size_t n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(room), size - *handed));
    std::memset(buffer, 'u', n);
    *handed += static_cast<int64_t>(n);
    return static_cast<long>(n);
  };
}

// The low-speed floor before it was a rate: 1 KiB in a window. A peer just above it sends 1.1 KiB every 19/30 of
// a window (1.1 KB every 19 s against a window of 30 s).
constexpr int kOldFloor = 1024;
constexpr auto kDripWindow = std::chrono::milliseconds(2000);
constexpr auto kDripEvery = kDripWindow * 19 / 30;

struct Row {
  const char *name;
  std::function<Request(const Peer &)> make;
  Ended ended;
  bool status_arrived;
  // What each module makes of it: the online service's key ("" when it reads the body), the updater's key and the
  // model store's words ("" for a complete exchange).
  const char *online;
  const char *update;
  const char *hub;
  const char *untouched = nullptr;  // a listener nothing may reach
  std::function<void(const Peer &)> check = nullptr;  // what the peer saw of it
};

std::vector<Row> rows() {
  const std::string secret = "grant_type=refresh_token&refresh_token=rt_secret";
  auto to_other = [](const Peer &p, int status) {
    return "/redirect?status=" + std::to_string(status) + "&to=" + p.url("other", "/oauth/token");
  };
  return {
      {"a complete answer", [](const Peer &p) { return base(p, "main", "/ok"); }, Ended::Complete, true, "", "", ""},
      {"stall before the status, low-speed limit",
       [](const Peer &p) { return base(p, "main", "/stall"); }, Ended::Stalled, false, "chErr.network",
       "upd.errNetwork", "the transfer stalled"},
      {"stall before the status, total deadline (a peer that works out its answer)",
       [](const Peer &p) {
         Request r = base(p, "main", "/stall");
         r.stall_before_status = false;
         r.timeout = std::chrono::milliseconds(1500);
         return r;
       },
       Ended::TimedOut, false, "chErr.network", "upd.errNetwork", "the transfer stalled"},
      {"drip in the body",
       [](const Peer &p) {
         Request r = base(p, "main", "/drip");
         r.stall_before_status = false;
         return r;
       },
       Ended::Stalled, true, "chErr.server", "upd.errNetwork", "the transfer stalled"},
      {"peer stops reading the request body",
       [](const Peer &p) {
         Request r = base(p, "main", "/unread?after=262144");
         stream_body(r, int64_t(256) << 20);  // far more than the socket queues on both ends hold
         r.stall_before_status = false;          // as the online service's requests: the wait for the status is free
         return r;
       },
       Ended::Stalled, false, "chErr.network", "upd.errNetwork", "the transfer stalled"},
      {"a peer that took the whole form and works out its answer (total deadline)",
       [](const Peer &p) {
         Request r = base(p, "main", "/stall");
         r.method = "POST";
         r.multipart = true;
         r.fields = {{"transcript", std::string(64 * 1024, 't')}, {"title", "t"}};
         r.stall_before_status = false;
         r.timeout = std::chrono::milliseconds(3000);
         return r;
       },
       Ended::TimedOut, false, "chErr.network", "upd.errNetwork", "the transfer stalled"},
      {"a drip just above the old floor",
       [](const Peer &p) {
         Request r = base(p, "main",
                          "/drip-above?bytes=" + std::to_string(kOldFloor * 11 / 10) +
                              "&every=" + std::to_string(kDripEvery.count()));
         r.low_speed_window = kDripWindow;
         r.stall_before_status = false;
         return r;
       },
       Ended::Stalled, true, "chErr.server", "upd.errNetwork", "the transfer stalled", nullptr,
       [](const Peer &p) {
         // Within two windows of the status: the pieces sent at once and every 19/30 of a window until then.
         json seen;
         EXPECT_TRUE(rig::wait_until([&] {
           for (const json &r : p.requests("main"))
             if (r.contains("drips")) seen = r;
           return seen.is_object();
         }, std::chrono::seconds(30)));
         EXPECT_LE(seen.value("drips", 1000), 1 + 2 * 30 / 19);
       }},
      {"over the cap, by its stated length",
       [](const Peer &p) {
         Request r = base(p, "main", "/big?n=5000");
         r.max_body = 4096;
         return r;
       },
       Ended::TooLarge, true, "chErr.server", "upd.errOther", "the hub sent more than the stated size"},
      {"over the cap, counted",
       [](const Peer &p) {
         Request r = base(p, "main", "/chunked?n=5000");
         r.max_body = 4096;
         return r;
       },
       Ended::TooLarge, true, "chErr.server", "upd.errOther", "the hub sent more than the stated size"},
      {"redirect to another origin is the answer",
       [secret, to_other](const Peer &p) {
         Request r = base(p, "main", to_other(p, 307));
         r.method = "POST";
         r.body = secret;
         r.header("Authorization", "Bearer at_secret");
         return r;
       },
       Ended::Complete, true, "chErr.server", "", "", "other"},
      {"redirect of a request with a body",
       [secret, to_other](const Peer &p) {
         Request r = base(p, "main", to_other(p, 308));
         r.method = "POST";
         r.body = secret;
         r.redirects = Redirects::SameScheme;
         return r;
       },
       Ended::RedirectRefused, false, "chErr.network", "upd.errOther",
       "transfer failed: a redirect leaves the hub's scheme", "other"},
      {"redirect of a request with credentials",
       [to_other](const Peer &p) {
         Request r = base(p, "main", to_other(p, 302));
         r.header("Authorization", "Bearer at_secret");
         r.redirects = Redirects::SameScheme;
         return r;
       },
       Ended::RedirectRefused, false, "chErr.network", "upd.errOther",
       "transfer failed: a redirect leaves the hub's scheme", "other"},
      {"redirect to plain http",
       [](const Peer &p) {
         Request r = base(p, "main", "/redirect?status=302&to=" + p.url("plain", "/file"));
         r.loopback_http = true;  // even where a loopback peer may speak plain http, https never leads there
         r.redirects = Redirects::SameScheme;
         return r;
       },
       Ended::RedirectRefused, false, "chErr.network", "upd.errOther",
       "transfer failed: a redirect leaves the hub's scheme", "plain"},
      {"untrusted certificate", [](const Peer &p) { return base(p, "untrusted", "/ok"); }, Ended::TlsRefused, false,
       "chErr.network", "upd.errNetwork", "hub unreachable: its certificate is not trusted", "untrusted"},
      {"expired certificate", [](const Peer &p) { return base(p, "expired", "/ok"); }, Ended::TlsRefused, false,
       "chErr.network", "upd.errNetwork", "hub unreachable: its certificate is not trusted", "expired"},
      {"wrong-host certificate", [](const Peer &p) { return base(p, "wronghost", "/ok"); }, Ended::TlsRefused, false,
       "chErr.network", "upd.errNetwork", "hub unreachable: its certificate is not trusted", "wronghost"},
      {"short body", [](const Peer &p) { return base(p, "main", "/short"); }, Ended::Broken, true, "chErr.server",
       "upd.errNetwork", "transfer failed: the connection broke off"},
      {"cancel while stalled",
       [](const Peer &p) {
         Request r = base(p, "main", "/stall");
         r.low_speed_window = std::chrono::seconds(60);
         const auto start = std::chrono::steady_clock::now();
         r.stop = [start] { return rig::seconds_since(start) > 0.3; };
         return r;
       },
       Ended::Stopped, false, "chErr.network", "upd.errOther", "cancelled"},
      {"plain http without leave", [](const Peer &p) { return base(p, "plain", "/file"); }, Ended::Refused, false,
       "chErr.network", "upd.errOther", "hub unreachable: the address is not https", "plain"},
      {"header value with a line feed",
       [](const Peer &p) {
         Request r = base(p, "other", "/ok");
         r.header("X-Corvo-Workspace", "ws-1\r\nX-Injected: 1");
         return r;
       },
       Ended::Refused, false, "chErr.network", "upd.errOther", "hub unreachable: the address is not https", "other"},
      {"nothing listens",
       [](const Peer &p) {
         Request r = base(p, "main", "/ok");
         r.url = "https://127.0.0.1:" + std::to_string(rig::free_loopback_port()) + "/ok";
         return r;
       },
       Ended::ConnectFailed, false, "chErr.network", "upd.errNetwork", "hub unreachable: no connection"},
  };
}

TEST(HttpClient, TransportFaultTable) {
  Peer peer;
  ASSERT_TRUE(peer.ok()) << "the peer did not start";
  for (const Row &row : rows()) {
    SCOPED_TRACE(row.name);
    const size_t before = row.untouched ? peer.requests(row.untouched).size() : 0;
    const auto start = std::chrono::steady_clock::now();
    testing::internal::CaptureStderr();
    const Exchange ex = cc::http::send(row.make(peer));
    const std::string online = corvohub::answer_body(ex).error();
    testing::internal::GetCapturedStderr();
    EXPECT_LT(rig::seconds_since(start), 30.0);  // every fault ends the exchange well before the safety deadline
    EXPECT_EQ(cc::http::name_of(ex.ended), std::string(cc::http::name_of(row.ended)));
    EXPECT_EQ(ex.status_arrived, row.status_arrived);
    if (!ex.complete()) {
      EXPECT_EQ(ex.response.body, "");  // never a part of a body
    }
    EXPECT_EQ(online, row.online);
    EXPECT_EQ(ex.complete() ? "" : app_update::error_key(app_update::transport_error_text(ex)), row.update);
    EXPECT_EQ(ex.complete() ? "" : cck::hub_failure(ex), row.hub);
    if (row.untouched) {
      EXPECT_EQ(peer.requests(row.untouched).size(), before) << "reached " << row.untouched;
    }
    if (row.check) row.check(peer);
  }
  EXPECT_EQ(cc::http::send(base(peer, "main", "/ok")).response.body, "hello");
}

// Where a peer really redirects (a hub's download to its file store), a plain request follows to another origin of
// the same scheme and arrives there as a bare GET.
TEST(HttpClient, FollowsARedirectOnlyAsABareRequestOfTheSameScheme) {
  Peer peer;
  ASSERT_TRUE(peer.ok());
  Request r = base(peer, "main", "/redirect?status=302&to=" + peer.url("other", "/file"));
  r.redirects = Redirects::SameScheme;
  const Exchange ex = cc::http::send(r);
  ASSERT_EQ(ex.ended, Ended::Complete) << cc::http::name_of(ex.ended);
  EXPECT_EQ(ex.response.status, 200);
  EXPECT_EQ(ex.response.body, "caught");
  const auto reached = peer.requests("other");
  ASSERT_EQ(reached.size(), 1u);
  EXPECT_EQ(reached[0]["method"], "GET");
  EXPECT_EQ(reached[0]["body"], "");
  EXPECT_FALSE(has_header(reached[0], "Authorization"));
}

// The file sink with its head callback: the status and headers come before any byte, the cap can change there,
// a refused head writes nothing, and every byte kept is also handed to on_body.
TEST(HttpClient, FileSinkTakesTheBodyAfterTheHead) {
  Peer peer;
  ASSERT_TRUE(peer.ok());
  rig::TempDir dir;
  FILE *file = std::fopen(dir.file("body").c_str(), "wb");
  ASSERT_NE(file, nullptr);
  uint64_t seen = 0;
  long head_status = 0;
  Request r = base(peer, "main", "/big?n=3000");
  r.file = file;
  r.max_body = 100;
  r.on_head = [&](const cc::http::Response &head, uint64_t &cap) {
    head_status = head.status;
    EXPECT_EQ(head.header("content-length").value_or(""), "3000");
    EXPECT_EQ(seen, 0u);
    cap = 3000;
    return true;
  };
  r.on_body = [&](const char *, size_t n) { seen += n; };
  const Exchange ex = cc::http::send(r);
  std::fclose(file);
  EXPECT_EQ(ex.ended, Ended::Complete) << cc::http::name_of(ex.ended);
  EXPECT_EQ(head_status, 200);
  EXPECT_EQ(seen, 3000u);
  EXPECT_EQ(ex.response.body, "");
  std::ifstream in(dir.file("body"), std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), std::string(3000, 'b'));

  file = std::fopen(dir.file("refused").c_str(), "wb");
  r.file = file;
  seen = 0;
  r.on_head = [](const cc::http::Response &, uint64_t &) { return false; };
  EXPECT_EQ(cc::http::send(r).ended, Ended::Declined);
  std::fclose(file);
  EXPECT_EQ(seen, 0u);
  EXPECT_EQ(std::filesystem::file_size(dir.file("refused")), 0u);
}

}  // namespace
