// The sign-in commands through corvocast-host, as the page calls them: the stand-in browser (given as the URL
// opener by the test-only setting) signs in against the stand-in service; the record lands in the private
// gnome-keyring. Without a Secret Service the sign-in fails with "chErr.keychain" and the account reads signed out.
#include "host_process.h"
#include "standin.h"

#include <gtest/gtest.h>

#include <fstream>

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

TEST(HubCommands, WithoutASecretServiceNothingIsStored) {
  hubtest::StandIn service;
  ASSERT_TRUE(service.ok());
  rig::TempDir dir;
  auto env = host_env(service, dir.file("browser.log"));
  env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + dir.file("no-bus");
  hosttest::HostProcess host(env);
  auto login = host.call("ch_login", json::object(), kLimit);
  EXPECT_EQ(login.error(), "chErr.keychain");
  EXPECT_EQ(service.requests("/oauth/token").size(), 1u);  // the code was exchanged, then nowhere to keep it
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
