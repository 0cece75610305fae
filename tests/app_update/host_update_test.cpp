// The update commands and the "app-update" event through corvocast-host, against the loopback update server.
#include "tests/app_update/update_rig.h"
#include "tests/host/host_process.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

using namespace updtest;
using hosttest::HostProcess;

class HostUpdate : public ::testing::Test {
 protected:
  // Builds the one archive most tests serve: an executable bin/corvocast and a readme, signed with
  // the "release" key and the trusted comment "version:1.5.0", so a manifest can point at it by
  // its signature.
  HostUpdate() {
    key = server.make_key("release");
    const std::string archive =
        make_targz({{"bin/corvocast", 'f', "new program 1.5.0", "", 0755}, {"share/readme", 'f', "x"}});
    const std::string file = server.write("update.tar.gz", archive);
    signature = server.sign(file, key, "version:1.5.0");
  }

  // The language given here goes into LANGUAGE and shows up as the manifest query: "sv" gives
  // "?lang=sv", "en_GB" gives "?lang=en". LC_ALL and LC_MESSAGES are emptied so that they cannot
  // override it.
  std::map<std::string, std::string> env(const std::string &language) const {
    return {{"HOME", home.path()},
            {"XDG_DATA_HOME", home.file("data")},
            {"XDG_CONFIG_HOME", home.file("config")},
            {"LANGUAGE", language},
            {"LANG", "C.UTF-8"},
            {"LC_ALL", ""},
            {"LC_MESSAGES", ""},
            {"CORVOCAST_TEST_HOOKS", "1"},
            {"CORVOCAST_UPDATE_HOST", server.base()},
            {"CORVOCAST_UPDATE_PUBKEY", key.pub_base64},
            {"CORVOCAST_UPDATE_CA", server.ca_file()},
            {"CORVOCAST_UPDATE_ROOT", install.root()}};
  }

  // Waits until the last "app-update" event is one that ends a check.
  static std::vector<json> wait_for_end(HostProcess &host) {
    std::vector<json> payloads;
    rig::wait_until(
        [&] {
          // host.events returns every event seen so far, so the list is rebuilt on each poll
          // rather than appended to.
          payloads.clear();
          for (const auto &line : host.events("app-update")) payloads.push_back(line.value["payload"]);
          if (payloads.empty()) return false;
          // "checking" and "downloading" are intermediate states, so polling goes on until the
          // latest payload reaches one of the three final states or 30 seconds pass.
          const std::string last = payloads.back()["status"];
          return last == "ready" || last == "up_to_date" || last == "failed";
        },
        std::chrono::seconds(30));
    return payloads;
  }

  rig::TempDir home;
  UpdateServer server;
  Install install;
  Key key;
  std::string signature;
};

TEST_F(HostUpdate, CheckForUpdatesEmitsTheStatesInOrderAndInstalls) {
  ASSERT_TRUE(server.ok());
  server.routes({{kManifestPath,
                  {{"body", json{{"version", "1.5.0"}, {"notes", "Snabbare export"},
                                 {"url", server.base() + "/dl/update.tar.gz"}, {"signature", signature}}
                                .dump()}}},
                 {"/dl/update.tar.gz", {{"file", server.path("update.tar.gz")}}}});
  HostProcess host(env("sv"));
  // This is the first call on a fresh host, so its reply carries id 1; the whole reply line is
  // compared, not only its value.
  EXPECT_EQ(host.call("is_appstore").line, (json{{"id", 1}, {"ok", true}, {"value", false}}));
  EXPECT_EQ(host.call("updates_supported").value(), true);
  // The call answers at once with null; progress arrives only through "app-update" events, which
  // wait_for_end collects.
  const auto answer = host.call("check_for_updates");
  EXPECT_TRUE(answer.ok());
  EXPECT_TRUE(answer.value().is_null());

  const auto payloads = wait_for_end(host);
  ASSERT_EQ(payloads.size(), 3u);
  EXPECT_EQ(payloads[0], (json{{"status", "checking"}, {"version", nullptr}, {"notes", nullptr}, {"error", nullptr},
                               {"requested", true}}));
  EXPECT_EQ(payloads[1], (json{{"status", "downloading"}, {"version", "1.5.0"}, {"notes", "Snabbare export"},
                               {"error", nullptr}, {"requested", true}}));
  EXPECT_EQ(payloads[2], (json{{"status", "ready"}, {"version", "1.5.0"}, {"notes", "Snabbare export"},
                               {"error", nullptr}, {"requested", true}}));
  EXPECT_EQ(install.current(), "versions/1.5.0");
  const auto requests = server.requests();
  // Exactly two requests are expected, the manifest and then the archive; a retry or a second
  // manifest fetch would fail here.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0]["path"], kManifestPath);
  EXPECT_EQ(requests[0]["query"], "?lang=sv");

  // The same process installed it: the next check only says so, without a request.
  host.call("check_for_updates");
  // Three events came from the first check, so the fourth belongs to the second check. Its notes
  // are null, and the request count stays at 2.
  ASSERT_TRUE(rig::wait_until([&] { return host.events("app-update").size() == 4; }));
  EXPECT_EQ(host.events("app-update")[3].value["payload"]["status"], "ready");
  EXPECT_EQ(host.events("app-update")[3].value["payload"]["notes"], nullptr);
  EXPECT_EQ(server.requests().size(), 2u);
}

TEST_F(HostUpdate, EnglishAndNoNewerVersion) {
  ASSERT_TRUE(server.ok());
  // A 204 reply with no body stands for "no newer version", so the check ends in up_to_date
  // without any download.
  server.routes({{kManifestPath, {{"status", 204}}}});
  HostProcess host(env("en_GB"));
  host.call("check_for_updates");
  const auto payloads = wait_for_end(host);
  ASSERT_EQ(payloads.size(), 2u);
  EXPECT_EQ(payloads[0]["status"], "checking");
  EXPECT_EQ(payloads[1], (json{{"status", "up_to_date"}, {"version", "1.4.3"}, {"notes", nullptr}, {"error", nullptr},
                               {"requested", true}}));
  ASSERT_FALSE(server.requests().empty());
  // The region is dropped from en_GB, leaving only the language code in the query.
  EXPECT_EQ(server.requests()[0]["query"], "?lang=en");
  EXPECT_EQ(install.current(), "versions/1.4.3");
}

// Quitting while an update unpacks leaves no unpack folder behind, and the old version stays current: whether the
// quit comes as the folder is made, with its first files written, or half-way through.
TEST_F(HostUpdate, QuitWhileUnpackingLeavesNothing) {
  ASSERT_TRUE(server.ok());
  // Many small files: the unpacking keeps making new ones, which is what a removal racing it would miss.
  constexpr int kFiles = 3000;
  std::vector<Entry> entries{{"bin/corvocast", 'f', "new program 1.5.0", "", 0755}};
  // Each file holds 16 << 10 = 16384 bytes, so the 3000 files come to about 48 MiB unpacked,
  // enough to keep the unpacking busy while the quit arrives.
  for (int i = 0; i < kFiles; ++i) entries.emplace_back("share/f" + std::to_string(i), 'f', std::string(16 << 10, 'z'));
  const std::string file = server.write("big.tar.gz", make_targz(entries));
  server.routes({{kManifestPath,
                  {{"body", json{{"version", "1.5.0"}, {"url", server.base() + "/dl/big.tar.gz"},
                                 {"signature", server.sign(file, key, "version:1.5.0")}}
                                .dump()}}},
                 {"/dl/big.tar.gz", {{"file", file}}}});
  auto incoming = [&] {
    std::vector<std::string> out;
    std::error_code ec;
    // Passing ec means a missing versions folder gives an empty list instead of throwing.
    for (const auto &e : std::filesystem::directory_iterator(install.root() + "/versions", ec))
      if (e.path().filename().string().rfind(".incoming-", 0) == 0) out.push_back(e.path().string());
    return out;
  };
  // How many of the files are written when the quit comes (0: the folder exists, nothing in share/ yet).
  auto written = [&] {
    size_t most = 0;
    std::error_code ec;
    for (const auto &folder : incoming()) {
      size_t n = 0;
      // Until share/ exists the iterator sets ec and the count stays 0. That is why the first
      // case, which waits for 0 files, fires as soon as the folder appears.
      for (auto it = std::filesystem::directory_iterator(folder + "/share", ec); !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) ++n;
      most = std::max(most, n);
    }
    return most;
  };
  // The quit comes at three points in turn: the folder just made, one file written, and 1500 of
  // the 3000 written. Each case starts a new host against the same install.
  for (const size_t files : {size_t{0}, size_t{1}, size_t{kFiles / 2}}) {
    SCOPED_TRACE(files);
    HostProcess host(env("en"));
    host.call("check_for_updates");
    ASSERT_TRUE(rig::wait_until([&] { return !incoming().empty() && written() >= files; }, std::chrono::seconds(60)));
    host.send("quit_app");
    // A clean exit with status 0 is required, and then no ".incoming-" folder may remain.
    EXPECT_EQ(host.wait_exit(30000), 0);
    EXPECT_EQ(incoming(), std::vector<std::string>{});
    EXPECT_EQ(install.current(), "versions/1.4.3");
  }
}

TEST_F(HostUpdate, NotAnInstallIsNotSupported) {
  auto vars = env("en");
  // With no versions/ and no current under the root, updates_supported is false, while is_appstore
  // still answers false.
  vars["CORVOCAST_UPDATE_ROOT"] = home.path();  // a folder without versions/ and current
  HostProcess host(vars);
  EXPECT_EQ(host.call("updates_supported").value(), false);
  EXPECT_EQ(host.call("is_appstore").value(), false);
}

}  // namespace
