// Settings file, the token in a real keyring (run inside tests/rig/with-keyring.sh), the connection file, and
// switching the server on and off: a taken port, on → off → on, a restart while serving.
#include "mcp/keyring.h"
#include "mcp/server.h"
#include "mcp/settings.h"
#include "tests/mcp/socket.h"
#include "tests/rig/rig.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>

namespace {

using cc::json;

std::string slurp(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void spill(const std::string &path, const std::string &text) { std::ofstream(path, std::ios::binary) << text; }

bool exists(const std::string &path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

class Server : public ::testing::Test {
 protected:
  void SetUp() override {
    app.version = "1.4.3";
    app.data_dir = [this] { return std::optional<std::string>(folders.file("data")); };
    app.config_dir = [this] { return std::optional<std::string>(folders.file("config")); };
    mcp::set_app(app);
    set_port(0);
  }
  void TearDown() override { mcp::stop_server(app); }

  static void set_port(std::uint16_t port) {
    mcp::ServerConfig config;
    config.port = port;
    mcp::set_server_config(config);
  }
  // A loopback port held by a listener of the test: (its descriptor, the port); -1 when none could be taken.
  static std::pair<int, std::uint16_t> take_a_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 || ::listen(fd, 1) != 0) {
      ::close(fd);
      return {-1, 0};
    }
    socklen_t size = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &size);
    return {fd, ntohs(address.sin_port)};
  }
  std::string settings_file() const { return folders.file("config") + "/mcp-settings.json"; }
  std::string connection_file() const { return folders.file("data") + "/mcp/corvocast.json"; }
  bool pings(std::uint16_t port) {
    std::string body = R"({"id":1,"method":"ping"})";
    std::string reply = mcptest::round_trip(port, "POST /mcp HTTP/1.1\r\nHost: localhost\r\nAuthorization: Bearer " +
                                                    mcp::token_blocking() + "\r\nContent-Length: " +
                                                    std::to_string(body.size()) + "\r\n\r\n" + body);
    return reply.rfind("HTTP/1.1 200 OK\r\n", 0) == 0;
  }

  rig::TempDir folders;
  mcp::App app;
};

// Runs first: the token of this process is not known yet.
TEST_F(Server, AShortStoredTokenIsReplacedAndKept) {
  const cc::Status stored = mcp::keyring_store("mcp-bearer-token-v1", std::string(31, 'a'));
  ASSERT_TRUE(stored) << stored.error();
  std::string token = mcp::token_blocking();
  EXPECT_EQ(token.size(), 48u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(mcp::keyring_read("mcp-bearer-token-v1"), token);
  EXPECT_EQ(mcp::token_blocking(), token);
  EXPECT_TRUE(mcp::status(app)["error"].is_null());

  // A new token while stopped: stored and kept, no connection file.
  std::string fresh = mcp::new_token(app).is_object() ? mcp::token_blocking() : "";
  EXPECT_NE(fresh, token);
  EXPECT_EQ(mcp::keyring_read("mcp-bearer-token-v1"), fresh);
  EXPECT_FALSE(exists(connection_file()));
}

TEST_F(Server, ReadsTheSettingsTable) {
  struct Case {
    const char *name;
    std::optional<std::string> file;
    bool enabled, chat_approval;
  };
  const std::vector<Case> cases = {
      {"missing file", std::nullopt, false, false},
      {"enabled only", R"({"enabled": true})", true, false},
      {"both", R"({"enabled": true, "chatApproval": true})", true, true},
      {"other keys ignored", R"({"chatApproval": true, "port": 1})", false, true},
      {"wrong type", R"({"enabled": "yes", "chatApproval": true})", false, false},
      {"duplicate key", R"({"enabled": true, "enabled": true})", false, false},
      {"not JSON", "enabled", false, false},
      {"not an object", "[true]", false, false},
      {"empty", "", false, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(settings_file().c_str());
    if (c.file) {
      ::mkdir(folders.file("config").c_str(), 0700);
      spill(settings_file(), *c.file);
    }
    json status = mcp::status(app);
    EXPECT_EQ(status["enabled"], c.enabled);
    EXPECT_EQ(status["chatApproval"], c.chat_approval);
    EXPECT_EQ(exists(settings_file()), c.file.has_value());  // reading writes nothing
  }
  cc::json status = mcp::set_chat_approval(app, true);
  EXPECT_EQ(slurp(settings_file()), "{\n  \"enabled\": false,\n  \"chatApproval\": true\n}");
  EXPECT_EQ(status.dump(),
            R"({"enabled":false,"chatApproval":true,"running":false,"url":null,"error":null,"helper":null,)"
            R"("claudeCommand":null,"canInstall":false,"header":null})");
}

TEST_F(Server, ConnectionFileWhileServing) {
  // A link planted at the temporary name is replaced, never written through.
  ::mkdir(folders.file("data").c_str(), 0700);
  ::mkdir(folders.file("data/mcp").c_str(), 0700);
  spill(folders.file("victim"), "untouched");
  ASSERT_EQ(::symlink(folders.file("victim").c_str(), folders.file("data/mcp/corvocast.tmp").c_str()), 0);

  cc::json status = mcp::set_enabled(app, true);
  ASSERT_EQ(status["running"], true);
  auto port = mcp::running_port();
  ASSERT_TRUE(port);
  EXPECT_EQ(status["url"], "http://127.0.0.1:" + std::to_string(*port) + "/mcp");
  EXPECT_EQ(slurp(folders.file("victim")), "untouched");
  struct stat st;
  ASSERT_EQ(::lstat(connection_file().c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string text = slurp(connection_file());
  EXPECT_EQ(text.back(), '}');
  json file = json::parse(text);
  EXPECT_EQ(text, file.dump());
  std::vector<std::string> keys;
  for (auto &[key, value] : file.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"app", "pid", "token", "transport", "url", "version"}));
  EXPECT_EQ(file["app"], "CorvoCast");
  EXPECT_EQ(file["pid"], ::getpid());
  EXPECT_EQ(file["token"], mcp::token_blocking());
  EXPECT_EQ(file["transport"], "http");
  EXPECT_EQ(file["url"], status["url"]);
  EXPECT_EQ(file["version"], "1.4.3");

  // A new token rewrites the file at once and serves from the next request.
  mcp::new_token(app);
  EXPECT_EQ(json::parse(slurp(connection_file()))["token"], mcp::token_blocking());
  EXPECT_TRUE(pings(*port));

  status = mcp::set_enabled(app, false);
  EXPECT_EQ(status["running"], false);
  EXPECT_EQ(status["enabled"], false);
  EXPECT_FALSE(exists(connection_file()));
  EXPECT_FALSE(pings(*port));
}

TEST_F(Server, ATakenPortIsReportedAtOnce) {
  const auto [taken, port] = take_a_port();
  ASSERT_GE(taken, 0);
  set_port(port);

  // A fixed port is tried once: no retry loop stands between the user and the error (the bound is a hang guard).
  auto started = std::chrono::steady_clock::now();
  cc::json status = mcp::set_enabled(app, true);
  EXPECT_LT(rig::seconds_since(started), 60.0);
  EXPECT_EQ(status["running"], false);
  EXPECT_EQ(status["enabled"], true);
  EXPECT_EQ(status["error"], "port " + std::to_string(port) + ": Address already in use");
  EXPECT_FALSE(exists(connection_file()));

  // Once the port is free a new start serves and forgets the old error.
  ::close(taken);
  status = mcp::set_enabled(app, true);
  EXPECT_EQ(status["running"], true);
  EXPECT_TRUE(status["error"].is_null());
  EXPECT_TRUE(pings(port));
}

TEST_F(Server, OnOffOnAndARestartStillServe) {
  // A free port, taken by the system and handed to the server.
  const auto port = static_cast<std::uint16_t>(rig::free_loopback_port());
  set_port(port);

  auto started = std::chrono::steady_clock::now();
  ASSERT_EQ(mcp::set_enabled(app, true)["running"], true);
  EXPECT_TRUE(pings(port));
  EXPECT_EQ(mcp::set_enabled(app, false)["running"], false);
  EXPECT_EQ(mcp::set_enabled(app, true)["running"], true);
  EXPECT_LT(rig::seconds_since(started), 60.0);  // hang guard: off and on again do not wait on the old server
  EXPECT_TRUE(pings(port));
  EXPECT_TRUE(exists(connection_file()));
  // On while on: the old server lets go before the new one binds; the file stays.
  EXPECT_EQ(mcp::set_enabled(app, true)["running"], true);
  EXPECT_TRUE(pings(port));
  EXPECT_TRUE(exists(connection_file()));
}

TEST_F(Server, TheSavedSettingStartsTheServer) {
  ::mkdir(folders.file("config").c_str(), 0700);
  spill(settings_file(), R"({"enabled": true})");
  mcp::start(app);
  ASSERT_TRUE(rig::wait_until([] { return mcp::running_port().has_value(); }));
  EXPECT_TRUE(pings(*mcp::running_port()));
}

// The connection file belongs to the process that serves: another instance's live file is left alone when this
// one cannot bind, a file left by a process that no longer runs is removed at start, and a folder that is a link
// or that others may write is refused and reported in the status.
TEST_F(Server, TheConnectionFileTable) {
  ::mkdir(folders.file("data").c_str(), 0700);
  ::mkdir(folders.file("data/mcp").c_str(), 0700);
  auto file_of = [](long long pid) {
    return json{{"app", "CorvoCast"}, {"pid", pid}, {"token", std::string(48, 'a')}, {"transport", "http"},
                {"url", "http://127.0.0.1:47323/mcp"}, {"version", "1.4.3"}}
        .dump();
  };
  {
    SCOPED_TRACE("second instance");
    const std::string theirs = file_of(::getppid());
    spill(connection_file(), theirs);
    const auto [taken, port] = take_a_port();
    ASSERT_GE(taken, 0);
    set_port(port);
    EXPECT_EQ(mcp::set_enabled(app, true)["running"], false);
    EXPECT_EQ(slurp(connection_file()), theirs);
    EXPECT_EQ(mcp::set_enabled(app, false)["running"], false);
    EXPECT_EQ(slurp(connection_file()), theirs);
    mcp::start(app);  // a live owner: the file stays
    EXPECT_EQ(slurp(connection_file()), theirs);
    ::close(taken);
    set_port(0);
  }
  {
    SCOPED_TRACE("dead-pid file");
    pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    ASSERT_GT(child, 0);
    ASSERT_EQ(::waitpid(child, nullptr, 0), child);
    spill(connection_file(), file_of(child));
    mcp::start(app);  // the setting is off
    EXPECT_FALSE(exists(connection_file()));
    EXPECT_FALSE(mcp::running_port());
  }
  struct Case {
    const char *name;
    std::function<void()> arrange;
    std::string error;
  };
  const std::string dir = folders.file("data/mcp");
  const Case cases[] = {
      {"linked folder",
       [&] {
         ::mkdir(folders.file("elsewhere").c_str(), 0700);
         ASSERT_EQ(::rmdir(dir.c_str()), 0);
         ASSERT_EQ(::symlink(folders.file("elsewhere").c_str(), dir.c_str()), 0);
       },
       "the connection file could not be written: " + dir + " is a link, not a folder"},
      {"world-writable folder",
       [&] {
         ASSERT_EQ(::unlink(dir.c_str()), 0);
         ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
         ASSERT_EQ(::chmod(dir.c_str(), 0777), 0);
       },
       "the connection file could not be written: " + dir + " may be written by other users"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    json status = mcp::set_enabled(app, true);
    EXPECT_EQ(status["running"], true);  // the server serves; the status says why no file was written
    EXPECT_EQ(status["error"], c.error);
    EXPECT_FALSE(exists(folders.file("elsewhere/corvocast.json")));
    EXPECT_FALSE(exists(connection_file()));
    mcp::set_enabled(app, false);
  }
  // A private folder again: the file is written and the error is gone; the status shows the header to send.
  ASSERT_EQ(::chmod(dir.c_str(), 0700), 0);
  json status = mcp::set_enabled(app, true);
  EXPECT_TRUE(status["error"].is_null()) << status.dump();
  EXPECT_TRUE(exists(connection_file()));
  EXPECT_EQ(status["header"], "Authorization: Bearer " + mcp::token_blocking());
  EXPECT_TRUE(mcp::set_enabled(app, false)["header"].is_null());
}

// A configuration folder that cannot be written: switching on reports why instead of serving unsaved, and a later
// save that works clears the report.
TEST_F(Server, AnUnsavableSettingIsReported) {
  spill(folders.file("config"), "a file where the folder should be");
  json status = mcp::set_enabled(app, true);
  EXPECT_EQ(status["enabled"], false);
  EXPECT_EQ(status["running"], false);
  ASSERT_TRUE(status["error"].is_string()) << status.dump();
  EXPECT_EQ(status["error"].get<std::string>().rfind("the setting could not be saved: ", 0), 0u) << status.dump();
  EXPECT_FALSE(exists(connection_file()));

  ASSERT_EQ(::unlink(folders.file("config").c_str()), 0);
  status = mcp::set_enabled(app, true);
  EXPECT_EQ(status["enabled"], true);
  EXPECT_EQ(status["running"], true);
  EXPECT_TRUE(status["error"].is_null()) << status.dump();
}

}  // namespace
