// Update checks against a loopback HTTPS update server: what the page is told, what is downloaded, what is
// verified and what lands in the install, for good, hostile, broken and stalled servers.
#include "app_update/check.h"
#include "app_update/config.h"
#include "app_update/http.h"
#include "app_update/install.h"
#include "app_update/semver.h"
#include "tests/app_update/update_rig.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <netinet/in.h>
#include <random>
#include <csignal>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using namespace updtest;
using app_update::Config;
using app_update::UpdateState;
using app_update::UpdateStatus;

// The server, the keys and the signed archives every case shares.
struct Stand {
  UpdateServer server;
  // Signs archives with a key the configuration does not trust, for the "signed with another key"
  // case.
  Key key, other_key;
  std::string good;      // a 1.5.0 archive
  std::string good_file;
  std::string sig_ed, sig_legacy;  // "ED" and "Ed" signatures over it, trusted comment "version:1.5.0"

  // Built once per run: one archive with a directory, an executable program, a link to it, and a
  // readme.
  Stand() {
    key = server.make_key("release");
    other_key = server.make_key("other");
    good = make_targz({{"bin", 'd'}, {"bin/corvocast", 'f', "new program 1.5.0", "", 0755},
                       {"bin/corvocast-host", 'l', "", "corvocast"}, {"share/corvocast/readme", 'f', "notes"}});
    good_file = server.write("good.tar.gz", good);
    sig_ed = server.sign(good_file, key, "timestamp:1700000000\tversion:1.5.0");
    // The legacy signature is made last. The "tampered trusted comment" case reads the signature
    // file beside good_file, so it depends on this order.
    sig_legacy = server.sign(good_file, key, "version:1.5.0 file:good.tar.gz", true);
  }

  // Serves `bytes` at /dl/<name> signed with `trusted` by `signer`; answers the manifest entry's url and signature.
  std::pair<std::string, std::string> publish(const std::string &name, const std::string &bytes,
                                              const std::string &trusted = "version:1.5.0", const Key *signer = nullptr) {
    // Writes the bytes under the server's files and signs them with `signer`, or with the trusted
    // `key` when none is given.
    const std::string file = server.write(name, bytes);
    return {server.base() + "/dl/" + name, server.sign(file, signer ? *signer : key, trusted)};
  }

  Config config(const Install &install) const {
    // Points every network and install setting at this run's loopback server and at the test's own
    // install.
    Config c;
    c.host = server.base();
    c.public_key = key.pub_base64;
    c.ca_file = server.ca_file();
    c.install_root = install.root();
    c.running_version = kRunning;
    c.connect_timeout = std::chrono::milliseconds(3000);
    // Long enough that no healthy case trips it; the stall cases lower it to 1.5 s.
    c.stall_timeout = std::chrono::milliseconds(15000);  // the stall cases shorten it
    return c;
  }
};

// Made by the first test that needs it; the server is stopped when the run ends.
class StandEnvironment : public ::testing::Environment {
 public:
  // Made lazily by stand() and deleted in TearDown when the run ends, which also stops the server.
  static inline Stand *stand = nullptr;
  void TearDown() override {
    delete stand;
    stand = nullptr;
  }
};
::testing::Environment *const kStandEnvironment = ::testing::AddGlobalTestEnvironment(new StandEnvironment);

Stand &stand() {
  // Not guarded by a lock; every test calls it on the main thread before starting any threads of
  // its own.
  if (!StandEnvironment::stand) StandEnvironment::stand = new Stand;
  return *StandEnvironment::stand;
}

json manifest(const std::string &version, const std::string &url, const std::string &sig,
              const json &notes = "Faster export") {
  // Gives a manifest with a fixed date; a null `notes` leaves the "notes" key out entirely.
  json m{{"version", version}, {"pub_date", "2026-12-01T00:00:00Z"}, {"url", url}, {"signature", sig}};
  if (!notes.is_null()) m["notes"] = notes;
  return m;
}

// The server's route form for a fixed answer: the manifest serialised as the body text.
json route_json(const json &body) { return json{{"body", body.dump()}}; }

std::vector<UpdateState> check(UpdateStatus &status, const Config &config, bool requested = true) {
  std::vector<UpdateState> states;
  // Every state the check emits is recorded in order, so the tests compare the whole sequence.
  app_update::run_check(status, config, requested, [&](const UpdateState &s) { states.push_back(s); });
  return states;
}

std::vector<std::string> statuses(const std::vector<UpdateState> &states) {
  std::vector<std::string> out;
  for (const auto &s : states) out.push_back(s.status);
  return out;
}

std::string random_bytes(size_t n) {
  // A fixed seed gives the same bytes on each run; random bytes barely compress, so the 300 KiB
  // payload keeps the gzip archive well over the 64 KiB cap.
  std::mt19937 gen(7);
  std::string out(n, '\0');
  for (auto &c : out) c = static_cast<char>(gen());
  return out;
}

// The install's top two levels: the link, the versions folder and each version (and any debris beside them).
std::vector<std::string> top_level(const Install &install) {
  std::vector<std::string> out;
  for (const auto &e : fs::directory_iterator(install.root())) out.push_back(e.path().filename().string());
  for (const auto &e : fs::directory_iterator(install.root() + "/versions"))
    out.push_back("versions/" + e.path().filename().string());
  // Sorted so the comparison does not depend on directory iteration order. Any debris, such as a
  // leftover unpack folder or link, shows up as an extra name.
  std::sort(out.begin(), out.end());
  return out;
}

// The status sequences the cases expect: an install, failures after or before the download starts,
// and nothing to do.
const std::vector<std::string> kInstalled{"checking", "downloading", "ready"};
const std::vector<std::string> kLateFailure{"checking", "downloading", "failed"};
const std::vector<std::string> kEarlyFailure{"checking", "failed"};
const std::vector<std::string> kUpToDate{"checking", "up_to_date"};

struct Case {
  const char *name;
  // Sets the server's routes and adjusts the configuration for this case.
  std::function<void(Stand &, Config &, const rig::TempDir &outside)> setup;
  // The whole status sequence the check must emit, compared exactly.
  std::vector<std::string> events;
  const char *error = nullptr;  // the key of "failed"
};

std::vector<Case> cases() {
  auto serve = [](Stand &s, const json &manifest_route, const json &extra = json::object()) {
    // Each call replaces all routes. The good archive is always served, and the manifest route
    // overrides any entry of the same path in `extra`.
    json routes = extra;
    routes[kManifestPath] = manifest_route;
    routes["/dl/good.tar.gz"] = {{"file", s.good_file}};
    s.server.routes(routes);
  };
  auto good_url = [](Stand &s) { return s.server.base() + "/dl/good.tar.gz"; };
  // A signed 1.5.0 archive with these entries; the check must refuse to unpack it.
  auto hostile = [serve](const std::vector<Entry> &entries) {
    // The archive is signed with the trusted key and the matching trusted comment, so the
    // signature passes and the refusal must come from unpacking or from checking the result.
    return [serve, entries](Stand &s, Config &, const rig::TempDir &) {
      auto [url, sig] = s.publish("hostile.tar.gz", make_targz(entries));
      serve(s, route_json(manifest("1.5.0", url, sig)), json{{"/dl/hostile.tar.gz", {{"file", s.server.path("hostile.tar.gz")}}}});
    };
  };
  // Each case supplies only its setup; the single parameterised test below checks events, error
  // key and install state for all of them.
  return {
      {"no content (204)", [serve](Stand &s, Config &, const rig::TempDir &) { serve(s, {{"status", 204}}); }, kUpToDate},
      {"same version",
       [serve, good_url](Stand &s, Config &, const rig::TempDir &) { serve(s, route_json(manifest("1.4.3", good_url(s), s.sig_ed))); },
       kUpToDate},
      {"older version",
       [serve, good_url](Stand &s, Config &, const rig::TempDir &) { serve(s, route_json(manifest("1.2.0", good_url(s), s.sig_ed))); },
       kUpToDate},
      {"newer, ED signature",
       [serve, good_url](Stand &s, Config &, const rig::TempDir &) { serve(s, route_json(manifest("1.5.0", good_url(s), s.sig_ed))); },
       kInstalled},
      {"newer, Ed signature",
       [serve, good_url](Stand &s, Config &, const rig::TempDir &) {
         serve(s, route_json(manifest("1.5.0", good_url(s), s.sig_legacy)));
       },
       kInstalled},
      {"per-platform manifest without notes",
       [serve, good_url](Stand &s, Config &, const rig::TempDir &) {
         // Only the "linux-x86_64" entry points at the real archive; the other points at port 1,
         // so an install shows this platform's entry was chosen.
         json m{{"version", "1.5.0"},
                {"platforms",
                 {{"darwin-aarch64", {{"url", "https://127.0.0.1:1/other"}, {"signature", "x"}}},
                  {"linux-x86_64", {{"url", good_url(s)}, {"signature", s.sig_ed}}}}}};
         serve(s, route_json(m));
       },
       kInstalled},
      {"https redirect to the manifest",
       [serve, good_url](Stand &s, Config &, const rig::TempDir &) {
         // A relative Location on the same HTTPS server, which the check must follow.
         serve(s, {{"status", 302}, {"location", "/moved"}},
               json{{"/moved", route_json(manifest("1.5.0", good_url(s), s.sig_ed))}});
       },
       kInstalled},
      {"tampered archive",
       [serve](Stand &s, Config &, const rig::TempDir &) {
         std::string bytes = s.good;
         // One flipped bit in the middle of the archive breaks the signature's hash.
         bytes[bytes.size() / 2] ^= 0x01;
         s.server.write("tampered.tar.gz", bytes);
         serve(s, route_json(manifest("1.5.0", s.server.base() + "/dl/tampered.tar.gz", s.sig_ed)),
               json{{"/dl/tampered.tar.gz", {{"file", s.server.path("tampered.tar.gz")}}}});
       },
       kLateFailure, "upd.errVerify"},
      {"signed with another key",
       [serve](Stand &s, Config &, const rig::TempDir &) {
         auto [url, sig] = s.publish("other.tar.gz", s.good, "version:1.5.0", &s.other_key);
         serve(s, route_json(manifest("1.5.0", url, sig)), json{{"/dl/other.tar.gz", {{"file", s.server.path("other.tar.gz")}}}});
       },
       kLateFailure, "upd.errVerify"},
      {"tampered trusted comment",
       [serve, good_url](Stand &s, Config &, const rig::TempDir &) {
         // The text "version:1.5.0" is 13 characters long, so only the version inside the signed
         // trusted comment changes, and the manifest then offers 1.6.0.
         std::string text = read_file(s.good_file + ".minisig");  // the legacy signature was made last
         const auto at = text.find("version:1.5.0");
         text.replace(at, 13, "version:1.6.0");
         serve(s, route_json(manifest("1.6.0", good_url(s), base64(text))));
       },
       kLateFailure, "upd.errVerify"},
      {"validly signed older release offered as newer",
       [serve](Stand &s, Config &, const rig::TempDir &) {
         // The signature is valid but its trusted comment names 1.3.0 while the manifest offers
         // 1.5.0.
         auto [url, sig] = s.publish("old.tar.gz", s.good, "version:1.3.0");
         serve(s, route_json(manifest("1.5.0", url, sig)), json{{"/dl/old.tar.gz", {{"file", s.server.path("old.tar.gz")}}}});
       },
       kLateFailure, "upd.errVerify"},
      {"archive missing (404)",
       [serve](Stand &s, Config &, const rig::TempDir &) {
         // No route serves gone.tar.gz, so the download is answered 404.
         serve(s, route_json(manifest("1.5.0", s.server.base() + "/dl/gone.tar.gz", s.sig_ed)));
       },
       kLateFailure, "upd.errOther"},
      {"manifest answers 500",
       [serve](Stand &s, Config &, const rig::TempDir &) { serve(s, {{"status", 500}, {"body", "oops"}}); }, kEarlyFailure,
       "upd.errOther"},
      {"closed port",
       [](Stand &, Config &c, const rig::TempDir &) { c.host = "https://127.0.0.1:" + std::to_string(rig::free_loopback_port()); },
       kEarlyFailure, "upd.errNetwork"},
      {"manifest stalls after its headers",
       [serve](Stand &s, Config &c, const rig::TempDir &) {
         c.stall_timeout = std::chrono::milliseconds(1500);
         // An unfinished JSON body, after which the server sends nothing more; only the stall
         // timeout can end the read.
         serve(s, {{"body", "{\"version\": \"1.5.0\""}, {"stall", true}});
       },
       kEarlyFailure, "upd.errNetwork"},
      {"archive stalls after its headers",
       [serve](Stand &s, Config &c, const rig::TempDir &) {
         c.stall_timeout = std::chrono::milliseconds(1500);
         serve(s, route_json(manifest("1.5.0", s.server.base() + "/dl/slow.tar.gz", s.sig_ed)),
               json{{"/dl/slow.tar.gz", {{"file", s.good_file}, {"stall", true}}}});
       },
       kLateFailure, "upd.errNetwork"},
      {"archive drips a byte every half second",
       [serve](Stand &s, Config &c, const rig::TempDir &) {
         c.stall_timeout = std::chrono::milliseconds(1500);
         // Each gap of 0.5 s stays under the 1.5 s stall limit, yet the case expects a network
         // failure within the test's 30 s bound, so a trickle like this must still end the
         // download.
         serve(s, route_json(manifest("1.5.0", s.server.base() + "/dl/drip.tar.gz", s.sig_ed)),
               json{{"/dl/drip.tar.gz", {{"file", s.good_file}, {"dripMs", 500}}}});
       },
       kLateFailure, "upd.errNetwork"},
      {"server certificate from an unknown CA",
       [serve, good_url](Stand &s, Config &c, const rig::TempDir &) {
         // Without the test CA file the loopback server's certificate cannot be verified.
         c.ca_file.clear();
         serve(s, route_json(manifest("1.5.0", good_url(s), s.sig_ed)));
       },
       kEarlyFailure, "upd.errNetwork"},
      {"redirect to plain http",
       [serve](Stand &s, Config &, const rig::TempDir &) {
         serve(s, {{"status", 302}, {"location", "http://127.0.0.1:" + std::to_string(s.server.port()) + "/x"}});
       },
       kEarlyFailure, "upd.errOther"},
      {"archive over the size cap",
       [serve](Stand &s, Config &c, const rig::TempDir &) {
         c.archive_max_bytes = 64 * 1024;
         // A signed archive well over the 64 KiB cap, so it must be refused while downloading.
         auto [url, sig] = s.publish("big.tar.gz", make_targz({{"bin/corvocast", 'f', random_bytes(300 * 1024)}}));
         serve(s, route_json(manifest("1.5.0", url, sig)), json{{"/dl/big.tar.gz", {{"file", s.server.path("big.tar.gz")}}}});
       },
       kLateFailure, "upd.errOther"},
      {"archive unpacking over the cap",
       [hostile](Stand &s, Config &c, const rig::TempDir &o) {
         c.unpacked_max_bytes = 256 * 1024;
         // 4 << 20 zero bytes (4 MiB) compress to a small archive but unpack far past the 256 KiB
         // cap.
         hostile({{"bin/corvocast", 'f', std::string(4 << 20, '\0')}})(s, c, o);
       },
       kLateFailure, "upd.errOther"},
      {"entry with ../",
       [hostile](Stand &s, Config &c, const rig::TempDir &o) { hostile({{"bin/ok", 'f', "x"}, {"../../evil", 'f', "x"}})(s, c, o); },
       kLateFailure, "upd.errOther"},
      {"entry with an absolute path",
       [hostile](Stand &s, Config &c, const rig::TempDir &o) { hostile({{o.file("evil"), 'f', "x"}})(s, c, o); }, kLateFailure,
       "upd.errOther"},
      {"link pointing out",
       [hostile](Stand &s, Config &c, const rig::TempDir &o) {
         // One link climbs four levels up and one names the outside folder by absolute path; the
         // final check finds `outside` still empty.
         hostile({{"bin/escape", 'l', "", "../../../.."}, {"bin/abs", 'l', "", o.path()}})(s, c, o);
       },
       kLateFailure, "upd.errOther"},
      {"file written through a link",
       [hostile](Stand &s, Config &c, const rig::TempDir &o) {
         // The link "inside" resolves to "lib", so writing "inside/evil" would write through a
         // link.
         hostile({{"lib", 'd'}, {"inside", 'l', "", "lib"}, {"inside/evil", 'f', "x"}})(s, c, o);
       },
       kLateFailure, "upd.errOther"},
      {"link leading out through another link",
       [hostile](Stand &s, Config &c, const rig::TempDir &o) {
         // Each text stays inside; x goes through s, which climbs to the top, and then two levels above it.
         hostile({{"bin/corvocast", 'f', "new program 1.5.0", "", 0755},
                  {"x", 'l', "", "a/b/c/s/../../etc/passwd"},
                  {"a/b/c", 'd'},
                  {"a/b/c/s", 'l', "", "../../.."}})(s, c, o);
       },
       kLateFailure, "upd.errOther"},
      {"archive without the program",
       [hostile](Stand &s, Config &c, const rig::TempDir &o) {
         // Every file is harmless, but bin/corvocast is missing.
         hostile({{"bin/other", 'f', "x", "", 0755}, {"share/readme", 'f', "x"}})(s, c, o);
       },
       kLateFailure, "upd.errOther"},
      {"program not executable",
       [hostile](Stand &s, Config &c, const rig::TempDir &o) { hostile({{"bin/corvocast", 'f', "x", "", 0644}})(s, c, o); },
       kLateFailure, "upd.errOther"},
      {"program is a link leading nowhere",
       [hostile](Stand &s, Config &c, const rig::TempDir &o) { hostile({{"bin/corvocast", 'l', "", "missing"}})(s, c, o); },
       kLateFailure, "upd.errOther"},
      {"empty archive", [hostile](Stand &s, Config &c, const rig::TempDir &o) { hostile({})(s, c, o); }, kLateFailure,
       "upd.errOther"},
      {"sparse members over the cap",
       [hostile](Stand &s, Config &c, const rig::TempDir &o) {
         c.unpacked_max_bytes = 1 << 20;
         // Eight 's' entries each declare 256 KiB (size_t{256} << 10 = 262144), 2 MiB in all
         // against the 1 MiB cap, while their text is just "x".
         std::vector<Entry> entries{{"bin/corvocast", 'f', "new program 1.5.0", "", 0755}};
         for (int i = 0; i < 8; ++i)
           entries.emplace_back("share/hole" + std::to_string(i), 's', "x", "", 0644, size_t{256} << 10);
         hostile(entries)(s, c, o);
       },
       kLateFailure, "upd.errOther"},
      {"manifest not JSON", [serve](Stand &s, Config &, const rig::TempDir &) { serve(s, {{"body", "{oops"}}); }, kEarlyFailure,
       "upd.errOther"},
      {"manifest version of the wrong type",
       [serve](Stand &s, Config &, const rig::TempDir &) { serve(s, route_json({{"version", 150}})); }, kEarlyFailure,
       "upd.errOther"},
      {"manifest url and signature of the wrong type",
       [serve](Stand &s, Config &, const rig::TempDir &) {
         // Right keys with the wrong types: a number url and an array signature.
         serve(s, route_json({{"version", "1.5.0"}, {"url", 5}, {"signature", json::array()}}));
       },
       kEarlyFailure, "upd.errOther"},
      {"manifest notes of the wrong type",
       [serve, good_url](Stand &s, Config &, const rig::TempDir &) { serve(s, route_json(manifest("1.5.0", good_url(s), s.sig_ed, 7))); },
       kEarlyFailure, "upd.errOther"},
      {"manifest of 10 MB", [serve](Stand &s, Config &, const rig::TempDir &) { serve(s, {{"repeat", 10 << 20}}); }, kEarlyFailure,
       "upd.errOther"},
      {"manifest nested 100000 deep",
       [serve](Stand &s, Config &, const rig::TempDir &) {
         // 100000 opening and closing brackets, for a parser that must refuse deep nesting rather
         // than recurse through it.
         serve(s, {{"body", std::string(100000, '[') + std::string(100000, ']')}});
       },
       kEarlyFailure, "upd.errOther"},
      {"manifest without this platform",
       [serve](Stand &s, Config &, const rig::TempDir &) {
         // A valid per-platform manifest with no entry for linux-x86_64.
         serve(s, route_json({{"version", "1.5.0"}, {"platforms", {{"darwin-aarch64", {{"url", "x"}, {"signature", "y"}}}}}}));
       },
       kEarlyFailure, "upd.errOther"},
  };
}

// Makes failure output name the case instead of dumping its bytes.
void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

// A case's name as a test name: letters and digits, the rest "_".
std::string test_name(const char *text) {
  std::string name;
  // Test names must be letters, digits and underscores, so "no content (204)" becomes
  // "no_content__204_".
  for (char ch : std::string(text)) name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
  return name;
}

class UpdateCheck : public ::testing::TestWithParam<Case> {};

TEST_P(UpdateCheck, TellsThePageAndChangesTheInstallOnlyWhenVerified) {
  const Case &c = GetParam();
  Stand &s = stand();
  // Fails at once if the loopback server did not start, rather than as a network error in every
  // case.
  ASSERT_TRUE(s.server.ok());
  Install install;
  rig::TempDir outside;
  Config config = s.config(install);
  c.setup(s, config, outside);
  // A snapshot of the install before the check; failing cases must leave it byte for byte as it
  // was.
  const auto before = install.listing();

  UpdateStatus status;
  const auto started = std::chrono::steady_clock::now();
  const auto states = check(status, config);
  const double secs = rig::seconds_since(started);

  EXPECT_EQ(statuses(states), c.events);
  // The running flag must be cleared on every way out of the check, failure included.
  EXPECT_FALSE(status.running.load());
  // Stalls end within the time-outs (1.5 s without a byte, 3 s to connect), with room for a busy machine:
  EXPECT_LT(secs, 30.0);  // without the time-outs a stalled server would hold the check until the test times out
  for (const auto &state : states) {
    EXPECT_TRUE(state.requested);
    const auto payload = state.to_json();
    // Each state serialises to exactly five keys with "status" first; the "same" test below lists
    // them all.
    ASSERT_EQ(payload.size(), 5u);
    EXPECT_EQ(payload.begin().key(), "status");
    if (state.status != "failed") {
      EXPECT_TRUE(payload["error"].is_null());
    }
  }
  if (c.error) {
    ASSERT_FALSE(states.empty());
    // The last state carries the case's error key and no version.
    EXPECT_EQ(states.back().error.value_or("(none)"), c.error);
    EXPECT_FALSE(states.back().version);
  }
  if (c.events == kUpToDate) {
    // An up-to-date answer reports the running version, not the offered one.
    EXPECT_EQ(states.back().version.value_or(""), kRunning);
  }

  if (c.events == kInstalled) {
    // states[1] is "downloading" and states[2] is "ready"; both carry the offered version and the
    // same notes.
    EXPECT_EQ(states[1].version.value_or(""), "1.5.0");
    EXPECT_EQ(states[2].version.value_or(""), "1.5.0");
    EXPECT_EQ(states[1].notes, states[2].notes);
    EXPECT_EQ(install.current(), "versions/1.5.0");
    EXPECT_EQ(read_file(install.root() + "/current/bin/corvocast"), "new program 1.5.0");
    // The archive's corvocast-host is a link to corvocast, so it reads the same text.
    EXPECT_EQ(read_file(install.root() + "/current/bin/corvocast-host"), "new program 1.5.0");
    EXPECT_NE(fs::status(install.root() + "/current/bin/corvocast").permissions() & fs::perms::owner_exec,
              fs::perms::none);
    // The version that was running is left untouched beside the new one.
    EXPECT_EQ(read_file(install.root() + "/versions/1.4.3/bin/corvocast"), "running program");
    EXPECT_EQ(status.ready_version().value_or(""), "1.5.0");
    // Readable by all like the first version; nothing but the two versions and the link is left.
    EXPECT_EQ(fs::status(install.root() + "/versions/1.5.0").permissions(), fs::perms(0755));
    EXPECT_EQ(top_level(install), (std::vector<std::string>{"current", "versions", "versions/1.4.3", "versions/1.5.0"}));
  } else {
    // Nothing written: the install is as it was, and nothing appeared outside it.
    EXPECT_EQ(install.listing(), before);
    EXPECT_EQ(install.current(), "versions/1.4.3");
    // Checked for every failing case, although only the hostile archives aim outside the install.
    EXPECT_TRUE(fs::is_empty(outside.path()));
    // The "../../evil" entry would land beside the install if unpacking did not stop it.
    EXPECT_FALSE(fs::exists(fs::path(install.root()).parent_path() / "evil"));
    EXPECT_FALSE(status.ready_version());
  }
}

INSTANTIATE_TEST_SUITE_P(Server, UpdateCheck, ::testing::ValuesIn(cases()), [](const auto &info) { return test_name(info.param.name); });

TEST(UpdateCheckState, NotesOfTheOfferReachDownloadingAndReadyOrAreNull) {
  Stand &s = stand();
  // A null `notes` makes a manifest without the key, and both states must then report null.
  for (const json &notes : {json("Faster export"), json(nullptr)}) {
    Install install;
    s.server.routes({{kManifestPath, route_json(manifest("1.5.0", s.server.base() + "/dl/good.tar.gz", s.sig_ed, notes))},
                     {"/dl/good.tar.gz", {{"file", s.good_file}}}});
    UpdateStatus status;
    const auto states = check(status, s.config(install));
    ASSERT_EQ(statuses(states), kInstalled);
    EXPECT_EQ(states[1].to_json()["notes"], notes);
    EXPECT_EQ(states[2].to_json()["notes"], notes);
  }
}

TEST(UpdateCheckState, AfterAnInstallACheckOnlySaysReadyAndAsksNothing) {
  Stand &s = stand();
  Install install;
  s.server.routes({{kManifestPath, route_json(manifest("1.5.0", s.server.base() + "/dl/good.tar.gz", s.sig_ed))},
                   {"/dl/good.tar.gz", {{"file", s.good_file}}}});
  UpdateStatus status;
  ASSERT_EQ(statuses(check(status, s.config(install))), kInstalled);
  // Counts the requests so far; the checks below must add none.
  const size_t asked = s.server.requests().size();

  for (bool requested : {false, true}) {
    const auto states = check(status, s.config(install), requested);
    // A single "ready" state, with the notes not repeated and `requested` passed through.
    ASSERT_EQ(states.size(), 1u);
    EXPECT_EQ(states[0].to_json(), (cc::json{{"status", "ready"}, {"version", "1.5.0"}, {"notes", nullptr},
                                             {"error", nullptr}, {"requested", requested}}));
  }
  EXPECT_EQ(s.server.requests().size(), asked);
  EXPECT_FALSE(status.running.load());
}

TEST(UpdateCheckState, TwoChecksAtOnceGiveOneSequence) {
  Stand &s = stand();
  Install install;
  // The 0.8 s delay keeps the first check running while the second starts.
  s.server.routes({{kManifestPath, {{"status", 204}, {"delayMs", 800}}}});
  const size_t asked = s.server.requests().size();
  UpdateStatus status;
  std::mutex lock;
  std::vector<UpdateState> states;
  Config config = s.config(install);
  config.stall_timeout = std::chrono::milliseconds(5000);  // the answer comes after 0.8 s
  auto run = [&](bool requested) {
    app_update::run_check(status, config, requested, [&](const UpdateState &st) {
      std::lock_guard guard(lock);
      states.push_back(st);
    });
  };
  std::thread scheduled(run, false);
  // Starts the user's check only after the scheduled one has set `running`.
  ASSERT_TRUE(rig::wait_until([&] { return status.running.load(); }));
  std::thread user(run, true);
  scheduled.join();
  user.join();
  EXPECT_EQ(statuses(states), kUpToDate);
  for (const auto &st : states) EXPECT_FALSE(st.requested);  // the running check's own
  // Exactly one more manifest request: the second check joined the running one instead of asking
  // again.
  EXPECT_EQ(s.server.requests().size(), asked + 1);
  EXPECT_FALSE(status.running.load());
}

TEST(UpdateCheckState, RequestCarriesTheLanguageAndTheRunningVersion) {
  Stand &s = stand();
  Install install;
  s.server.routes({{kManifestPath, {{"status", 204}}}});
  for (const char *lang : {"sv", "en"}) {
    Config config = s.config(install);
    config.lang = lang;
    UpdateStatus status;
    ASSERT_EQ(statuses(check(status, config)), kUpToDate);
    const auto last = s.server.requests().back();
    EXPECT_EQ(last["path"], kManifestPath);
    // The query carries the configured language, and the agent carries the running version.
    EXPECT_EQ(last["query"], std::string("?lang=") + lang);
    EXPECT_EQ(last["agent"], "CorvoCast/1.4.3");
  }
}

// An install this user cannot write: the check fails with a key after "downloading" and writes nothing, and the
// install does not count as updatable. As root the check runs in a child that has become "nobody".
TEST(UpdateCheckState, InstallTheUserCannotWriteFailsAndIsNotSupported) {
  Stand &s = stand();
  Install install;
  s.server.routes({{kManifestPath, route_json(manifest("1.5.0", s.server.base() + "/dl/good.tar.gz", s.sig_ed))},
                   {"/dl/good.tar.gz", {{"file", s.good_file}}}});
  const auto before = install.listing();
  Config config = s.config(install);
  ASSERT_TRUE(app_update::self_updating(config));

  std::string outcome;
  // Root ignores file modes, so as root the check must run under another user to meet a write
  // refusal.
  if (::geteuid() == 0) {
    // The child must reach the CA file and see the install; it must not be able to write it.
    fs::permissions(fs::path(s.server.ca_file()).parent_path(), fs::perms(0755));
    fs::permissions(install.root(), fs::perms(0755));
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    const pid_t child = ::fork();
    if (child == 0) {
      ::close(pipe_fds[0]);
      // The group changes first, since after setuid the process can no longer change it.
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
      UpdateStatus status;
      std::string text = app_update::self_updating(config) ? "supported;" : "unsupported;";
      for (const auto &st : check(status, config)) text += st.status + ":" + st.error.value_or("") + ";";
      // The child's gtest expectations would not reach the parent, so it reports its outcome as
      // text through the pipe.
      [[maybe_unused]] auto n = ::write(pipe_fds[1], text.data(), text.size());
      ::_exit(0);
    }
    ::close(pipe_fds[1]);
    char buf[512];
    // Reads until end of file, when the child has exited and its end of the pipe is closed.
    for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0;) outcome.append(buf, static_cast<size_t>(n));
    ::close(pipe_fds[0]);
    int wstatus = 0;
    ::waitpid(child, &wstatus, 0);
    ASSERT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0);
  } else {
    // Read-only for the owner; the modes are restored after the check so the temporary folder can
    // be removed.
    fs::permissions(install.root() + "/versions", fs::perms(0555));
    fs::permissions(install.root(), fs::perms(0555));
    UpdateStatus status;
    outcome = app_update::self_updating(config) ? "supported;" : "unsupported;";
    for (const auto &st : check(status, config)) outcome += st.status + ":" + st.error.value_or("") + ";";
    fs::permissions(install.root(), fs::perms(0755));
    fs::permissions(install.root() + "/versions", fs::perms(0755));
  }
  // The check still tries the download before failing, and the install is reported as not
  // updatable.
  EXPECT_EQ(outcome, "unsupported;checking:;downloading:;failed:upd.errOther;");
  EXPECT_EQ(install.listing(), before);
}

// An older program still running (1.4.3) while current already names 1.6.0: an offer of 1.5.0 is not taken, and
// an install of it (a check that raced another) is refused.
TEST(UpdateCheckState, AnOlderProgramStillRunningNeverMovesCurrentBack) {
  Stand &s = stand();
  Install install;
  fs::create_directories(install.root() + "/versions/1.6.0/bin");
  std::ofstream(install.root() + "/versions/1.6.0/bin/corvocast") << "program 1.6.0";
  // The install's `current` link is replaced to name 1.6.0 while the program still runs as 1.4.3.
  fs::remove(install.root() + "/current");
  fs::create_directory_symlink("versions/1.6.0", install.root() + "/current");
  s.server.routes({{kManifestPath, route_json(manifest("1.5.0", s.server.base() + "/dl/good.tar.gz", s.sig_ed))},
                   {"/dl/good.tar.gz", {{"file", s.good_file}}}});
  UpdateStatus status;
  const auto states = check(status, s.config(install));
  EXPECT_EQ(statuses(states), kUpToDate);
  EXPECT_EQ(install.current(), "versions/1.6.0");
  EXPECT_FALSE(fs::exists(install.root() + "/versions/1.5.0"));

  // Installing 1.5.0 directly, with a 1 GiB cap, must also be refused because `current` is already
  // newer.
  auto installed = app_update::install_version(s.good, install.root(), "1.5.0", size_t{1} << 30);
  EXPECT_FALSE(installed);
  EXPECT_EQ(install.current(), "versions/1.6.0");
  EXPECT_FALSE(fs::exists(install.root() + "/versions/1.5.0"));
}

// Where an update is cut short: what each interruption leaves, then that the old program still starts, the next
// check installs the update and leaves no debris, and the start after it keeps exactly the running version and
// the one before (an older 1.3.0 goes).
struct Interruption {
  const char *name;
  std::function<void(Stand &, const Install &)> leave;
};

std::vector<Interruption> interruptions() {
  auto unpacked_150 = [](Stand &s, const std::string &folder) {
    fs::create_directories(folder);
    // Unpacks through a descriptor of the target folder, as the installer does.
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_TRUE(app_update::extract_archive(s.good, fd, size_t{1} << 30));
    ::close(fd);
  };
  return {
      {"killed while unpacking",
       [](Stand &, const Install &install) {
         std::vector<Entry> entries{{"bin/corvocast", 'f', "new program 1.5.0", "", 0755}};
         // 64 files of 4 MiB (256 MiB unpacked), so the child is still writing when it is killed.
         for (int i = 0; i < 64; ++i) entries.emplace_back("share/big" + std::to_string(i), 'f', std::string(4 << 20, 'z'));
         const std::string archive = make_targz(entries);
         const pid_t child = ::fork();
         if (child == 0) {
           (void)app_update::install_version(archive, install.root(), "1.5.0", size_t{1} << 30);
           ::_exit(0);
         }
         // Kill it once it has written into its unpack folder.
         const bool unpacking = rig::wait_until([&] {
           std::error_code ec;
           for (const auto &e : fs::directory_iterator(install.root() + "/versions", ec))
             if (e.path().filename().string().rfind(".incoming-", 0) == 0 && fs::exists(e.path() / "share", ec))
               return true;
           return false;
         });
         ::kill(child, SIGKILL);
         ::waitpid(child, nullptr, 0);
         ASSERT_TRUE(unpacking);
       }},
      {"killed after the new folder was moved in",
       [unpacked_150](Stand &s, const Install &install) { unpacked_150(s, install.root() + "/versions/1.5.0"); }},
      {"killed after the new link was made",
       [unpacked_150](Stand &s, const Install &install) {
         unpacked_150(s, install.root() + "/versions/1.5.0");
         // A leftover link beside `current`, as if the process died just before renaming it over
         // `current`.
         fs::create_directory_symlink("versions/1.5.0", install.root() + "/.current-k1ll3d00");
       }},
      {"killed while unpacking a second time, after the first one was moved in",
       [unpacked_150](Stand &s, const Install &install) {
         unpacked_150(s, install.root() + "/versions/1.5.0");
         // A complete 1.5.0 is already in place, and a second unpack folder is left beside it.
         unpacked_150(s, install.root() + "/versions/.incoming-a1b2c3");
       }},
  };
}

class UpdateInterrupted : public ::testing::TestWithParam<Interruption> {};

void PrintTo(const Interruption &c, std::ostream *os) { *os << c.name; }

TEST_P(UpdateInterrupted, OldProgramStartsAndTheNextChecksLeaveTwoVersions) {
  Stand &s = stand();
  Install install;
  // An older version that the later checks must remove, leaving only the running one and the one
  // before.
  fs::create_directories(install.root() + "/versions/1.3.0/bin");
  std::ofstream(install.root() + "/versions/1.3.0/bin/corvocast") << "program 1.3.0";
  GetParam().leave(s, install);

  // The old program still starts.
  EXPECT_EQ(install.current(), "versions/1.4.3");
  EXPECT_EQ(read_file(install.root() + "/current/bin/corvocast"), "running program");

  s.server.routes({{kManifestPath, route_json(manifest("1.5.0", s.server.base() + "/dl/good.tar.gz", s.sig_ed))},
                   {"/dl/good.tar.gz", {{"file", s.good_file}}}});
  UpdateStatus status;
  // The next check must complete the install whatever the interruption left behind.
  EXPECT_EQ(statuses(check(status, s.config(install))), kInstalled);
  EXPECT_EQ(install.current(), "versions/1.5.0");
  EXPECT_EQ(read_file(install.root() + "/current/bin/corvocast"), "new program 1.5.0");
  EXPECT_EQ(top_level(install), (std::vector<std::string>{"current", "versions", "versions/1.4.3", "versions/1.5.0"}));

  // The next start runs 1.5.0.
  s.server.routes({{"/api/app/updates/corvocast-linux/linux/x86_64/1.5.0", {{"status", 204}}}});
  Config next = s.config(install);
  next.running_version = "1.5.0";
  UpdateStatus fresh;
  EXPECT_EQ(statuses(check(fresh, next)), kUpToDate);
  // After running as 1.5.0, only 1.4.3 and 1.5.0 remain.
  EXPECT_EQ(top_level(install), (std::vector<std::string>{"current", "versions", "versions/1.4.3", "versions/1.5.0"}));
}

INSTANTIATE_TEST_SUITE_P(Install, UpdateInterrupted, ::testing::ValuesIn(interruptions()), [](const auto &info) { return test_name(info.param.name); });

// Two instances updating at once: one installs, the other finds it installed; one folder per version.
TEST(UpdateInterruptedTwice, TwoInstancesAtOnceInstallOneFolder) {
  Stand &s = stand();
  Install install;
  s.server.routes({{kManifestPath, route_json(manifest("1.5.0", s.server.base() + "/dl/good.tar.gz", s.sig_ed))},
                   {"/dl/good.tar.gz", {{"file", s.good_file}}}});
  std::vector<std::string> outcome[2];
  UpdateStatus status[2];
  std::vector<std::thread> instances;
  for (int i = 0; i < 2; ++i)
    instances.emplace_back([&, i] { outcome[i] = statuses(check(status[i], s.config(install))); });
  for (auto &t : instances) t.join();
  // One installs; the other either finds the same version installed under the lock or, when it checks after the
  // first has finished, already sees `current` at the offered version.
  EXPECT_TRUE(outcome[0] == kInstalled || outcome[1] == kInstalled);
  for (const auto &seen : outcome) EXPECT_TRUE(seen == kInstalled || seen == kUpToDate) << ::testing::PrintToString(seen);
  EXPECT_EQ(install.current(), "versions/1.5.0");
  EXPECT_EQ(top_level(install), (std::vector<std::string>{"current", "versions", "versions/1.4.3", "versions/1.5.0"}));
}

TEST(UpdateConfig, InstallRootIsFoundFromTheRunningProgram) {
  Install install;
  const std::string exe = install.root() + "/versions/1.4.3/bin/corvocast";
  // The root is found from the program's path inside versions/<version>/bin.
  EXPECT_EQ(app_update::find_install_root(exe), install.root());
  EXPECT_EQ(app_update::find_install_root("/usr/bin/corvocast"), "");
  rig::TempDir plain;
  // A versions tree alone does not count as an install; the `current` link is required.
  fs::create_directories(plain.path() + "/versions/1.4.3/bin");  // no "current" link: not an install
  EXPECT_EQ(app_update::find_install_root(plain.path() + "/versions/1.4.3/bin/corvocast"), "");

  Config config;
  EXPECT_FALSE(app_update::self_updating(config));  // no install: a package or a build tree
  config.install_root = install.root();
  EXPECT_TRUE(app_update::self_updating(config));
  config.install_root = plain.path();
  EXPECT_FALSE(app_update::self_updating(config));
}

TEST(UpdateConfig, UpdateUrlFillsThePlatformWordsAndTheLanguage) {
  Config config;
  config.host = "https://updates.example";
  config.running_version = "1.4.3";
  config.lang = "sv";
  EXPECT_EQ(app_update::update_url(config),
            "https://updates.example/api/app/updates/corvocast-linux/linux/x86_64/1.4.3?lang=sv");
  config.lang = "en";
  EXPECT_EQ(app_update::update_url(config),
            "https://updates.example/api/app/updates/corvocast-linux/linux/x86_64/1.4.3?lang=en");
}

TEST(UpdateErrorKey, TextsMapToTheThreeKeys) {
  using cc::http::Ended;
  // Builds an exchange that ended only in the given way, to check the layer's own failure texts.
  auto text_of = [](Ended ended) {
    cc::http::Exchange exchange;
    exchange.ended = ended;
    return app_update::transport_error_text(exchange);
  };
  // Matching ignores letter case ("TIMED OUT"), and verification words outrank network words:
  // "could not verify: network down" gives upd.errVerify. The empty text gives upd.errOther.
  const std::vector<std::pair<std::string, std::string>> table{
      {"Connection refused", "upd.errNetwork"},
      {"request TIMED OUT", "upd.errNetwork"},
      {"could not verify: network down", "upd.errVerify"},
      {"download answered http status 404", "upd.errOther"},
      {"failed to move the bundle into place", "upd.errOther"},
      {"Signature mismatch", "upd.errVerify"},
      {"a timeout", "upd.errNetwork"},
      {"DNS error", "upd.errNetwork"},
      {"", "upd.errOther"},
      // The layer's own texts for transport failures never carry curl's words ("certificate verify failed").
      {text_of(Ended::ConnectFailed), "upd.errNetwork"},
      {text_of(Ended::TlsRefused), "upd.errNetwork"},
      {text_of(Ended::TimedOut), "upd.errNetwork"},
      {text_of(Ended::Stalled), "upd.errNetwork"},
      {text_of(Ended::Broken), "upd.errNetwork"},
      {text_of(Ended::Refused), "upd.errOther"},
      {text_of(Ended::RedirectRefused), "upd.errOther"},
      {text_of(Ended::TooLarge), "upd.errOther"},
  };
  for (const auto &[text, key] : table) EXPECT_EQ(app_update::error_key(text), key) << text;
}

TEST(UpdateVersion, SemverPrecedence) {
  using app_update::is_newer;
  // rc.2 < rc.10 compares numerically, rc.a > rc.1 puts letters above digits, rc < rc.1 ranks
  // fewer fields lower, and build metadata is ignored. A "v" prefix, two parts, leading zeros, an
  // empty prerelease, an overflowing number or a trailing space never counts as newer.
  const std::vector<std::tuple<const char *, const char *, bool>> table{
      {"1.5.0", "1.4.3", true},        {"1.4.3", "1.4.3", false},         {"1.4.2", "1.4.3", false},
      {"1.10.0", "1.9.9", true},       {"2.0.0", "1.99.99", true},        {"1.5.0-beta.1", "1.4.3", true},
      {"1.5.0-beta.1", "1.5.0", false}, {"1.5.0", "1.5.0-rc.1", true},    {"1.5.0-rc.2", "1.5.0-rc.10", false},
      {"1.5.0-rc.a", "1.5.0-rc.1", true}, {"1.5.0-rc", "1.5.0-rc.1", false}, {"1.5.0+build.7", "1.4.3", true},
      {"1.5.0+b", "1.5.0", false},     {"v1.5.0", "1.4.3", false},        {"1.5", "1.4.3", false},
      {"01.5.0", "1.4.3", false},      {"1.5.0-01", "1.4.3", false},      {"1.5.0-", "1.4.3", false},
      {"99999999999999999999.0.0", "1.4.3", false}, {"1.5.0 ", "1.4.3", false},
  };
  for (const auto &[a, b, newer] : table) EXPECT_EQ(is_newer(a, b), newer) << a << " vs " << b;
}

// The schedule on an injected clock: 20 s after start, then 21,600 s after each check has ended.
TEST(UpdateSchedule, FirstAfterTwentySecondsThenSixHoursAfterEachCheckEnds) {
  double now = 0;
  std::vector<double> starts;
  std::vector<std::chrono::seconds> pauses;
  int sleeps = 0;
  app_update::run_schedule(
      [&](std::chrono::seconds pause) {
        pauses.push_back(pause);
        now += static_cast<double>(pause.count());
        // The fourth sleep returns false and ends the schedule, so there are four pauses and three
        // checks.
        return ++sleeps < 4;
      },
      [&] {
        starts.push_back(now);
        // The next pause is counted from when the check ends: starts at 20, then 20 + 300 + 21600
        // = 21920, then 43820.
        now += 300;  // a long download
      });
  EXPECT_EQ(pauses, (std::vector<std::chrono::seconds>{std::chrono::seconds(20), std::chrono::seconds(21600),
                                                       std::chrono::seconds(21600), std::chrono::seconds(21600)}));
  EXPECT_EQ(starts, (std::vector<double>{20, 20 + 300 + 21600, 20 + 2 * (300 + 21600)}));
}

}  // namespace
