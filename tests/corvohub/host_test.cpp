// The sign-in commands through corvocast-host, as the page calls them: the stand-in browser (given as the URL
// opener by the test-only setting) signs in against the stand-in service; the record lands in the private
// gnome-keyring. Without a Secret Service the sign-in fails with "chErr.keychain" and the account reads signed out.
#include "tests/corvohub/standin.h"
#include "tests/host/host_process.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

namespace {

using hubtest::json;

std::map<std::string, std::string> host_env(const hubtest::StandIn &service, const std::string &browser_log) {
  return {{"CORVOCAST_TEST_HOOKS", "1"},
          {"CORVOCAST_HUB_API", service.origin()},
          {"CORVOCAST_HUB_CA", service.ca()},
          {"CORVOCAST_TEST_URL_OPENER", CORVOHUB_TEST_DIR "/fake-browser.mjs"},
          {"FAKE_BROWSER_CA", service.ca()},
          {"FAKE_BROWSER_LOG", browser_log},
          {"LANGUAGE", "sv_SE"},
          {"LANG", "sv_SE.UTF-8"}};
}

// Every call may wait for the host's start on a loaded machine; none should come near this.
constexpr int kLimit = 180000;

const std::string kSignedOut =
    R"({"signedIn":false,"offline":false,"name":"","email":"","workspace":null,"workspaces":[]})";

TEST(HubCommands, SignInAccountWorkspaceAndSignOut) {
  hubtest::StandIn service;
  ASSERT_TRUE(service.ok());
  rig::TempDir dir;
  hosttest::HostProcess host(host_env(service, dir.file("browser.log")));

  auto status = host.call("ch_account", {{"refresh", false}}, kLimit);
  ASSERT_TRUE(status.ok()) << status.error();
  EXPECT_EQ(status.value().dump(), json::parse(kSignedOut).dump());
  EXPECT_TRUE(host.call("ch_cancel_login", json::object(), kLimit).ok());  // nothing waits

  auto login = host.call("ch_login", json::object(), kLimit);
  ASSERT_TRUE(login.ok()) << login.error();
  EXPECT_EQ(login.value()["signedIn"], true);
  EXPECT_EQ(login.value()["name"], "Ada Host");
  EXPECT_EQ(login.value()["workspaces"].size(), 2u);
  auto me = service.requests("/api/integrations/apps/v1/me");
  ASSERT_EQ(me.size(), 1u);
  EXPECT_EQ(hubtest::header(me[0], "Accept-Language"), "sv");
  EXPECT_EQ(hubtest::header(me[0], "User-Agent"), "CorvoCast/1.4.3");
  EXPECT_FALSE(hubtest::has_header(me[0], "X-Corvo-Workspace"));

  // Just checked: not due, nothing sent.
  auto due = host.call("ch_refresh_if_due", json::object(), kLimit);
  ASSERT_TRUE(due.ok());
  EXPECT_EQ(due.value(), login.value());
  EXPECT_EQ(service.requests("/api/integrations/apps/v1/me").size(), 1u);

  auto chosen = host.call("ch_select_workspace", {{"id", "ws-2"}}, kLimit);
  ASSERT_TRUE(chosen.ok()) << chosen.error();
  EXPECT_EQ(hubtest::header(service.requests("/api/integrations/apps/v1/me").back(), "X-Corvo-Workspace"), "ws-2");
  EXPECT_FALSE(host.call("ch_select_workspace", json::object(), kLimit).ok());  // the id is required

  ASSERT_TRUE(host.call("ch_logout", json::object(), kLimit).ok());
  EXPECT_EQ(service.requests("/oauth/revoke").size(), 1u);
  EXPECT_EQ(host.call("ch_account", {{"refresh", true}}, kLimit).value().dump(), json::parse(kSignedOut).dump());
  EXPECT_EQ(host.call("ch_select_workspace", {{"id", "ws-1"}}, kLimit).error(), "chErr.signedOut");
}

// Shows, generated text and publishing as the page calls them after signing in through the stand-in browser: the
// progress events reach the page in order, a cancel stops a slowly read upload, a malformed request is refused
// before anything is sent.
TEST(HubCommands, ShowsTextAndPublishing) {
  hubtest::StandIn service;
  ASSERT_TRUE(service.ok());
  rig::TempDir dir;
  hosttest::HostProcess host(host_env(service, dir.file("browser.log")));
  EXPECT_EQ(host.call("ch_list_shows", json::object(), kLimit).error(), "chErr.signedOut");
  ASSERT_TRUE(host.call("ch_login", json::object(), kLimit).ok());

  auto shows = host.call("ch_list_shows", json::object(), kLimit);
  ASSERT_TRUE(shows.ok()) << shows.error();
  ASSERT_EQ(shows.value().size(), 2u);
  EXPECT_EQ(shows.value()[1]["title"], "Morning Notes");
  EXPECT_EQ(shows.value()[1]["currentSeason"], nullptr);

  auto text = host.call("ch_write_text", {{"transcript", "Idag pratar vi om fåglar, vinter och långa promenader."},
                                          {"showId", "show-1"}, {"workingTitle", "Fåglar"}}, kLimit);
  ASSERT_TRUE(text.ok()) << text.error();
  EXPECT_EQ(text.value()["titles"][0], "Fåglar: samtalet");
  EXPECT_EQ(host.call("ch_write_text", {{"transcript", "kort"}}, kLimit).error(), "chErr.shortTranscript");

  const std::string path = dir.file("Avsnitt 1.m4a");
  {
    std::ofstream out(path, std::ios::binary);
    out << std::string(300000, 'a');
  }
  json req = {{"audioPath", path},   {"showId", "show-1"},     {"title", "Fåglar"},      {"description", "<p>d</p>"},
              {"showNotes", ""},     {"transcript", ""},       {"season", 2},            {"episodeNumber", nullptr},
              {"publish", true},     {"clientRequestId", "c-1"}};
  json bad = req;
  bad["season"] = 2.5;
  auto refused = host.call("ch_publish_episode", {{"req", bad}}, kLimit);
  EXPECT_NE(refused.error().find("invalid args `req` for command `ch_publish_episode`"), std::string::npos)
      << refused.error();
  EXPECT_TRUE(service.requests("/api/integrations/corvocast/v1/episodes/upload-url").empty());

  auto published = host.call("ch_publish_episode", {{"req", req}}, kLimit);
  ASSERT_TRUE(published.ok()) << published.error();
  EXPECT_EQ(published.value()["studioUrl"], service.origin() + "/studio/episodes/ep-1");
  auto episodes = service.control("/_test/episodes");
  ASSERT_EQ(episodes.size(), 1u);
  EXPECT_EQ(episodes[0]["fields"][2], json::array({"title", "Fåglar"}));
  auto progress = host.events("ch-progress");
  ASSERT_GE(progress.size(), 3u);
  EXPECT_EQ(progress.front().value["payload"], json::parse(R"({"frac":0,"stage":"uploading"})"));
  EXPECT_EQ(progress.back().value["payload"], json::parse(R"({"frac":1,"stage":"finishing"})"));
  double last = -1;
  for (size_t i = 1; i + 1 < progress.size(); ++i) {
    double frac = progress[i].value["payload"]["frac"];
    EXPECT_GT(frac, last);
    last = frac;
  }
  EXPECT_EQ(last, 1.0);

  // Cancel while the service reads slowly.
  const std::string big = dir.file("lang.wav");
  {
    std::ofstream out(big, std::ios::binary);
    out << std::string(12 << 20, 'b');
  }
  service.configure({{"uploadChunkDelayMs", 400}});
  req["audioPath"] = big;
  int id = host.send("ch_publish_episode", {{"req", req}});
  // The reader has taken the first piece of the second upload and pauses after each: the upload is under way.
  ASSERT_TRUE(rig::wait_until([&] {
    json up = service.requests("/upload");
    return up.size() == 2 && up[1]["bytes"].get<size_t>() > 0;
  }, std::chrono::seconds(60)));
  auto cancel = host.call("ch_cancel_publish", json::object(), kLimit);
  ASSERT_TRUE(cancel.ok());
  auto cancelled = host.wait(id, kLimit);
  EXPECT_EQ(cancelled.error(), "err.cancelled");
  // Cut short: at one piece per 400 ms the whole file would still be arriving.
  json up = service.requests("/upload");
  ASSERT_EQ(up.size(), 2u);
  EXPECT_FALSE(up[1]["complete"].get<bool>());
  EXPECT_LT(up[1]["bytes"].get<size_t>(), size_t{12} << 20);
  EXPECT_EQ(service.control("/_test/episodes").size(), 1u);
}

// A cancel that the page sends right behind its request, before a worker has started on it, is kept: the sign-in
// ends cancelled without opening the browser, the publish ends cancelled without creating an episode. A request
// that comes after the cancel runs normally.
TEST(HubCommands, ACancelRightBehindItsRequestIsKept) {
  hubtest::StandIn service;
  ASSERT_TRUE(service.ok());
  rig::TempDir dir;
  hosttest::HostProcess host(host_env(service, dir.file("browser.log")));

  auto login = host.send_together({{"ch_login", json::object()}, {"ch_cancel_login", json::object()}});
  EXPECT_EQ(host.wait(login[0], kLimit).error(), "chErr.cancelled");
  EXPECT_TRUE(host.wait(login[1], kLimit).ok());
  EXPECT_TRUE(service.requests("/oauth/token").empty());
  ASSERT_TRUE(host.call("ch_login", json::object(), kLimit).ok());

  const std::string path = dir.file("Avsnitt 2.m4a");
  {
    std::ofstream out(path, std::ios::binary);
    out << std::string(300000, 'a');
  }
  const json req = {{"audioPath", path}, {"showId", "show-1"}, {"title", "Snö"},     {"description", "d"},
                    {"showNotes", ""},   {"transcript", ""},     {"season", nullptr}, {"episodeNumber", nullptr},
                    {"publish", false},  {"clientRequestId", "c-2"}};
  auto publish = host.send_together({{"ch_publish_episode", {{"req", req}}}, {"ch_cancel_publish", json::object()}});
  EXPECT_EQ(host.wait(publish[0], kLimit).error(), "err.cancelled");
  EXPECT_TRUE(host.wait(publish[1], kLimit).ok());
  EXPECT_TRUE(service.control("/_test/episodes").empty());

  auto published = host.call("ch_publish_episode", {{"req", req}}, kLimit);
  ASSERT_TRUE(published.ok()) << published.error();
  EXPECT_EQ(service.control("/_test/episodes").size(), 1u);
}

TEST(HubCommands, WithoutASecretServiceNothingIsStored) {
  hubtest::StandIn service;
  ASSERT_TRUE(service.ok());
  rig::TempDir dir;
  auto env = host_env(service, dir.file("browser.log"));
  env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + dir.file("no-bus");
  hosttest::HostProcess host(env);
  auto login = host.call("ch_login", json::object(), kLimit);
  EXPECT_EQ(login.error(), "chErr.keychain");
  // Found before the browser opens: nothing is asked of the service, no tokens are issued.
  EXPECT_TRUE(service.log().empty());
  EXPECT_FALSE(std::ifstream(dir.file("browser.log")).good());
  EXPECT_EQ(host.call("ch_account", {{"refresh", true}}, kLimit).value().dump(), json::parse(kSignedOut).dump());
}

TEST(HubCommands, WithoutASessionBusNoBusIsStarted) {
  hubtest::StandIn service;
  ASSERT_TRUE(service.ok());
  rig::TempDir dir, runtime;
  auto env = host_env(service, dir.file("browser.log"));
  env["DBUS_SESSION_BUS_ADDRESS"] = "";  // removed
  env["XDG_RUNTIME_DIR"] = runtime.path();
  env["DISPLAY"] = ":987";                // an X11 autolaunch would be tried here
  hosttest::HostProcess host(env);
  EXPECT_EQ(host.call("ch_account", {{"refresh", false}}, kLimit).value().dump(), json::parse(kSignedOut).dump());
  EXPECT_EQ(host.call("ch_login", json::object(), kLimit).error(), "chErr.keychain");
}

}  // namespace
