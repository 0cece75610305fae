// The integration API against the loopback stand-in of the service (TLS from a throw-away CA), signed in through a
// record in a private gnome-keyring (run under with-keyring.sh): shows, generated text and publishing with its
// upload, progress, repeat and cancel.
#include "corvohub/config.h"
#include "corvohub/integration.h"
#include "corvohub/store.h"
#include "tests/corvohub/signed_in.h"
#include "tests/corvohub/standin.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

namespace {

using namespace corvohub;
using hubtest::json;

const std::string kApi = "/api/integrations/corvocast/v1";

class Integration : public hubtest::StandInSuite {
 protected:
  void SetUp() override { start({{"maxBytes", nullptr}, {"uploadChunkDelayMs", 0}, {"uploadBase", nullptr}}); }

  // Signs in through the shared helper. When a workspace is given, it is written into the stored
  // record, so every later call reads it from there and sends it as X-Corvo-Workspace.
  Stored sign_in(const std::optional<std::string> &workspace = std::nullopt) {
    Stored r = hubtest::sign_in(*service_);
    if (workspace) {
      r.workspace_id = workspace;
      EXPECT_TRUE(stored_write(r));
    }
    return r;
  }
  json requests(const std::string &path) { return service_->requests(path); }

  // A file of `size` bytes with varied contents.
  std::string file(const std::string &name, size_t size) { return hubtest::varied_file(dir_, name, size); }

  // The later checks expect the client_request_id this builds to be req-1.
  static PublishReq request(const std::string &path) { return hubtest::publish_request(path); }

  // Publishes and keeps every progress payload.
  struct Run {
    // Starts as a failure, so a Run whose publish never happened still reads as failed rather than
    // as an empty success.
    cc::Result<cc::json> result = cc::fail("not run");
    std::vector<cc::json> events;
  };
  // Every progress payload is kept in arrival order. The lock makes the pushes take turns if the
  // callback is ever invoked from more than one thread.
  static Run run(const PublishReq &req) {
    Run out;
    std::mutex lock;
    out.result = publish(req, [&](const cc::json &p) {
      std::lock_guard<std::mutex> hold(lock);
      out.events.push_back(p);
    });
    return out;
  }

  static std::string sha256_of(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size());
    // 32 digest bytes give 64 hex digits, plus the terminating NUL that sodium_bin2hex writes.
    char hex[2 * sizeof digest + 1];
    sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
    return hex;
  }

  // Every file a test creates goes here. The refusal test also passes the directory's own path as
  // an audio file.
  rig::TempDir dir_;
};

// Expected payloads are compared through dump(), so frac must be a double here. A progress(0, ...)
// serialises as 0.0, exactly as the client's own payload does.
cc::json progress(double frac, const char *stage) { return cc::json{{"frac", frac}, {"stage", stage}}; }

TEST_F(Integration, ShowsWithTokenWorkspaceAndTimeouts) {
  EXPECT_EQ(list_shows().error(), "chErr.signedOut");
  EXPECT_TRUE(requests(kApi + "/shows").empty());

  Stored r = sign_in();
  auto shows = list_shows();
  ASSERT_TRUE(shows) << shows.error();
  ASSERT_EQ(shows->size(), 2u);
  // The reply is re-keyed to camelCase, and a missing cover image comes back as null.
  EXPECT_EQ((*shows)[0].dump(),
            R"({"id":"show-1","title":"Kvällspodden","language":"sv","episodeCount":12,"nextEpisodeNumber":13,)"
            R"("currentSeason":2,"coverImageUrl":null})");
  auto sent = requests(kApi + "/shows");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["method"], "GET");
  EXPECT_EQ(sent[0]["query"], "");
  EXPECT_EQ(hubtest::header(sent[0], "Authorization"), "Bearer " + r.access_token);
  // The first sign-in stored no workspace, so the header must be left out, not sent empty.
  EXPECT_FALSE(hubtest::has_header(sent[0], "X-Corvo-Workspace"));

  // Rewrites the stored record with ws-2. The very next call must pick it up without a new
  // sign-in.
  sign_in("ws-2");
  ASSERT_TRUE(list_shows());
  EXPECT_EQ(hubtest::header(requests(kApi + "/shows").back(), "X-Corvo-Workspace"), "ws-2");

  // Answers the client reads strictly, and the time-out before and during the body.
  Config c = config();
  // With a 1000 ms limit, a 3000 ms delay before the answer counts as a network failure. A body
  // that stalls after the status is reported as a server error instead.
  c.shows_timeout_ms = 1000;
  set_config(c);
  struct Case {
    json answer;
    std::string key;
  } cases[] = {
      {{{"status", 200}, {"body", "[] x"}}, "chErr.server"},
      {{{"status", 200}, {"body", R"({"shows":null})"}}, "chErr.server"},
      {{{"status", 200}, {"body", R"([{"id":"a","episode_count":12.0}])"}}, "chErr.server"},
      {{{"status", 404}, {"body", "Show missing"}}, "chErr.noShow"},
      {{{"status", 200}, {"body", "[]"}, {"delayMs", 3000}}, "chErr.network"},
      {{{"status", 200}, {"body", "[]"}, {"stallMs", -1}}, "chErr.server"},
  };
  // Each case queues one scripted answer for the next request to /shows. Trailing text, a null
  // list and 12.0 as a count all count as unreadable, which is chErr.server. A 404 maps to
  // chErr.noShow.
  for (const auto &k : cases) {
    service_->script(kApi + "/shows", json::array({k.answer}));
    EXPECT_EQ(list_shows().error(), k.key) << k.answer.dump();
  }
  // Whitespace after the array is accepted, unlike the trailing x above.
  service_->script(kApi + "/shows", json::array({{{"status", 200}, {"body", "[]  \n"}}}));
  auto empty = list_shows();
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ(empty->dump(), "[]");
}

TEST_F(Integration, GeneratedTextBodyAnswersAndTimeoutSplit) {
  sign_in("ws-1");
  // The arguments are transcript, show id and working title. The request body below shows how each
  // optional becomes JSON.
  auto text = write_text("Vi pratar om fåglar och om vintern som kommer.", std::string("show-1"), std::nullopt);
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ((*text)["titles"].dump(), R"(["Avsnittet: samtalet","Avsnittet i korthet"])");
  // The client keeps the payload's keys in insertion order: titles first, then description and
  // showNotes, as the last check also shows.
  EXPECT_EQ(text->begin().key(), "titles");
  auto sent = requests(kApi + "/metadata");
  ASSERT_EQ(sent.size(), 1u);
  // The body uses snake_case keys, and a missing working title is sent as an explicit null.
  EXPECT_EQ(sent[0]["body"], R"({"show_id":"show-1","transcript":"Vi pratar om fåglar och om vintern som kommer.",)"
                             R"("working_title":null})");
  EXPECT_EQ(hubtest::header(sent[0], "Content-Type"), "application/json");
  EXPECT_EQ(hubtest::header(sent[0], "X-Corvo-Workspace"), "ws-1");

  // An absent show id becomes null, while an empty working title is sent as "" rather than null.
  ASSERT_TRUE(write_text("Ett tillräckligt långt transkript här.", std::nullopt, std::string("")));
  EXPECT_EQ(requests(kApi + "/metadata").back()["body"],
            R"({"show_id":null,"transcript":"Ett tillräckligt långt transkript här.","working_title":""})");
  EXPECT_EQ(write_text("kort", std::nullopt, std::nullopt).error(), "chErr.shortTranscript");

  Config c = config();
  // Here a delay past the limit is chErr.aiTimeout, unlike the network error list_shows gives. A
  // stalled body is still chErr.server. An answer that reads fine but has no titles and an empty
  // description is also refused as chErr.server.
  c.text_timeout_ms = 1000;
  set_config(c);
  struct Case {
    json answer;
    std::string key;
  } cases[] = {
      {{{"status", 200}, {"body", R"({"titles":["x"]})"}, {"delayMs", 2500}}, "chErr.aiTimeout"},
      {{{"status", 200}, {"body", R"({"titles":["x"]})"}, {"stallMs", -1}}, "chErr.server"},
      {{{"status", 200}, {"body", R"({"titles":[],"description":"","show_notes":"n"})"}}, "chErr.server"},
      {{{"status", 200}, {"body", R"({"titles":["a"],"suggestions":{"description":""}})"}}, "chErr.server"},
      {{{"status", 200}, {"body", R"({"description":null})"}}, "chErr.server"},
      {{{"status", 429}, {"body", "slow down"}}, "chErr.busy"},
  };
  for (const auto &k : cases) {
    service_->script(kApi + "/metadata", json::array({k.answer}));
    EXPECT_EQ(write_text("t", std::nullopt, std::nullopt).error(), k.key) << k.answer.dump();
  }
  // A suggestions object replaces the outer fields entirely. The outer empty titles give way to
  // In, and showNotes becomes "" because the suggestions carry none.
  service_->script(kApi + "/metadata",
                   json::array({{{"status", 200},
                                 {"body", R"({"titles":[],"suggestions":{"titles":["In"],"description":"d"}})"}}}));
  auto inner = write_text("t", std::nullopt, std::nullopt);
  ASSERT_TRUE(inner) << inner.error();
  EXPECT_EQ(inner->dump(), R"({"titles":["In"],"description":"d","showNotes":""})");
}

TEST_F(Integration, PublishUploadsWithoutTokenAndCreatesTheEpisode) {
  sign_in("ws-1");
  // The upper-case extension reaches the slot request lowercased, as wav.
  std::string path = file("Avsnitt.WAV", 1000000);
  PublishReq req = request(path);
  req.season = 2;
  req.episode_number = 7;
  req.publish = true;
  // Notes are sent exactly as given, surrounding spaces included.
  req.show_notes = "  punkt  ";
  Run r = run(req);
  ASSERT_TRUE(r.result) << r.result.error();
  EXPECT_EQ(r.result->dump(), R"({"id":"ep-1","slug":"avsnitt-3-hej","studioUrl":")" + service_->origin() +
                                  R"(/studio/episodes/ep-1"})");

  auto slot = requests(kApi + "/episodes/upload-url");
  ASSERT_EQ(slot.size(), 1u);
  EXPECT_EQ(slot[0]["body"], R"({"ext":"wav"})");
  auto put = requests("/upload");
  ASSERT_EQ(put.size(), 1u);
  EXPECT_EQ(put[0]["method"], "PUT");
  // The PUT goes to the slot's address without the API credentials or the workspace. It is sent as
  // one body of exact length, without Expect: 100-continue or chunked encoding.
  EXPECT_FALSE(hubtest::has_header(put[0], "Authorization"));
  EXPECT_FALSE(hubtest::has_header(put[0], "X-Corvo-Workspace"));
  EXPECT_FALSE(hubtest::has_header(put[0], "Expect"));
  EXPECT_FALSE(hubtest::has_header(put[0], "Transfer-Encoding"));
  EXPECT_EQ(hubtest::header(put[0], "Content-Length"), "1000000");
  EXPECT_EQ(put[0]["bytes"], 1000000);
  EXPECT_EQ(put[0]["sha256"], sha256_of(path));

  auto create = requests(kApi + "/episodes");
  ASSERT_EQ(create.size(), 1u);
  EXPECT_EQ(hubtest::header(create[0], "X-Corvo-Workspace"), "ws-1");
  EXPECT_NE(hubtest::header(create[0], "Authorization"), "");
  // The create request is a list of name/value fields in a fixed order: the five that always go,
  // then the optional ones. Numbers and booleans travel as text, as "2" and "true".
  std::vector<std::string> names;
  for (const auto &f : create[0]["fields"]) names.push_back(f[0]);
  EXPECT_EQ(names, (std::vector<std::string>{"ingest_key", "show_id", "title", "description", "client_request_id",
                                             "show_notes", "season", "episode_number", "publish"}));
  EXPECT_EQ(create[0]["fields"][5][1], "  punkt  ");
  EXPECT_EQ(create[0]["fields"][6][1], "2");
  EXPECT_EQ(create[0]["fields"][8][1], "true");

  // The progress of a 1,000,000-byte file: the attempt's start, the first chunk, each hundredth, finishing.
  std::vector<cc::json> want{progress(0, "uploading"), progress(0, "uploading")};
  // For a 1,000,000-byte file there are two zero events, then fractions 0.01 through 1.00, then
  // finishing: 103 payloads in all.
  for (int p = 1; p <= 100; ++p) want.push_back(progress(p / 100.0, "uploading"));
  want.push_back(progress(1, "finishing"));
  ASSERT_EQ(r.events.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(r.events[i].dump(), want[i].dump()) << i;

  // A draft with blank notes and no valid numbers sends only the fields that always go.
  PublishReq draft = request(file("tom.m4a", 0));
  // Whitespace-only notes and transcript, season 0 and episode -1 all count as absent. Only the
  // five fixed fields go.
  draft.show_notes = " \n ";
  draft.transcript = "\t";
  draft.season = 0;
  draft.episode_number = -1;
  Run d = run(draft);
  ASSERT_TRUE(d.result) << d.result.error();
  EXPECT_EQ(requests(kApi + "/episodes/upload-url").back()["body"], R"({"ext":"m4a"})");
  // An empty file is still uploaded, with Content-Length 0. Its progress is just the start and
  // finishing.
  EXPECT_EQ(hubtest::header(requests("/upload").back(), "Content-Length"), "0");
  EXPECT_EQ(requests(kApi + "/episodes").back()["fields"].size(), 5u);
  ASSERT_EQ(d.events.size(), 2u);
  EXPECT_EQ(d.events[0].dump(), progress(0, "uploading").dump());
  EXPECT_EQ(d.events[1].dump(), progress(1, "finishing").dump());
}

TEST_F(Integration, PublishRefusalsLimitsAndLostUploads) {
  // Nothing to send: no request, no event.
  EXPECT_EQ(run(request(dir_.file("missing.m4a"))).result.error(), "err.fileMissing");
  Run unsigned_run = run(request(dir_.file("missing.m4a")));
  EXPECT_TRUE(unsigned_run.events.empty());
  EXPECT_TRUE(service_->log().empty());
  sign_in();
  EXPECT_EQ(run(request(dir_.path())).result.error(), "err.fileMissing");  // a folder is no episode file
  EXPECT_TRUE(service_->log().empty());

  std::string path = file("a.mp3", 5000);
  struct Limit {
    json max;
    std::string key;
  } limits[] = {{5000, ""}, {4999, "chErr.tooLarge"}, {nullptr, ""}};
  for (const auto &l : limits) {
    // The log is cleared each round, so the /upload count below covers that round only.
    service_->clear();
    service_->configure({{"maxBytes", l.max}});
    Run r = run(request(path));
    EXPECT_EQ(r.result.error(), l.key) << l.max;
    EXPECT_EQ(requests("/upload").size(), l.key.empty() ? 1u : 0u) << l.max;
  }
  service_->configure({{"maxBytes", nullptr}});

  // The upload refused: lost, and no episode is created.
  service_->clear();
  // A refused PUT is reported as a lost upload. The slot was requested once, and no create request
  // follows.
  service_->script("/upload", json::array({{{"status", 403}, {"body", "denied"}}}));
  EXPECT_EQ(run(request(path)).result.error(), "chErr.uploadLost");
  EXPECT_EQ(requests(kApi + "/episodes/upload-url").size(), 1u);
  EXPECT_TRUE(requests(kApi + "/episodes").empty());

  // The create request finds the upload gone once: one more attempt from a new slot with the same request id.
  service_->clear();
  // One "Upload not found" answer from the create request makes the publish request a fresh slot
  // and upload again. The retried create keeps the same client_request_id and sends the new
  // upload's key as ingest_key, field 0.
  service_->script(kApi + "/episodes", json::array({{{"status", 400}, {"body", R"({"error":"Upload not found"})"}}}));
  Run again = run(request(path));
  ASSERT_TRUE(again.result) << again.result.error();
  auto slots = requests(kApi + "/episodes/upload-url");
  auto puts = requests("/upload");
  auto creates = requests(kApi + "/episodes");
  ASSERT_EQ(slots.size(), 2u);
  ASSERT_EQ(puts.size(), 2u);
  ASSERT_EQ(creates.size(), 2u);
  EXPECT_NE(puts[0]["key"], puts[1]["key"]);
  for (const auto &p : puts) EXPECT_EQ(p["bytes"], 5000);
  EXPECT_EQ(creates[0]["fields"][4], json::array({"client_request_id", "req-1"}));
  EXPECT_EQ(creates[1]["fields"][4], json::array({"client_request_id", "req-1"}));
  EXPECT_EQ(creates[1]["fields"][0][1], puts[1]["key"]);
  int starts = 0;
  // Counts the zero-fraction uploading events. With one per attempt for this file, two attempts
  // give 2, and the first payload of the run is one of them.
  for (const auto &e : again.events) starts += e.dump() == progress(0, "uploading").dump();
  EXPECT_EQ(starts, 2);
  EXPECT_EQ(again.events.front().dump(), progress(0, "uploading").dump());

  // Lost twice: the call fails after the second attempt.
  service_->clear();
  // Three failures are queued, but only two creates are made. After one retry the publish gives up
  // with chErr.uploadLost, and a plain-text "upload expired" body counts as lost too.
  service_->script(kApi + "/episodes", json::array({{{"status", 400}, {"body", "upload expired"}},
                                                    {{"status", 400}, {"body", "upload expired"}},
                                                    {{"status", 400}, {"body", "upload expired"}}}));
  EXPECT_EQ(run(request(path)).result.error(), "chErr.uploadLost");
  EXPECT_EQ(requests(kApi + "/episodes").size(), 2u);
  EXPECT_EQ(requests("/upload").size(), 2u);
}

TEST_F(Integration, UploadAddressesOtherThanHttpsAreRefused) {
  sign_in();
  std::string path = file("a.flac", 100);
  const std::string port = std::to_string(service_->port());
  for (const std::string &base : std::vector<std::string>{"file:///tmp/", "ftp://127.0.0.1:" + port + "/upload/",
                                 "http://127.0.0.1:" + port + "/upload/", "not an address/"}) {
    service_->clear();
    service_->configure({{"uploadBase", base}});
    Run r = run(request(path));
    EXPECT_EQ(r.result.error(), "chErr.network") << base;
    EXPECT_TRUE(requests("/upload").empty()) << base;
    EXPECT_TRUE(requests(kApi + "/episodes").empty()) << base;
  }
}

TEST_F(Integration, CancelStopsASlowUploadAndTheNextPublishStartsClean) {
  sign_in();
  const size_t size = 16 * 1024 * 1024;
  std::string path = file("lang.m4a", size);
  // 16 MiB received with a 400 ms pause per chunk takes far longer than the test waits, so the
  // upload is sure to be under way when the cancel comes.
  service_->configure({{"uploadChunkDelayMs", 400}});
  std::atomic<bool> uploading{false};
  std::promise<cc::Result<cc::json>> done;
  auto finished = done.get_future();
  // Publish blocks, so it runs on its own thread. The promise lets this thread poll for completion
  // with a timeout.
  std::thread worker([&] {
    done.set_value(publish(request(path), [&](const cc::json &p) {
      if (p["stage"] == "uploading" && p["frac"] == 0) uploading = true;
    }));
  });
  // The reader has taken its first piece and pauses after each: the upload is under way and held up by it.
  ASSERT_TRUE(rig::wait_until([&] {
    json up = requests("/upload");
    return up.size() == 1 && up[0]["bytes"].get<size_t>() > 0;
  }, std::chrono::seconds(60)));
  // The publish must still be running when the cancel is sent, or the cancel would prove nothing.
  ASSERT_EQ(finished.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  // Called from the test thread while publish runs on the worker.
  cancel_publish();
  // A generous guard only: at one piece per 400 ms the whole file would take minutes to arrive.
  ASSERT_EQ(finished.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "the publish ran on after cancel";
  worker.join();
  EXPECT_EQ(finished.get().error(), "err.cancelled");
  // The cancel cut the upload short: the stand-in never received the whole file.
  json up = requests("/upload");
  ASSERT_EQ(up.size(), 1u);
  EXPECT_FALSE(up[0]["complete"].get<bool>());
  EXPECT_LT(up[0]["bytes"].get<size_t>(), size);
  EXPECT_TRUE(uploading);
  EXPECT_TRUE(requests(kApi + "/episodes").empty());

  // The flag stays set until the next publish, which clears it.
  service_->configure({{"uploadChunkDelayMs", 0}});
  // A later publish of 70,000 bytes runs to its finishing event, so the cancel from before does
  // not carry over.
  Run next = run(request(file("kort.m4a", 70000)));
  ASSERT_TRUE(next.result) << next.result.error();
  EXPECT_EQ(next.events.back().dump(), progress(1, "finishing").dump());
}

// A file written to while it is sent is not published: the bytes the service holds may be no version of the file
// the host chose. It fails as a file that shrank does, and no episode is created.
TEST_F(Integration, AFileChangedDuringTheUploadIsNotPublished) {
  sign_in();
  std::string path = file("ändras.m4a", 1024 * 1024);
  // A 50 ms pause per chunk keeps the 1 MiB upload going long enough to rewrite the file while it
  // is sent.
  service_->configure({{"uploadChunkDelayMs", 50}});
  auto running = std::async(std::launch::async, [&] { return run(request(path)); });
  ASSERT_TRUE(rig::wait_until([&] { return requests("/upload").size() == 1; }, std::chrono::seconds(60)));
  {
    // Same size, other bytes at the start (already sent).
    std::fstream out(path, std::ios::in | std::ios::out | std::ios::binary);
    out.write("changed!", 8);
  }
  Run r = running.get();
  // Reported as a network failure, with no create request sent.
  EXPECT_EQ(r.result.error(), "chErr.network");
  EXPECT_TRUE(requests(kApi + "/episodes").empty());
  ASSERT_EQ(requests("/upload").size(), 1u);
  EXPECT_TRUE(requests("/upload")[0]["complete"]);  // the whole upload went out; only the check refused it
}

TEST_F(Integration, CancelDuringTheCreateRequestChangesNothing) {
  sign_in();
  // The create answer is held back 800 ms, so the cancel below comes while the create request is
  // in flight.
  service_->script(kApi + "/episodes", json::array({{{"status", 201}, {"body", R"({"id":"e9"})"}, {"delayMs", 800}}}));
  Run r;
  // The cancel comes from inside the progress callback, on the publishing thread, at the finishing
  // stage. The publish still returns the created episode.
  r.result = publish(request(file("b.m4a", 3000)), [](const cc::json &p) {
    if (p["stage"] == "finishing") cancel_publish();
  });
  ASSERT_TRUE(r.result) << r.result.error();
  EXPECT_EQ((*r.result)["id"], "e9");
}

}  // namespace
