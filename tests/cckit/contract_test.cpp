// The C boundary of libCCKit, exercised through the real shared library: how requests are read, what every reply
// looks like, and the save folder kept across calls.
#include "cckit.h"
#include "tests/rig/rig.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Takes ownership of a reply, checks it is one compact JSON object, and answers it parsed.
json take(char *reply) {
  EXPECT_NE(reply, nullptr);
  if (!reply) return json();
  const std::string text = reply;
  cck_free(reply);
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else {
      EXPECT_FALSE(c == ' ' || c == '\n' || c == '\t' || c == '\r') << "not compact: " << text;
    }
  }
  json value = json::parse(text, nullptr, false);
  EXPECT_TRUE(value.is_object()) << text;
  return value;
}

// Every test gets its own home and configuration folder, so stored defaults never leak between tests.
class CCKitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("HOME", home_.path().c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home_.path() + "/config").c_str(), 1);
  }
  rig::TempDir home_;
};

// Requests that must read exactly like {}.
const std::vector<const char *> kEmptyLike = {nullptr,      "",        "not json", "[1,2,3]", "\"text\"",
                                              "42",         "null",    "{",        "{} {}",   "{\"path\":5}",
                                              "{\"path\":null}", "{\"path\":[\"/tmp\"]}"};

struct EmptyRequestCase {
  const char *name;
  std::function<char *(const char *)> call;
  json expected;
};

TEST_F(CCKitTest, RequestsThatAreNotObjectsReadAsEmpty) {
  const std::vector<EmptyRequestCase> cases = {
      {"cck_savedir_set", cck_savedir_set, {{"error", "no path"}}},
      {"cck_transcribe", cck_transcribe, {{"error", "no path"}}},
      {"cck_tap_start", [](const char *r) { return cck_tap_start(r, nullptr); }, {{"error", "err.tapFailed"}}},
      {"cck_vpmic_start", [](const char *r) { return cck_vpmic_start(r, nullptr); }, {{"error", "err.vpFailed"}}},
      {"cck_podtext", cck_podtext, {{"available", false}, {"titles", json::array()}, {"description", ""}}},
  };
  for (const auto &c : cases) {
    for (const char *request : kEmptyLike) {
      SCOPED_TRACE(std::string(c.name) + " with " + (request ? request : "NULL"));
      EXPECT_EQ(take(c.call(request)), c.expected);
    }
  }
  // Nothing was stored by the refused sets.
  EXPECT_EQ(take(cck_savedir_get()), json::object());
}

TEST_F(CCKitTest, EveryReplyIsACompactObject) {
  // The model hub is a loopback port that refuses connections: downloads fail at once, nothing leaves the host.
  const int closed = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof addr;
  ASSERT_EQ(::bind(closed, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
  ASSERT_EQ(::getsockname(closed, reinterpret_cast<sockaddr *>(&addr), &length), 0);
  const std::string hub = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  ::setenv("CORVOCAST_TEST_HOOKS", "1", 1);
  ::setenv("CORVOCAST_MODEL_HUB", hub.c_str(), 1);
  const std::vector<std::function<char *()>> calls = {
      [] { return cck_savedir_get(); },
      [] { return cck_real_home(); },
      [] { return cck_tap_stop(); },
      [] { return cck_vpmic_stop(); },
      [] { return cck_stt_status(nullptr); },
      [] { return cck_stt_status("{\"lang\":7}"); },
      [] { return cck_stt_download(nullptr, nullptr); },
      [] { return cck_models_bytes(); },
      [] { return cck_models_remove(); },
      [] { return cck_shared_group_dir(); },
      [] { return cck_transcribe("{\"path\":\"/nonexistent/take.wav\"}"); },
      [] { return cck_podtext("{\"transcript\":\"hej\",\"lang\":\"sv\"}"); },
  };
  for (const auto &call : calls) take(call());
  ::unsetenv("CORVOCAST_MODEL_HUB");
  ::unsetenv("CORVOCAST_TEST_HOOKS");
  ::close(closed);
}

TEST_F(CCKitTest, PlainValuesAndFreeingNull) {
  cck_free(nullptr);
  cck_cancel_job();
  cck_cancel_job();
  EXPECT_EQ(cck_mic_auth(), 3);
  EXPECT_EQ(cck_rec_fault(), 0);
  cck_rec_fault_reset();
  EXPECT_EQ(cck_tap_start_ms(), 0.0);
  EXPECT_EQ(cck_vpmic_start_ms(), 0.0);
  EXPECT_EQ(take(cck_shared_group_dir()), json::object());
}

TEST_F(CCKitTest, StopWithoutStartAnswersAnEmptyTake) {
  const json zero = {{"ok", true}, {"durationSecs", 0.0}, {"startEpochMs", 0.0}};
  EXPECT_EQ(take(cck_tap_stop()), zero);
  EXPECT_EQ(take(cck_vpmic_stop()), zero);
}

std::string real(const std::string &path) {
  char buffer[PATH_MAX];
  return ::realpath(path.c_str(), buffer) ? buffer : "";
}

json set_folder(const std::string &path) { return take(cck_savedir_set(json{{"path", path}}.dump().c_str())); }

}  // namespace

// Defined in c_caller.c, a caller written in C.
extern "C" char *cckit_c_save_folder_round_trip(const char *request);

namespace {

TEST_F(CCKitTest, ACallerWrittenInCReachesTheSameLibrary) {
  const std::string folder = home_.file("Episodes C");
  fs::create_directories(folder);
  EXPECT_EQ(take(cckit_c_save_folder_round_trip(json{{"path", folder}}.dump().c_str())), json({{"path", real(folder)}}));
  EXPECT_EQ(take(cck_savedir_get()), json({{"path", real(folder)}}));  // the same save folder seen from C++
}

TEST_F(CCKitTest, SaveFolderCases) {
  const std::string a = home_.file("Episodes A"), b = home_.file("Episodes B");
  fs::create_directories(a);
  fs::create_directories(b);
  const json ok = {{"ok", true}}, plain = {{"ok", true}, {"plain", true}};

  // A fresh installation knows no folder.
  EXPECT_EQ(take(cck_savedir_get()), json::object());

  // Set, then get the same folder; a second get changes nothing.
  EXPECT_EQ(set_folder(a), ok);
  EXPECT_EQ(take(cck_savedir_get()), json({{"path", real(a)}}));
  EXPECT_EQ(take(cck_savedir_get()), json({{"path", real(a)}}));

  // Set A then B: get answers B.
  EXPECT_EQ(set_folder(b), ok);
  EXPECT_EQ(take(cck_savedir_get()), json({{"path", real(b)}}));

  // A folder that does not exist is kept as a plain path, and get answers it rather than the older bookmark.
  const std::string missing = home_.file("not there yet");
  EXPECT_EQ(set_folder(missing), plain);
  EXPECT_EQ(take(cck_savedir_get()), json({{"path", missing}}));

  // Clear forgets both.
  cck_savedir_clear();
  EXPECT_EQ(take(cck_savedir_get()), json::object());
}

TEST_F(CCKitTest, SaveFolderSurvivesInTheDefaultsFile) {
  const std::string a = home_.file("Shows");
  fs::create_directories(a);
  ASSERT_EQ(set_folder(a), json({{"ok", true}}));
  const std::string file = home_.path() + "/config/app.corvo.corvocast/user-defaults.json";
  std::ifstream in(file);
  ASSERT_TRUE(in.good()) << file;
  const json stored = json::parse(in);
  EXPECT_EQ(stored.at("app.corvo.corvocast.saveDirBookmark"), real(a));
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  // No temporary file is left beside it.
  int entries = 0;
  for (const auto &entry : fs::directory_iterator(fs::path(file).parent_path())) ++entries, (void)entry;
  EXPECT_EQ(entries, 1);
}

TEST_F(CCKitTest, StaleBookmarkIsRenewedAndAMissingFolderFallsBack) {
  const std::string a = home_.file("a"), b = home_.file("b");
  fs::create_directories(a);
  fs::create_directories(b);
  ASSERT_EQ(set_folder(a), json({{"ok", true}}));

  // The bookmarked folder is replaced by a link elsewhere: get answers where it leads now and keeps that.
  fs::remove(a);
  fs::create_directory_symlink(b, a);
  EXPECT_EQ(take(cck_savedir_get()), json({{"path", real(b)}}));
  fs::remove(a);
  EXPECT_EQ(take(cck_savedir_get()), json({{"path", real(b)}}));

  // The folder vanishes: no plain path is stored, so nothing is answered; the bookmark stays and works again
  // once the folder is back.
  fs::remove(b);
  EXPECT_EQ(take(cck_savedir_get()), json::object());
  fs::create_directories(b);
  EXPECT_EQ(take(cck_savedir_get()), json({{"path", real(b)}}));
}

TEST_F(CCKitTest, RealHomeComesFromTheUserDatabase) {
  const passwd *entry = ::getpwuid(::getuid());
  ASSERT_NE(entry, nullptr);
  // HOME points at the test's folder, as it would inside a container; the answer is still the real home.
  EXPECT_EQ(take(cck_real_home()), json({{"home", entry->pw_dir}}));
}

}  // namespace
