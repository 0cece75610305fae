// The online client against the loopback stand-in of the service, over TLS from a throw-away CA, with the sign-in
// stored in a real gnome-keyring (run under with-keyring.sh).
#include "corvohub/account.h"
#include "corvohub/config.h"
#include "corvohub/http.h"
#include "corvohub/integration.h"
#include "corvohub/login.h"
#include "corvohub/store.h"
#include "tests/corvohub/signed_in.h"
#include "tests/corvohub/standin.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <set>
#include <thread>

namespace {

using namespace corvohub;
using hubtest::json;

class Service : public hubtest::StandInSuite {
 protected:
  // Every test starts from the stand-in's own two workspaces (some tests answer with others).
  void SetUp() override {
    start({{"authorize", json::object()},
           {"workspace", nullptr},
           {"workspaces", json::array({{{"id", "ws-1"}, {"slug", "studio-one"}, {"name", "Studio One"}, {"role", "owner"},
                                        {"can_podcast", true}},
                                       {{"id", "ws-2"}, {"slug", "side-two"}, {"name", "Side Two"}, {"role", "member"},
                                        {"can_podcast", false}}})}});
  }

  static void point_at(const hubtest::StandIn &s, int login_wait = 60) { hubtest::point_at(s, login_wait); }

  // A signed-in record with fresh tokens from the stand-in, stored in the keyring.
  Stored sign_in(int64_t expires_in = 3600, const std::string &client_id = kClientId) {
    return hubtest::sign_in(*service_, expires_in, client_id);
  }

  size_t count(const std::string &path) { return service_->requests(path).size(); }

  // The account read without a refresh: answered from the stored copy, asking the service nothing, and about as
  // quick as one plain read of that copy from the keyring (the reference, measured beside it in this run). The
  // quickest of the tries of each is compared, so a busy machine slows both alike; the tries go on (sixty at most)
  // until the quickest reading is within reach, since a busy machine may stall any one try: a keyring read passes
  // through three processes, each waiting its turn for a processor, and the quickest of ten account reads has
  // been seen at seven times the quickest of the ten plain reads beside them. A reading that waits on something
  // else never gets there.
  json reads_back_from_the_copy() {
    using Clock = std::chrono::steady_clock;
    const size_t asked_before = service_->log().size();
    json status;
    double reading = 1e9, reference = 1e9;
    for (int attempt = 0; attempt < 60 && (attempt < 3 || reading >= 4 * reference); ++attempt) {
      auto start = Clock::now();
      EXPECT_TRUE(stored_read());
      reference = std::min(reference, rig::seconds_since(start));
      start = Clock::now();
      status = account(false);
      reading = std::min(reading, rig::seconds_since(start));
    }
    EXPECT_EQ(service_->log().size(), asked_before);
    EXPECT_LT(reading, 4 * reference) << "the account took " << reading << " s, a plain read of its copy " << reference
                                      << " s";
    return status;
  }
};

const std::string kMe = "/api/integrations/apps/v1/me";

TEST_F(Service, RequestHeadersTimeoutsAndProtocols) {
  auto http = client();
  ASSERT_TRUE(http);
  Request plain;
  plain.url = config().api_host + "/probe";
  auto ex = http->send(plain);
  ASSERT_EQ(ex.ended, Ended::Complete);
  EXPECT_EQ(ex.response.status, 404);
  auto logged = service_->requests("/probe");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(hubtest::header(logged[0], "User-Agent"), "CorvoCast/1.4.3");
  EXPECT_EQ(hubtest::header(logged[0], "Accept-Language"), "sv");
  EXPECT_FALSE(hubtest::has_header(logged[0], "X-Corvo-Workspace"));
  EXPECT_FALSE(hubtest::has_header(logged[0], "Authorization"));

  // A time-out before the status line and one while the body arrives are told apart.
  service_->script("/slow", json::array({{{"status", 200}, {"body", "{}"}, {"delayMs", 4000}}}));
  service_->script("/stall", json::array({{{"status", 200}, {"body", "{\"a\":1}"}, {"stallMs", -1}}}));
  Request slow = plain, stall = plain;
  slow.url = config().api_host + "/slow";
  set_timeout(slow, 1000);
  stall.url = config().api_host + "/stall";
  set_timeout(stall, 1000);
  auto late = http->send(slow);
  EXPECT_EQ(late.ended, Ended::TimedOut);
  EXPECT_FALSE(late.status_arrived);
  auto stalled = http->send(stall);
  EXPECT_EQ(stalled.ended, Ended::TimedOut);
  EXPECT_TRUE(stalled.status_arrived);
  EXPECT_EQ(stalled.response.status, 200);

  // https only; a redirect is never followed (it is the answer); http to the service is refused without a test
  // setting.
  service_->script("/hop", json::array({{{"status", 302},
                                         {"headers", {{"Location", "http://127.0.0.1:" +
                                                                       std::to_string(service_->port()) + "/landed"}}}}}));
  Request hop = plain;
  hop.url = config().api_host + "/hop";
  auto hopped = http->send(hop);
  EXPECT_EQ(hopped.ended, Ended::Complete);
  EXPECT_EQ(hopped.response.status, 302);
  Request insecure = plain;
  insecure.url = "http://127.0.0.1:" + std::to_string(service_->port()) + "/insecure";
  EXPECT_EQ(http->send(insecure).ended, Ended::Refused);
  EXPECT_EQ(count("/landed") + count("/insecure"), 0u);

  // A body past the limit is unreadable, never held whole.
  service_->script("/huge", json::array({{{"status", 200}, {"repeat", "x"}, {"count", kMaxBody + 10}}}));
  Request huge = plain;
  huge.url = config().api_host + "/huge";
  EXPECT_EQ(http->send(huge).ended, Ended::TooLarge);
}

TEST_F(Service, TokenRefreshBoundaryAndRotation) {
  // 91 s left: used as it is. The clock is read in whole seconds, so a try across a second's turn is repeated.
  bool checked = false;
  for (int attempt = 0; attempt < 10 && !checked; ++attempt) {
    service_->clear();
    const int64_t start = now_secs();
    Stored kept = sign_in(91);
    kept.expires_at = start + 91;
    ASSERT_TRUE(stored_write(kept));
    auto r = authed();
    if (now_secs() != start) continue;
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->access_token, kept.access_token);
    EXPECT_EQ(count("/oauth/token"), 0u);
    checked = true;
  }
  ASSERT_TRUE(checked);

  Stored due = sign_in(90, "");  // no client id stored: the refresh names the sign-in's own
  auto r = authed();
  ASSERT_TRUE(r) << r.error();
  EXPECT_NE(r->access_token, due.access_token);
  EXPECT_NE(r->refresh_token, due.refresh_token);
  auto token = service_->requests("/oauth/token");
  ASSERT_EQ(token.size(), 1u);
  EXPECT_EQ(token[0]["body"], "grant_type=refresh_token&refresh_token=" + due.refresh_token +
                                  "&client_id=corvocast-mac");
  EXPECT_EQ(hubtest::header(token[0], "Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_FALSE(hubtest::has_header(token[0], "Authorization"));
  // The rotated pair is what the keyring holds now.
  auto stored = stored_read();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->refresh_token, r->refresh_token);
  EXPECT_GE(stored->expires_at, now_secs() + 3590);
}

TEST_F(Service, ConcurrentRequestsWithADueTokenRefreshOnce) {
  sign_in(0);
  constexpr int kRequests = 8;
  std::vector<std::future<cc::Result<Stored>>> runs;
  for (int i = 0; i < kRequests; ++i) runs.push_back(std::async(std::launch::async, [] { return authed(); }));
  std::set<std::string> tokens;
  for (auto &run : runs) {
    auto r = run.get();
    ASSERT_TRUE(r) << r.error();
    tokens.insert(r->access_token);
  }
  EXPECT_EQ(tokens.size(), 1u);
  EXPECT_EQ(count("/oauth/token"), 1u);
}

TEST_F(Service, RefusedRefreshSignsOutAndServerTroubleKeepsTheTokens) {
  Stored before = sign_in(0);
  for (const json &answer : {json{{"status", 503}, {"body", "later"}},
                             json{{"status", 200}, {"body", R"({"access_token":"a","expires_in":60})"}},
                             json{{"status", 200}, {"body", R"({"access_token":"a","refresh_token":"r","expires_in":1.5})"}}}) {
    service_->script("/oauth/token", json::array({answer}));
    testing::internal::CaptureStderr();
    auto r = authed();
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(r.error(), answer["status"] == 503 ? "chErr.network" : "chErr.server");
    if (answer["status"] == 503) {
      EXPECT_NE(log.find("[corvohub] refresh answered HTTP 503; trying again later\n"), std::string::npos);
    }
    auto stored = stored_read();
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->refresh_token, before.refresh_token);
  }

  service_->script("/oauth/token", json::array({{{"status", 401}, {"body", "{}"}}}));
  EXPECT_EQ(authed().error(), "chErr.signedOut");
  auto stored = stored_read();
  ASSERT_TRUE(stored);  // the item stays, holding the empty record
  EXPECT_EQ(*stored_to_text(*stored), *stored_to_text(Stored{}));
  size_t sent = count("/oauth/token");
  EXPECT_EQ(authed().error(), "chErr.signedOut");
  EXPECT_EQ(count("/oauth/token"), sent);
}

TEST_F(Service, AccountUnauthorizedOnceRefreshesAndRetries) {
  sign_in();
  service_->script(kMe, json::array({{{"status", 401}, {"body", "{}"}}}));
  json status = account(true);
  EXPECT_TRUE(status["signedIn"]);
  EXPECT_FALSE(status["offline"]);
  EXPECT_EQ(status["name"], "Ada Host");
  EXPECT_EQ(status["workspaces"].size(), 2u);
  EXPECT_EQ(count(kMe), 2u);
  EXPECT_EQ(count("/oauth/token"), 1u);

  service_->clear();
  service_->script(kMe, json::array({{{"status", 401}, {"body", "{}"}}, {{"status", 401}, {"body", "{}"}}}));
  EXPECT_EQ(account(true).dump(), signed_out_status().dump());
  EXPECT_EQ(count(kMe), 2u);
  auto stored = stored_read();
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->refresh_token.empty());
  EXPECT_FALSE(stored->ent);
}

TEST_F(Service, MalformedAccountAnswersKeepTheStoredCopy) {
  sign_in();
  ASSERT_EQ(account(true)["name"], "Ada Host");
  const json answers[] = {
      {{"status", 200}, {"body", R"({"user":{"name":5},"workspaces":[]})"}},
      {{"status", 200}, {"body", R"({"workspaces":[{"id":"w","slug":null}]})"}},
      {{"status", 200}, {"body", R"({"workspaces":null})"}},
      {{"status", 200}, {"body", R"({"user":null,"workspaces":[]} trailing)"}},
      {{"status", 200}, {"body", "null"}},
      {{"status", 200}, {"repeat", "["}, {"count", 200000}},
      {{"status", 200}, {"repeat", "{\"user\":{\"name\":\"" + std::string(1000, 'x')}, {"count", 10000}},
      {{"status", 200}, {"body", "{\"a\":1}"}, {"stallMs", 25000}},
      {{"status", 500}, {"body", "broken"}},
      {{"status", 403}, {"body", "no"}},
  };
  for (const auto &a : answers) {
    service_->script(kMe, json::array({a}));
    testing::internal::CaptureStderr();
    json status = account(true);
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(status["signedIn"]) << a.dump().substr(0, 120);
    EXPECT_TRUE(status["offline"]) << a.dump().substr(0, 120);
    EXPECT_EQ(status["name"], "Ada Host");
    EXPECT_EQ(status["workspaces"].size(), 2u);
  }
}

TEST_F(Service, OfflineWithTheStoredCopyWhenTheServiceIsGone) {
  sign_in();
  ASSERT_EQ(account(true)["email"], "ada@example.org");
  hubtest::StandIn gone;
  ASSERT_TRUE(gone.ok());
  point_at(gone);
  gone.stop();
  // Reaching the token endpoint fails too: the stored copy answers, still signed in.
  Stored r = *stored_read();
  r.expires_at = 0;
  ASSERT_TRUE(stored_write(r));
  json status = account(true);
  EXPECT_TRUE(status["signedIn"]);
  EXPECT_TRUE(status["offline"]);
  EXPECT_EQ(status["email"], "ada@example.org");
  EXPECT_EQ(status["workspaces"].size(), 2u);
  EXPECT_EQ(stored_read()->refresh_token, r.refresh_token);
}

TEST_F(Service, WorkspaceChoiceTravelsAsAHeader) {
  sign_in();
  account(true);
  auto me = service_->requests(kMe);
  ASSERT_EQ(me.size(), 1u);
  EXPECT_FALSE(hubtest::has_header(me[0], "X-Corvo-Workspace"));
  EXPECT_EQ(hubtest::header(me[0], "Authorization"), "Bearer " + stored_read()->access_token);

  auto chosen = select_workspace("ws-2");
  ASSERT_TRUE(chosen) << chosen.error();
  EXPECT_EQ(stored_read()->workspace_id, "ws-2");
  me = service_->requests(kMe);
  EXPECT_EQ(hubtest::header(me.back(), "X-Corvo-Workspace"), "ws-2");

  ASSERT_TRUE(select_workspace("  \t"));
  EXPECT_FALSE(stored_read()->workspace_id);
  EXPECT_FALSE(hubtest::has_header(service_->requests(kMe).back(), "X-Corvo-Workspace"));

  ASSERT_TRUE(select_workspace("ws-gone"));  // the service does not list it: cleared after the refresh
  EXPECT_EQ(hubtest::header(service_->requests(kMe).back(), "X-Corvo-Workspace"), "ws-gone");
  EXPECT_FALSE(stored_read()->workspace_id);

  // A line feed in a stored value never reaches the service.
  Stored bad = *stored_read();
  bad.workspace_id = "ws-1\r\nX-Injected: 1";
  ASSERT_TRUE(stored_write(bad));
  size_t before = count(kMe);
  json status = account(true);
  EXPECT_TRUE(status["offline"]);
  EXPECT_EQ(count(kMe), before);
  for (const auto &request : service_->log()) EXPECT_FALSE(hubtest::has_header(request, "X-Injected"));
  bad.workspace_id.reset();
  ASSERT_TRUE(stored_write(bad));

  stored_delete();
  EXPECT_EQ(select_workspace("ws-1").error(), "chErr.signedOut");
}

// Values that could not travel in a header are refused where they enter, so none of them can leave the client
// wedged as "no network": a chosen workspace id, the ids of the account answer, the access token of a token answer.
TEST_F(Service, ValuesThatCannotTravelInAHeaderAreRefusedWhereTheyEnter) {
  sign_in();
  ASSERT_TRUE(select_workspace("ws-1"));
  for (const char *id : {"ws-1\nX-Injected: 1", "ws-1\r", "\x7f"}) {
    auto chosen = select_workspace(id);
    EXPECT_FALSE(chosen) << id;
    EXPECT_EQ(stored_read()->workspace_id, "ws-1") << id;
  }
  EXPECT_FALSE(account(true)["offline"]);
  EXPECT_EQ(hubtest::header(service_->requests(kMe).back(), "X-Corvo-Workspace"), "ws-1");

  // The account answer: a workspace with such an id is left out, the others stay.
  service_->configure({{"workspaces", json::array({{{"id", "ws-1"}, {"slug", "a"}, {"name", "A"}, {"role", "owner"}, {"can_podcast", true}},
                                                   {{"id", "ws-2\r\nX-Injected: 1"}, {"slug", "b"}, {"name", "B"}, {"role", "owner"}, {"can_podcast", true}}})},
                       {"workspace", {{"id", "ws-3\n"}, {"slug", "c"}}}});
  json status = account(true);
  EXPECT_FALSE(status["offline"]);
  ASSERT_EQ(status["workspaces"].size(), 1u);
  EXPECT_EQ(status["workspaces"][0]["id"], "ws-1");
  EXPECT_TRUE(status["workspace"].is_null());

  // A token answer whose access token holds a line feed is unreadable: the stored tokens stay and still work.
  Stored due = *stored_read();
  due.expires_at = 0;
  ASSERT_TRUE(stored_write(due));
  service_->script("/oauth/token", json::array({{{"status", 200},
      {"body", R"({"access_token":"at\r\nX-Injected: 1","refresh_token":"rt_next","expires_in":3600})"}}}));
  EXPECT_EQ(authed().error(), "chErr.server");
  EXPECT_EQ(stored_read()->access_token, due.access_token);
  EXPECT_EQ(stored_read()->refresh_token, due.refresh_token);
  auto again = authed();
  ASSERT_TRUE(again) << again.error();
  EXPECT_FALSE(account(true)["offline"]);
  for (const auto &request : service_->log()) EXPECT_FALSE(hubtest::has_header(request, "X-Injected"));
}

// The account copy is read from the keyring for every command, so it is bounded: the largest answer the client
// keeps whole fills it, and a longer one is kept in part (the first workspaces that fit), never refused: the host
// stays online. Only an answer beyond the body cap is unreadable (offline, the stored copy stays).
TEST_F(Service, TheAccountCopyIsBoundedAndALongerAnswerIsKeptInPart) {
  sign_in();
  auto workspaces = [](size_t count, size_t name_length) {
    json list = json::array();
    for (size_t i = 0; i < count; ++i)
      list.push_back({{"id", "ws-" + std::to_string(i)}, {"slug", "s"}, {"name", std::string(name_length, 'n')},
                      {"role", "member"}, {"can_podcast", true}});
    return list;
  };
  // The largest kept whole: every workspace the list may hold, names long enough to bring the record near its bound.
  const size_t name_length = kMaxRecordBytes / kMaxWorkspaces - 90;
  service_->configure({{"workspaces", workspaces(kMaxWorkspaces, name_length)}});
  json status = account(true);
  EXPECT_FALSE(status["offline"]);
  EXPECT_EQ(status["workspaces"].size(), kMaxWorkspaces);
  const size_t stored_size = stored_to_text(*stored_read())->size();
  EXPECT_LE(stored_size, kMaxRecordBytes);
  EXPECT_GT(stored_size, kMaxRecordBytes * 9 / 10);
  EXPECT_EQ(reads_back_from_the_copy()["workspaces"].size(), kMaxWorkspaces);

  struct Case {
    const char *what;
    size_t count, name_length, kept_at_least, kept_at_most;
  } cases[] = {
      {"one workspace too many", kMaxWorkspaces + 1, 1, kMaxWorkspaces, kMaxWorkspaces},
      {"a record past its bound", kMaxWorkspaces, 2 * name_length, kMaxWorkspaces / 3, kMaxWorkspaces * 2 / 3},
      {"20,000 workspaces", 20000, 1, kMaxWorkspaces, kMaxWorkspaces},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    service_->configure({{"workspaces", workspaces(c.count, c.name_length)}});
    status = account(true);
    EXPECT_FALSE(status["offline"]);
    const json &kept = status["workspaces"];
    EXPECT_GE(kept.size(), c.kept_at_least);
    EXPECT_LE(kept.size(), c.kept_at_most);
    for (size_t i = 0; i < kept.size(); ++i) EXPECT_EQ(kept[i]["id"], "ws-" + std::to_string(i));
    EXPECT_LE(stored_to_text(*stored_read())->size(), kMaxRecordBytes);
    EXPECT_TRUE(json::parse(reads_back_from_the_copy().dump())["workspaces"] == kept);
  }

  // Beyond the body cap the answer cannot be read at all: offline, and the copy stays as it was.
  const json before = json::parse(account(false).dump())["workspaces"];
  service_->configure({{"workspaces", workspaces(200000, 1)}});
  status = json::parse(account(true).dump());
  EXPECT_TRUE(status["offline"]);
  EXPECT_TRUE(status["workspaces"] == before);
}

TEST_F(Service, RefreshIsDueAfterADay) {
  EXPECT_EQ(refresh_if_due().dump(), signed_out_status().dump());
  EXPECT_EQ(account(false).dump(), signed_out_status().dump());
  EXPECT_EQ(service_->log().size(), 0u);

  sign_in();
  account(true);  // makes the account copy
  struct Case {
    int64_t age;
    bool due;
  } cases[] = {{86399, false}, {86400, true}, {0, false}, {-5, false}};
  for (const auto &c : cases) {
    bool checked = false;  // repeated when the second turns during the try: the age would move under it
    for (int attempt = 0; attempt < 10 && !checked; ++attempt) {
      const int64_t start = now_secs();
      Stored r = *stored_read();
      r.ent->checked_at = start - c.age;
      ASSERT_TRUE(stored_write(r));
      size_t before = count(kMe);
      json status = refresh_if_due();
      if (now_secs() != start) continue;
      EXPECT_TRUE(status["signedIn"]);
      EXPECT_EQ(count(kMe), before + (c.due ? 1 : 0)) << c.age;
      checked = true;
    }
    EXPECT_TRUE(checked) << c.age;
  }
  Stored r = *stored_read();
  r.ent.reset();
  ASSERT_TRUE(stored_write(r));
  size_t before = count(kMe);
  refresh_if_due();
  EXPECT_EQ(count(kMe), before + 1);
  r = Stored{};  // signed out: never due, even without an account copy
  ASSERT_TRUE(stored_write(r));
  before = service_->log().size();
  EXPECT_FALSE(refresh_if_due()["signedIn"]);
  EXPECT_EQ(service_->log().size(), before);
}

using hubtest::fake_browser;

std::vector<json> lines(const std::string &file) {
  std::vector<json> out;
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    json entry = json::parse(line, nullptr, false);
    if (!entry.is_discarded()) out.push_back(entry);
  }
  return out;
}

TEST_F(Service, SignInThroughTheBrowserStoresTheRecordAndSignsOut) {
  rig::TempDir dir;
  const std::string seen = dir.file("browser.log");
  auto result = login(fake_browser(*service_, seen, "favicon,idle"));
  ASSERT_TRUE(result) << result.error();
  EXPECT_TRUE((*result)["signedIn"]);
  EXPECT_FALSE((*result)["offline"]);
  EXPECT_EQ((*result)["name"], "Ada Host");
  EXPECT_EQ((*result)["workspaces"][0]["canPodcast"], true);

  auto authorize = service_->requests("/oauth/authorize");
  ASSERT_EQ(authorize.size(), 1u);
  EXPECT_EQ(hubtest::form_names(authorize[0]["query"]),
            (std::vector<std::string>{"response_type", "client_id", "redirect_uri", "scope", "state",
                                      "code_challenge", "code_challenge_method", "ui_locales"}));
  EXPECT_NE(authorize[0]["query"].get<std::string>().find("scope=apps+app%3Acorvocast+offline_access"),
            std::string::npos);
  EXPECT_NE(authorize[0]["query"].get<std::string>().find("ui_locales=sv"), std::string::npos);
  auto exchange = service_->requests("/oauth/token");
  ASSERT_EQ(exchange.size(), 1u);
  EXPECT_EQ(hubtest::form_names(exchange[0]["body"]),
            (std::vector<std::string>{"grant_type", "code", "redirect_uri", "client_id", "code_verifier"}));

  ASSERT_TRUE(rig::wait_until([&] { return lines(seen).size() == 3; }));
  auto browser = lines(seen);
  EXPECT_EQ(browser[1]["status"], 404);  // the favicon request
  EXPECT_EQ(browser[1]["length"], "0");
  EXPECT_EQ(browser[2]["status"], 200);
  EXPECT_EQ(browser[2]["type"], "text/html; charset=utf-8");
  EXPECT_NE(browser[2]["body"].get<std::string>().find("Du är inloggad i CorvoCast"), std::string::npos);

  auto stored = stored_read();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->client_id, "corvocast-mac");
  EXPECT_FALSE(stored->workspace_id);
  EXPECT_FALSE(hubtest::has_header(service_->requests(kMe).back(), "X-Corvo-Workspace"));
  EXPECT_EQ(account(false).dump(), result->dump());

  logout();
  auto revoke = service_->requests("/oauth/revoke");
  ASSERT_EQ(revoke.size(), 1u);
  EXPECT_EQ(revoke[0]["body"], "token=" + stored->refresh_token + "&client_id=corvocast-mac");
  EXPECT_FALSE(stored_read());
  logout();  // nothing stored: no request, no failure
  EXPECT_EQ(service_->requests("/oauth/revoke").size(), 1u);
}

TEST_F(Service, SignInRefusalsStoreNothing) {
  struct Case {
    json authorize;
    std::string key, page;
  } cases[] = {
      {{{"error", "access_denied"}}, "chErr.cancelled", "Inloggningen avbröts"},
      {{{"state", "wrong"}}, "chErr.state", "Inloggningen avbröts"},
      {{{"state", "upper"}}, "chErr.state", "Inloggningen avbröts"},
      {{{"code", "drop"}}, "chErr.cancelled", "Inloggningen avbröts"},
  };
  for (const auto &c : cases) {
    rig::TempDir dir;
    service_->configure({{"authorize", c.authorize}});
    auto result = login(fake_browser(*service_, dir.file("b.log")));
    EXPECT_EQ(result.error(), c.key) << c.authorize.dump();
    // The browser writes down the page once it has read it, a moment after the sign-in ended.
    ASSERT_TRUE(rig::wait_until([&] { return lines(dir.file("b.log")).size() == 2; }));
    auto browser = lines(dir.file("b.log"));
    EXPECT_NE(browser[1]["body"].get<std::string>().find(c.page), std::string::npos);
    EXPECT_FALSE(stored_read());
  }
  EXPECT_EQ(count("/oauth/token"), 0u);

  // The service refuses the code exchange: a sign-in error, nothing stored.
  service_->configure({{"authorize", json::object()}});
  service_->script("/oauth/token", json::array({{{"status", 400}, {"body", "code expired"}}}));
  rig::TempDir dir;
  EXPECT_EQ(login(fake_browser(*service_, dir.file("b.log"))).error(), "chErr.auth");
  EXPECT_FALSE(stored_read());
  EXPECT_EQ(login([](const std::string &) { return false; }).error(), "chErr.browser");
}

TEST_F(Service, ANewerSignInOrACancelEndsTheWaitingOne) {
  cancel_login();  // nothing waits: nothing happens

  std::atomic<bool> opened{false};
  auto quiet = [&opened](const std::string &) {
    opened = true;
    return true;
  };
  auto first = std::async(std::launch::async, [&] { return login(quiet); });
  ASSERT_TRUE(rig::wait_until([&] { return opened.load(); }));
  rig::TempDir dir;
  auto second = login(fake_browser(*service_, dir.file("b.log")));
  EXPECT_EQ(first.get().error(), "chErr.cancelled");
  ASSERT_TRUE(second) << second.error();
  EXPECT_TRUE((*second)["signedIn"]);

  opened = false;
  auto third = std::async(std::launch::async, [&] { return login(quiet); });
  ASSERT_TRUE(rig::wait_until([&] { return opened.load(); }));
  cancel_login();
  EXPECT_EQ(third.get().error(), "chErr.cancelled");
  EXPECT_TRUE(stored_read()->refresh_token.size());  // the earlier sign-in is untouched

  point_at(*service_, 1);
  EXPECT_EQ(login(quiet).error(), "chErr.timeout");
}

// A service answering 307 or 308 towards another origin (trusted by the same CA) never gets the request repeated
// there: not the refresh token, not the sign-in code with its verifier, not the revoked token, not a transcript,
// not the create form. The redirect is the answer.
TEST_F(Service, NoRequestFollowsARedirectToAnotherOrigin) {
  hubtest::StandIn elsewhere(*service_);
  ASSERT_TRUE(elsewhere.ok());
  rig::TempDir dir;
  const std::string api = "/api/integrations/corvocast/v1";
  std::ofstream(dir.file("episode.m4a"), std::ios::binary) << std::string(3000, 'a');
  struct Case {
    const char *name;
    std::string path;
    std::function<std::string()> act;  // answers the error key ("" for none)
    const char *key;
  };
  Stored before;
  const Case cases[] = {
      {"token refresh", "/oauth/token", [&] { before = sign_in(0); return authed().error(); }, "chErr.network"},
      {"code exchange", "/oauth/token",
       [&] { return login(fake_browser(*service_, dir.file("browser.log"))).error(); }, "chErr.server"},
      {"revoke", "/oauth/revoke", [&] { sign_in(); logout(); return std::string(); }, ""},
      {"transcript metadata", api + "/metadata",
       [&] { sign_in(); return write_text("Ett tillräckligt långt transkript här.", std::nullopt, std::nullopt).error(); },
       "chErr.server"},
      {"create form", api + "/episodes", [&] {
         sign_in();
         PublishReq req;
         req.audio_path = dir.file("episode.m4a");
         req.show_id = "show-1";
         req.title = "Avsnitt";
         req.client_request_id = "req-7";
         return publish(req, [](const cc::json &) {}).error();
       },
       "chErr.server"},
  };
  for (int status : {307, 308}) {
    for (const Case &c : cases) {
      SCOPED_TRACE(std::string(c.name) + " " + std::to_string(status));
      service_->clear();
      elsewhere.clear();
      stored_delete();
      service_->script(c.path, json::array({{{"status", status},
                                             {"body", ""},
                                             {"headers", {{"Location", elsewhere.origin() + c.path}}}}}));
      testing::internal::CaptureStderr();
      const std::string key = c.act();
      testing::internal::GetCapturedStderr();
      EXPECT_EQ(key, c.key);
      EXPECT_EQ(count(c.path), 1u);
      EXPECT_EQ(elsewhere.log().size(), 0u) << elsewhere.log().dump().substr(0, 400);
      if (std::string(c.name) == "token refresh") {
        auto stored = stored_read();
        ASSERT_TRUE(stored);
        EXPECT_EQ(stored->refresh_token, before.refresh_token);
      }
    }
  }
}

}  // namespace
