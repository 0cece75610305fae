// Overlap on the online account, against the loopback stand-in of the service (TLS from a throw-away CA) with the
// sign-in in a real gnome-keyring on a private bus (run under with-keyring.sh): command hosts that share one keyring
// item while its token is due, another process's rotation met by a refused refresh, a publish cancelled at each of
// its steps while the service holds that step's request, a file changed in place during its upload, an account
// answer past its bounds, and a keyring that cannot store during a sign-in.
#include "corvohub/account.h"
#include "corvohub/config.h"
#include "corvohub/http.h"
#include "corvohub/integration.h"
#include "corvohub/login.h"
#include "corvohub/store.h"
#include "tests/corvohub/signed_in.h"
#include "tests/corvohub/standin.h"
#include "tests/host/host_process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <sys/stat.h>

namespace {

using namespace corvohub;
using hubtest::json;

const std::string kApi = "/api/integrations/corvocast/v1";
const std::string kMe = "/api/integrations/apps/v1/me";
// Hang guards only: every wait below ends on an event long before.
constexpr auto kGuard = std::chrono::seconds(120);
constexpr int kHostLimit = 180000;

using hubtest::publish_request;
using hubtest::varied_file;

size_t episodes(hubtest::StandIn &service) { return service.control("/_test/episodes").size(); }

// How many flock requests wait for the file at `path`: /proc/locks marks a blocked request with "->" and names the
// file as MAJOR:MINOR:INODE.
size_t waiting_for(const std::string &path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  const std::string inode = ":" + std::to_string(st.st_ino);
  std::ifstream in("/proc/locks");
  size_t n = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.find("->") == std::string::npos || line.find("FLOCK") == std::string::npos) continue;
    std::istringstream words(line);
    for (std::string word; words >> word;)
      if (std::count(word.begin(), word.end(), ':') == 2 && word.size() > inode.size() &&
          word.compare(word.size() - inode.size(), inode.size(), inode) == 0) {
        ++n;
        break;
      }
  }
  return n;
}

// The window and the command host are separate processes on one keyring: two and then three command hosts find
// the stored token due and ask at the same moment (the account refresh, the shows, a publish). The first refresh
// is held at the service until the others are seen waiting for the account lock; then every request succeeds, the
// service saw one rotation, and every process is still signed in with the rotated pair.
TEST(SharedAccount, ProcessesOnOneKeyringRotateOnceAndAllStaySignedIn) {
  hubtest::StandIn service;
  ASSERT_TRUE(service.ok());
  hubtest::point_at(service);  // this process stores the record the hosts read
  rig::TempDir dir;
  const std::string file = varied_file(dir, "Avsnitt 1.m4a", 300000);
  const json req = {{"audioPath", file},  {"showId", "show-1"},   {"title", "Fåglar"},   {"description", "d"},
                    {"showNotes", ""},    {"transcript", ""},     {"season", nullptr},   {"episodeNumber", nullptr},
                    {"publish", false},   {"clientRequestId", "c-1"}};
  const std::vector<std::pair<std::string, json>> calls = {
      {"ch_account", {{"refresh", true}}}, {"ch_list_shows", json::object()}, {"ch_publish_episode", {{"req", req}}}};
  const std::map<std::string, std::string> env = {
      {"CORVOCAST_TEST_HOOKS", "1"}, {"CORVOCAST_HUB_API", service.origin()}, {"CORVOCAST_HUB_CA", service.ca()}};

  for (size_t processes : {2u, 3u}) {
    SCOPED_TRACE(std::to_string(processes) + " processes");
    service.clear();
    const size_t published_before = episodes(service);
    const Stored due = hubtest::sign_in(service, 0);
    std::vector<std::unique_ptr<hosttest::HostProcess>> hosts;
    for (size_t i = 0; i < processes; ++i) {
      hosts.push_back(std::make_unique<hosttest::HostProcess>(env));
      ASSERT_TRUE(hosts.back()->call("ch_account", {{"refresh", false}}, kHostLimit).value()["signedIn"]);
    }
    service.hold("/oauth/token");
    std::vector<int> ids;
    for (size_t i = 0; i < processes; ++i) ids.push_back(hosts[i]->send(calls[i].first, calls[i].second));
    ASSERT_TRUE(rig::wait_until([&] { return service.held("/oauth/token").size() == 1; }, kGuard));
    ASSERT_TRUE(rig::wait_until([&] { return waiting_for(AccountLock::path()) == processes - 1; }, kGuard))
        << "the other hosts never waited for the account lock";
    service.release("/oauth/token");

    for (size_t i = 0; i < processes; ++i) {
      auto answer = hosts[i]->wait(ids[i], kHostLimit);
      EXPECT_TRUE(answer.ok()) << calls[i].first << ": " << answer.error();
      if (calls[i].first == "ch_account") EXPECT_EQ(answer.value()["signedIn"], true);
    }
    EXPECT_EQ(service.requests("/oauth/token").size(), 1u);
    if (processes == 3) EXPECT_EQ(episodes(service), published_before + 1);
    auto stored = stored_read();
    ASSERT_TRUE(stored);
    EXPECT_NE(stored->refresh_token, due.refresh_token);
    EXPECT_TRUE(service.takes(stored->refresh_token));
    for (auto &host : hosts) {
      auto status = host->call("ch_account", {{"refresh", true}}, kHostLimit);
      EXPECT_EQ(status.value()["signedIn"], true);
      EXPECT_EQ(status.value()["offline"], false);
    }
    EXPECT_EQ(service.requests("/oauth/token").size(), 1u);
  }
}

class Overlap : public hubtest::StandInSuite {
 protected:
  void SetUp() override {
    start({{"maxBytes", nullptr},
           {"uploadChunkDelayMs", 0},
           {"uploadBase", nullptr},
           {"workspace", nullptr},
           {"workspaces", json::array({{{"id", "ws-1"}, {"slug", "studio-one"}, {"name", "Studio One"},
                                        {"role", "owner"}, {"can_podcast", true}}})}});
  }

  Stored sign_in(int64_t expires_in = 3600, const std::optional<std::string> &workspace = std::nullopt) {
    Stored r = hubtest::sign_in(*service_, expires_in);
    if (workspace) {
      r.workspace_id = workspace;
      EXPECT_TRUE(stored_write(r));
    }
    return r;
  }

  rig::TempDir dir_;
};

// A process that read the same record, or keeps no lock of ours, rotated the token and stored the new pair while
// our refresh of the old one was on its way: the refused refresh takes the stored pair instead of signing out.
TEST_F(Overlap, ARefusedRefreshTakesTheRotationAnotherProcessStored) {
  const Stored first = sign_in(0);
  service_->hold("/oauth/token", 1);
  auto running = std::async(std::launch::async, [] { return authed(); });
  ASSERT_TRUE(rig::wait_until([&] { return service_->held("/oauth/token").size() == 1; }, kGuard));

  auto http = client();
  ASSERT_TRUE(http);
  Request rotate;
  rotate.method = "POST";
  rotate.url = service_->origin() + "/oauth/token";
  set_form(rotate, {{"grant_type", "refresh_token"}, {"refresh_token", first.refresh_token}, {"client_id", kClientId}});
  auto body = answer_body(http->send(rotate));
  ASSERT_TRUE(body) << body.error();
  auto pair = read_token_resp(*body);
  ASSERT_TRUE(pair);
  Stored other = first;
  other.access_token = pair->access_token;
  other.refresh_token = pair->refresh_token;
  other.expires_at = now_secs() + pair->expires_in;
  ASSERT_TRUE(stored_write(other));

  service_->release("/oauth/token");
  ASSERT_EQ(running.wait_for(kGuard), std::future_status::ready);
  auto r = running.get();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->access_token, other.access_token);
  auto stored = stored_read();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->refresh_token, other.refresh_token);
  EXPECT_EQ(service_->requests("/oauth/token").size(), 2u);  // ours (refused) and the other process's
  EXPECT_TRUE(account(true)["signedIn"]);
}

// A publish cancelled while the service holds the request of one step: the token refresh, the upload slot, the
// upload. The publish answers "err.cancelled" while that request is still held, so the cancel does not wait for
// the service; the refresh itself still ends and stores its rotation. During the create request a cancel changes
// nothing: the episode is made once the service answers.
TEST_F(Overlap, APublishCancelledAtEachStepAnswersWhileTheServiceStillHoldsIt) {
  struct Step {
    const char *name;
    std::string path;
    int64_t expires_in;
    long after_bytes;
    bool cancels;
  };
  const Step steps[] = {
      {"token refresh", "/oauth/token", 0, 0, true},
      {"upload slot", kApi + "/episodes/upload-url", 3600, 0, true},
      {"upload", "/upload", 3600, 256 * 1024, true},
      {"create", kApi + "/episodes", 3600, 0, false},
  };
  const std::string path = varied_file(dir_, "lång.m4a", 16 << 20);
  for (const Step &step : steps) {
    SCOPED_TRACE(step.name);
    service_->clear();
    const size_t before = episodes(*service_);
    const Stored signed_in = sign_in(step.expires_in);
    service_->hold(step.path, 1, step.after_bytes);
    const cc::CancelToken job = publish_jobs().take();
    auto running = std::async(std::launch::async, [&path, job] {
      return publish(publish_request(path), [](const cc::json &) {}, job);
    });
    ASSERT_TRUE(rig::wait_until([&] { return service_->held(step.path).size() == 1; }, kGuard));
    cancel_publish();
    if (step.cancels) {
      ASSERT_EQ(running.wait_for(kGuard), std::future_status::ready);
      EXPECT_EQ(running.get().error(), "err.cancelled");
      EXPECT_EQ(service_->held(step.path)[0]["released"], false) << "the answer waited for the service";
      service_->release(step.path);
      EXPECT_EQ(episodes(*service_), before);
    } else {
      service_->release(step.path);
      ASSERT_EQ(running.wait_for(kGuard), std::future_status::ready);
      auto published = running.get();
      EXPECT_TRUE(published) << published.error();
      EXPECT_EQ(episodes(*service_), before + 1);
    }
    if (step.path == "/oauth/token") {
      // The refresh went on after the cancel and stored the rotated pair, which the service takes.
      ASSERT_TRUE(rig::wait_until([&] {
        auto stored = stored_read();
        return stored && stored->refresh_token != signed_in.refresh_token;
      }, kGuard));
      EXPECT_TRUE(service_->takes(stored_read()->refresh_token));
      auto again = authed();
      ASSERT_TRUE(again) << again.error();
      EXPECT_EQ(service_->requests("/oauth/token").size(), 1u);
    }
  }
}

// A file rewritten in place while it is sent, same size, its modification time put back: what went out may be no
// version of the file, so nothing is published. The change time tells it.
TEST_F(Overlap, AFileChangedInPlaceWithItsTimePutBackIsNotPublished) {
  sign_in();
  const std::string path = varied_file(dir_, "samma.m4a", 4 << 20);
  struct stat original {};
  ASSERT_EQ(::stat(path.c_str(), &original), 0);
  const size_t before = episodes(*service_);
  service_->hold("/upload", 1, 256 * 1024);
  auto running =
      std::async(std::launch::async, [&path] { return publish(publish_request(path), [](const cc::json &) {}); });
  ASSERT_TRUE(rig::wait_until([&] { return service_->held("/upload").size() == 1; }, kGuard));
  {
    std::fstream out(path, std::ios::in | std::ios::out | std::ios::binary);
    out.write("changed!", 8);  // bytes already sent
  }
  const timespec times[2] = {original.st_atim, original.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  struct stat now {};
  ASSERT_EQ(::stat(path.c_str(), &now), 0);
  ASSERT_EQ(now.st_size, original.st_size);
  ASSERT_EQ(now.st_mtim.tv_sec, original.st_mtim.tv_sec);
  ASSERT_EQ(now.st_mtim.tv_nsec, original.st_mtim.tv_nsec);
  service_->release("/upload");
  ASSERT_EQ(running.wait_for(kGuard), std::future_status::ready);
  EXPECT_EQ(running.get().error(), "chErr.network");
  EXPECT_EQ(episodes(*service_), before);
  ASSERT_EQ(service_->requests("/upload").size(), 1u);
  EXPECT_EQ(service_->requests("/upload")[0]["complete"], true);  // the whole file went out; the check refused it
}

// An account answer past the bounds (more workspaces than the copy keeps, names that would swell the record, a
// workspace id of 70,000 characters) keeps the host online with the selected workspace and the first others, an id
// no workspace can have is refused where it enters, and publishing goes on in the selected workspace.
TEST_F(Overlap, AnAccountAnswerPastItsBoundsLeavesPublishingPossible) {
  const std::string huge_id(70000, 'w');
  auto workspaces = [&huge_id](size_t count, size_t name_length) {
    json list = json::array(
        {{{"id", huge_id}, {"slug", "w"}, {"name", "W"}, {"role", "owner"}, {"can_podcast", true}}});
    for (size_t i = 0; i < count; ++i)
      list.push_back({{"id", "ws-" + std::to_string(i)}, {"slug", "s"}, {"name", std::string(name_length, 'n')},
                      {"role", "member"}, {"can_podcast", true}});
    return list;
  };
  const std::string file = varied_file(dir_, "kort.m4a", 70000);
  auto publishes_in = [&](const std::optional<std::string> &workspace) {
    auto published = publish(publish_request(file), [](const cc::json &) {});
    EXPECT_TRUE(published) << published.error();
    const json create = service_->requests(kApi + "/episodes").back();
    if (workspace)
      EXPECT_EQ(hubtest::header(create, "X-Corvo-Workspace"), *workspace);
    else
      EXPECT_FALSE(hubtest::has_header(create, "X-Corvo-Workspace"));
  };

  struct Case {
    const char *what;
    size_t name_length, kept_at_least, kept_at_most;
  } cases[] = {
      {"600 workspaces", 1, kMaxWorkspaces, kMaxWorkspaces},
      {"names of 5,000 characters", 5000, 50, kMaxRecordBytes / kMaxTextBytes},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    service_->configure({{"workspaces", workspaces(600, c.name_length)}});
    sign_in(3600, "ws-550");  // past the first ones the copy keeps
    const json status = account(true);
    EXPECT_TRUE(status["signedIn"]);
    EXPECT_FALSE(status["offline"]);
    const json &kept = status["workspaces"];
    ASSERT_GE(kept.size(), c.kept_at_least);
    EXPECT_LE(kept.size(), c.kept_at_most);
    for (size_t i = 0; i + 1 < kept.size(); ++i) EXPECT_EQ(kept[i]["id"], "ws-" + std::to_string(i));
    EXPECT_EQ(kept.back()["id"], "ws-550");
    EXPECT_LE(kept.back()["name"].get<std::string>().size(), kMaxTextBytes);
    EXPECT_EQ(stored_read()->workspace_id, "ws-550");
    EXPECT_LE(stored_to_text(*stored_read())->size(), kMaxRecordBytes);
    publishes_in("ws-550");
  }

  // An id no workspace can have is refused where it enters; the selection stays.
  auto chosen = select_workspace(huge_id);
  EXPECT_EQ(chosen.error(), "chErr.permission");
  EXPECT_EQ(stored_read()->workspace_id, "ws-550");
  EXPECT_EQ(select_workspace("ws-1\nX-Injected: 1").error(), "chErr.permission");

  // A record that holds one already (stored before it was bounded): it is not sent, the refresh clears it, and
  // publishing goes on without a workspace header.
  Stored old = *stored_read();
  old.workspace_id = huge_id;
  ASSERT_TRUE(stored_write(old));
  const json status = account(true);
  EXPECT_FALSE(status["offline"]);
  EXPECT_FALSE(hubtest::has_header(service_->requests(kMe).back(), "X-Corvo-Workspace"));
  EXPECT_FALSE(stored_read()->workspace_id);
  publishes_in(std::nullopt);
}

// While it lives, this process finds no session bus: neither an address nor a bus in the runtime folder, so the
// keyring cannot be reached.
class NoSessionBus {
 public:
  NoSessionBus() {
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    ::setenv("XDG_RUNTIME_DIR", runtime_.path().c_str(), 1);
  }
  ~NoSessionBus() {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus_.c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", folder_.c_str(), 1);
  }

 private:
  static std::string env(const char *name) { return std::getenv(name) ? std::getenv(name) : ""; }
  std::string bus_ = env("DBUS_SESSION_BUS_ADDRESS"), folder_ = env("XDG_RUNTIME_DIR");
  rig::TempDir runtime_;
};

// Sign-in keeps its tokens only in the keyring. With no keyring that stores, the browser is never opened and the
// service is asked nothing; a keyring lost while the browser signs in leaves the issued tokens revoked.
TEST_F(Overlap, SignInChecksTheKeyringFirstAndRevokesWhatItCouldNotKeep) {
  ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr) << "run under with-keyring.sh";

  bool opened = false;
  auto refused = [&opened] {
    NoSessionBus gone;
    return login([&opened](const std::string &) { return opened = true; });
  }();
  EXPECT_EQ(refused.error(), "chErr.keychain");
  EXPECT_FALSE(opened);
  EXPECT_EQ(service_->log().size(), 0u);

  service_->hold("/oauth/token", 1);
  auto running = std::async(std::launch::async, [this] {
    return login(hubtest::fake_browser(*service_, dir_.file("browser.log")));
  });
  ASSERT_TRUE(rig::wait_until([&] { return service_->held("/oauth/token").size() == 1; }, kGuard));
  auto lost = [&] {
    NoSessionBus gone;  // the keyring is gone by the time the tokens arrive
    service_->release("/oauth/token");
    EXPECT_EQ(running.wait_for(kGuard), std::future_status::ready);
    return running.get();
  }();
  EXPECT_EQ(lost.error(), "chErr.keychain");
  const json revoked = service_->requests("/oauth/revoke");
  ASSERT_EQ(revoked.size(), 2u);
  for (const auto &request : revoked) {
    std::string token;
    for (auto &[name, value] : form_decode(request["body"].get<std::string>()))
      if (name == "token") token = value;
    EXPECT_FALSE(token.empty());
    EXPECT_FALSE(service_->takes(token));
  }
  EXPECT_FALSE(stored_read());
}

}  // namespace
