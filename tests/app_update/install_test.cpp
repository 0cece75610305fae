// The install a user gets, end to end on loopback: scripts/install.sh installs a Release 1.4.3 built without test
// switches, scripts/release.sh makes signed 1.5.0 and 1.6.0 releases, and the installed window updates itself from
// a loopback feed, one version per start. The versions are built with the feed's address, key and CA as CMake
// settings, since a build without test switches takes nothing from the environment; the environment names a decoy
// feed, another key and another install, and the program must ignore them all.
#include "tests/app_update/update_rig.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;
using namespace updtest;

std::string manifest_path(const std::string &version) {
  return "/api/app/updates/corvocast-linux/linux/x86_64/" + version;
}

class InstalledUpdate : public ::testing::Test {
 protected:
  InstalledUpdate() {
    key = server.make_key("release");
    other = server.make_key("other");
    // A home folder as a user may have it: letters beyond ASCII, blanks, "%" and "\"; the install runs in the C
    // locale.
    root = home.file("Användare 100% klar\\ny/corvocast");
    for (const char *folder : {"data", "config", "cache", "state", "runtime", "hooks"})
      fs::create_directories(home.file(folder));
    fs::permissions(home.file("runtime"), fs::perms::owner_all);
  }

  // The scripts' environment: this user's home, the build's caches, the compile jobs the suite was given (three
  // when it names none).
  std::map<std::string, std::string> script_env() const {
    const char *jobs = std::getenv("CORVOCAST_JOBS");
    std::map<std::string, std::string> env{{"HOME", home.path()},
                                           {"LC_ALL", "C"},
                                           {"LANG", "C"},
                                           {"XDG_DATA_HOME", home.file("data")},
                                           {"CORVOCAST_CACHE", CORVOCAST_E2E_CACHE},
                                           {"CORVOCAST_JOBS", jobs && *jobs ? jobs : "3"}};
    if (std::string(CORVOCAST_E2E_CCACHE_DIR).size()) {
      env["CCACHE_DIR"] = CORVOCAST_E2E_CCACHE_DIR;
      env["CMAKE_C_COMPILER_LAUNCHER"] = "ccache";
      env["CMAKE_CXX_COMPILER_LAUNCHER"] = "ccache";
    }
    return env;
  }

  // The feed's address, key and CA, built in.
  std::vector<std::string> feed_settings() const {
    return {"--", "-DCORVOCAST_UPDATE_HOST=" + server.base(), "-DCORVOCAST_UPDATE_PUBKEY=" + key.pub_base64,
            "-DCORVOCAST_UPDATE_CA_FILE=" + server.ca_file()};
  }

  int script(std::vector<std::string> argv) const {
    argv.insert(argv.begin(), {"bash", std::string(CORVOCAST_SOURCE_DIR) + "/scripts/" + argv[0]});
    argv.erase(argv.begin() + 2);
    for (const auto &s : feed_settings()) argv.push_back(s);
    rig::Child child(argv, script_env());
    return child.wait();
  }

  // The installed program's environment: every test override, which it must ignore; the C locale.
  std::map<std::string, std::string> window_env(const std::string &pubkey_in_env) const {
    return {{"HOME", home.path()},
            {"XDG_DATA_HOME", home.file("data")},
            {"XDG_CONFIG_HOME", home.file("config")},
            {"XDG_CACHE_HOME", home.file("cache")},
            {"XDG_STATE_HOME", home.file("state")},
            {"XDG_RUNTIME_DIR", home.file("runtime")},
            {"LANGUAGE", "en_US"},
            {"LC_ALL", "C"},
            {"WEBKIT_DISABLE_COMPOSITING_MODE", "1"},
            {"CORVOCAST_TEST_HOOKS", home.file("hooks")},
            {"CORVOCAST_UPDATE_HOST", decoy.base()},
            {"CORVOCAST_UPDATE_PUBKEY", pubkey_in_env},
            {"CORVOCAST_UPDATE_CA", decoy.ca_file()},
            {"CORVOCAST_UPDATE_ROOT", decoy_install.root()},
            {"CORVOCAST_HUB_API", decoy.base()},
            {"CORVOCAST_MODEL_HUB", decoy.base()}};
  }

  // Starts the installed program through its launcher.
  rig::Child start(const std::string &pubkey_in_env) const {
    return rig::Child({home.file(".local/bin/corvocast")}, window_env(pubkey_in_env));
  }

  // Starts the installed program through its desktop entry with GLib's launcher, which exits once it has started
  // it.
  rig::Child start_entry(const std::string &pubkey_in_env, const std::string &entry) const {
    return rig::Child({"gio", "launch", entry}, window_env(pubkey_in_env));
  }

  // Stops the program started from `exe` (the one the desktop entry started), by its process id.
  static void stop_installed(const std::string &exe) {
    std::error_code ec;
    const auto wanted = fs::canonical(exe, ec);
    for (const auto &e : fs::directory_iterator("/proc", ec)) {
      std::error_code link_ec;
      const auto running = fs::read_symlink(e.path() / "exe", link_ec);
      if (link_ec || running != wanted) continue;
      const pid_t pid = std::atoi(e.path().filename().c_str());
      if (pid <= 0) continue;
      ::kill(pid, SIGTERM);
      rig::wait_until([&] { return ::kill(pid, 0) != 0; }, std::chrono::seconds(30));
    }
  }

  std::string current() const {
    std::error_code ec;
    return fs::read_symlink(root + "/current", ec).string();
  }

  std::vector<std::string> versions() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto &e : fs::directory_iterator(root + "/versions", ec)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  // Whether the feed was asked for `path` by the program of `version`.
  bool asked(const std::string &path, const std::string &version) const {
    for (const auto &r : server.requests())
      if (r["path"] == path && r["agent"] == "CorvoCast/" + version) return true;
    return false;
  }

  rig::TempDir home;
  UpdateServer server, decoy;
  Install decoy_install;
  Key key, other;
  std::string root;
};

TEST_F(InstalledUpdate, InstallUpdatesItselfOneVersionPerStartAndIgnoresTheEnvironment) {
  ASSERT_TRUE(server.ok());
  ASSERT_TRUE(decoy.ok());
  decoy.routes({{"/", {{"status", 204}}}});

  // The install command: a Release 1.4.3 in the versioned layout, a launcher and a desktop entry of current.
  ASSERT_EQ(script({"install.sh", "--prefix", root, "--version", "1.4.3", "--build-dir", CORVOCAST_E2E_BUILD_DIR}), 0);
  EXPECT_EQ(current(), "versions/1.4.3");
  EXPECT_EQ(fs::status(root + "/versions/1.4.3").permissions(), fs::perms(0755));
  const std::string program = fs::canonical(root).string() + "/current/bin/corvocast";
  EXPECT_NE(read_file(home.file(".local/bin/corvocast")).find("'" + program + "'"), std::string::npos);
  const std::string entry_file = home.file("data/applications/app.corvo.corvocast.desktop");
  const std::string entry = read_file(entry_file);
  EXPECT_NE(entry.find("MimeType=audio/wav;"), std::string::npos) << entry;
  // The entry is valid and its icon is the one installed in the hicolor theme under the install's share folder.
  const auto valid = rig::run({"desktop-file-validate", entry_file});
  EXPECT_EQ(valid.status, 0) << valid.out;
  EXPECT_TRUE(fs::is_regular_file(root + "/current/share/icons/hicolor/scalable/apps/app.corvo.corvocast.svg"));
  EXPECT_NE(entry.find("Icon=" + updtest::desktop_string(fs::canonical(root).string())), std::string::npos) << entry;

  // The release command: signed 1.5.0 and 1.6.0 for the feed.
  for (const std::string version : {"1.5.0", "1.6.0"})
    ASSERT_EQ(script({"release.sh", "--key", key.sec_file, "--version", version, "--out", home.file("release-" + version),
                      "--url-base", server.base() + "/dl", "--build-dir", CORVOCAST_E2E_BUILD_DIR}),
              0);
  auto release = [&](const std::string &version) {
    const std::string name = "corvocast-" + version + "-linux-x86_64.tar.gz";
    const json manifest = json::parse(read_file(home.file("release-" + version + "/manifest.json")));
    EXPECT_EQ(manifest["version"], version);
    EXPECT_NE(read_file(home.file("release-" + version + "/" + name + ".minisig")).find("version:" + version),
              std::string::npos);
    return std::make_pair(json{{"body", manifest.dump()}}, json{{"file", home.file("release-" + version + "/" + name)}});
  };
  const auto [manifest_150, archive_150] = release("1.5.0");
  const auto [manifest_160, archive_160] = release("1.6.0");
  // 1.6.0 signed with the key the environment names, at its own address.
  const std::string forged = server.write("forged.tar.gz", read_file(archive_160["file"]));
  json forged_manifest = json::parse(manifest_160["body"].get<std::string>());
  forged_manifest["platforms"]["linux-x86_64"] = {{"url", server.base() + "/dl/forged.tar.gz"},
                                                  {"signature", server.sign(forged, other, "version:1.6.0")}};

  // First start (1.4.3): the window updates itself to 1.5.0 from the built-in feed; the environment's feed, key
  // and install are ignored (the release key signed 1.5.0, the environment names the other one).
  server.routes({{manifest_path("1.4.3"), manifest_150},
                 {"/dl/corvocast-1.5.0-linux-x86_64.tar.gz", archive_150}});
  {
    auto window = start(other.pub_base64);
    EXPECT_TRUE(rig::wait_until([&] { return current() == "versions/1.5.0"; }, std::chrono::seconds(180)));
    window.stop();
  }
  EXPECT_TRUE(asked(manifest_path("1.4.3"), "1.4.3"));
  EXPECT_EQ(versions(), (std::vector<std::string>{"1.4.3", "1.5.0"}));
  EXPECT_EQ(fs::status(root + "/versions/1.5.0").permissions(), fs::perms(0755));
  EXPECT_TRUE(decoy.requests().empty());
  EXPECT_EQ(decoy_install.current(), "versions/1.4.3");

  // Second start runs 1.5.0. A 1.6.0 signed with the key the environment names is downloaded and not installed.
  server.routes({{manifest_path("1.5.0"), {{"body", forged_manifest.dump()}}},
                 {"/dl/forged.tar.gz", {{"file", forged}}}});
  {
    auto window = start(other.pub_base64);
    EXPECT_TRUE(rig::wait_until(
        [&] {
          for (const auto &r : server.requests())
            if (r["path"] == "/dl/forged.tar.gz") return true;
          return false;
        },
        std::chrono::seconds(180)));
    EXPECT_FALSE(rig::wait_until([&] { return current() != "versions/1.5.0"; }, std::chrono::seconds(5)));
    window.stop();
  }
  EXPECT_TRUE(asked(manifest_path("1.5.0"), "1.5.0"));
  EXPECT_EQ(current(), "versions/1.5.0");
  EXPECT_EQ(versions(), (std::vector<std::string>{"1.4.3", "1.5.0"}));

  // Third start (1.5.0) takes the real 1.6.0.
  server.routes({{manifest_path("1.5.0"), manifest_160}, {"/dl/corvocast-1.6.0-linux-x86_64.tar.gz", archive_160}});
  {
    auto window = start(other.pub_base64);
    EXPECT_TRUE(rig::wait_until([&] { return current() == "versions/1.6.0"; }, std::chrono::seconds(180)));
    window.stop();
  }

  // Fourth start, through the desktop entry as the desktop's launcher (GLib's) starts it, in the C locale: runs
  // 1.6.0, which is up to date, and keeps only itself and the version before.
  server.routes({{manifest_path("1.6.0"), {{"status", 204}}}});
  {
    auto launcher = start_entry(key.pub_base64, entry_file);
    EXPECT_EQ(launcher.wait(), 0);
    EXPECT_TRUE(rig::wait_until([&] { return asked(manifest_path("1.6.0"), "1.6.0"); }, std::chrono::seconds(180)));
    stop_installed(root + "/versions/1.6.0/bin/corvocast");
  }
  EXPECT_EQ(current(), "versions/1.6.0");
  EXPECT_EQ(versions(), (std::vector<std::string>{"1.5.0", "1.6.0"}));
  EXPECT_TRUE(decoy.requests().empty());
  EXPECT_TRUE(fs::is_empty(home.file("hooks")));  // the window's test hooks wrote nothing
}

}  // namespace
