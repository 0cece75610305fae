// The speech-model store against the loopback hub: the pinned file arrives verified with progress, every fault of
// the hub is refused with nothing left on disk, a cancel stops the transfer, a partial file is continued,
// removal is refused while a download runs, overlapping requests fetch the body once and never lose the model,
// a download that cannot fit is refused first, and without a data folder nothing is fetched anywhere.
#include "tests/cckit/small_disk.h"
#include "tests/cckit/speech_support.h"

#include <algorithm>
#include <atomic>
#include <fstream>
#include <future>
#include <thread>

#include <unistd.h>

using namespace speechtest;

namespace {

class ModelStore : public SpeechFixture {};

// Waits until a download has reported some progress beyond its start.
bool transfer_under_way() {
  return rig::wait_until([] {
    std::lock_guard<std::mutex> guard(ProgressLog::lock());
    return !ProgressLog::values().empty() && ProgressLog::values().back() > 0.05f;
  }, std::chrono::seconds(30));
}

TEST_F(ModelStore, DownloadsThePinnedFileWithProgressAndRemovesIt) {
  json status = reply(cck_stt_status("{\"lang\":\"sv-SE\"}"));
  EXPECT_EQ(status, (json{{"cached", false}, {"sizeMb", 539}, {"aiAvailable", false}}));

  EXPECT_EQ(download(), (json{{"ok", true}}));
  const auto progress = ProgressLog::take();
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back(), 1.0f);
  for (size_t i = 1; i < progress.size(); ++i) EXPECT_GE(progress[i], progress[i - 1]);
  const auto paths = hub_->paths();
  EXPECT_NE(std::find(paths.begin(), paths.end(), "HEAD " + kSwedishPath), paths.end());
  EXPECT_EQ(hub::read_file(model_path()), model_);

  EXPECT_EQ(reply(cck_stt_status("{\"lang\":\"SV\"}"))["cached"], true);
  EXPECT_GE(reply(cck_models_bytes())["bytes"].get<uint64_t>(), model_.size());

  // A model already in place: no transfer, one report of 1.
  const int fetched = hub_->body_requests();
  EXPECT_EQ(download(), (json{{"ok", true}}));
  EXPECT_EQ(ProgressLog::take(), std::vector<float>{1.0f});
  EXPECT_EQ(hub_->body_requests(), fetched);

  EXPECT_EQ(reply(cck_models_remove()), (json{{"ok", true}}));
  EXPECT_EQ(reply(cck_stt_status("{\"lang\":\"sv\"}"))["cached"], false);
  EXPECT_EQ(reply(cck_models_bytes()), (json{{"bytes", 0}}));
}

TEST_F(ModelStore, RefusesEveryFaultOfTheHubAndLeavesNothing) {
  struct Case {
    const char *name;
    hub::Mode mode;
    const char *lang;
    const char *says;
  };
  const Case cases[] = {
      {"wrong checksum", hub::Mode::WrongChecksum, "sv", "checksum mismatch"},
      {"no checksum stated", hub::Mode::NoChecksum, "sv", "no checksum"},
      {"short body", hub::Mode::ShortBody, "sv", "transfer failed"},
      {"404", hub::Mode::NotFound, "sv", "404"},
      {"500", hub::Mode::ServerError, "sv", "500"},
      // The multilingual file carries its own pins: a hub stating another checksum, or none, is refused before
      // the body.
      {"pinned checksum", hub::Mode::Ok, "en", "the hub states another checksum"},
      {"pinned row, nothing stated", hub::Mode::NoChecksum, "en", "no checksum"},
      // A stated size no speech model has (1 TiB) is refused before anything is written.
      {"a size beyond any model", hub::Mode::HugeSize, "sv", "size beyond any speech model"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    hub_->set_mode(c.mode);
    const json answer = download(c.lang);
    ASSERT_TRUE(answer.contains("error")) << answer;
    const std::string error = answer["error"];
    EXPECT_EQ(error.rfind("downloadFailed(\"", 0), 0u) << error;
    EXPECT_NE(error.find(c.says), std::string::npos) << error;
    EXPECT_EQ(files_below(data_.path()), std::vector<std::string>{});
    EXPECT_EQ(reply(cck_stt_status(json{{"lang", c.lang}}.dump().c_str()))["cached"], false);
  }
}

TEST_F(ModelStore, AStalledTransferEndsWithNothingLeft) {
  hub_->set_mode(hub::Mode::Stall);
  const auto started = std::chrono::steady_clock::now();
  const json answer = download();
  EXPECT_NE(answer.value("error", "").find("stalled"), std::string::npos) << answer;
  EXPECT_LT(rig::seconds_since(started), 90);
  EXPECT_EQ(files_below(data_.path()), std::vector<std::string>{});
}

TEST_F(ModelStore, CancelStopsTheDownloadAndRemovalWaitsForIt) {
  hub_->set_mode(hub::Mode::Slow);
  auto running = std::async(std::launch::async, [this] { return download(); });
  ASSERT_TRUE(transfer_under_way());
  // A running speech job keeps its model folder.
  EXPECT_EQ(reply(cck_models_remove()), (json{{"ok", false}}));
  EXPECT_FALSE(files_below(data_.path()).empty());
  cck_cancel_job();
  const json answer = running.get();
  EXPECT_EQ(answer, (json{{"error", "downloadFailed(\"cancelled\")"}}));
  EXPECT_EQ(files_below(data_.path()), std::vector<std::string>{});
}

TEST_F(ModelStore, ContinuesAPartialFileAndRestartsWhenItWasWrong) {
  const std::string part = model_path() + ".part";
  std::filesystem::create_directories(std::filesystem::path(part).parent_path());
  const size_t half = model_.size() / 2;
  std::ofstream(part, std::ios::binary) << model_.substr(0, half);
  EXPECT_EQ(download(), (json{{"ok", true}}));
  EXPECT_EQ(hub_->ranges(), std::vector<std::string>{"bytes=" + std::to_string(half) + "-"});
  EXPECT_EQ(hub::read_file(model_path()), model_);

  // A partial file whose bytes are wrong fails the checksum and is gone; the next attempt starts afresh.
  EXPECT_EQ(reply(cck_models_remove()), (json{{"ok", true}}));
  std::filesystem::create_directories(std::filesystem::path(part).parent_path());
  std::ofstream(part, std::ios::binary) << std::string(half, 'x');
  EXPECT_NE(download().value("error", "").find("checksum mismatch"), std::string::npos);
  EXPECT_EQ(files_below(data_.path()), std::vector<std::string>{});
  EXPECT_EQ(download(), (json{{"ok", true}}));
  EXPECT_EQ(hub::read_file(model_path()), model_);
}

TEST_F(ModelStore, ATruncatedModelIsNotCachedAndIsFetchedAgain) {
  EXPECT_EQ(download(), (json{{"ok", true}}));
  std::filesystem::resize_file(model_path(), model_.size() - 100);
  EXPECT_EQ(reply(cck_stt_status("{}"))["cached"], false);
  EXPECT_EQ(download(), (json{{"ok", true}}));
  EXPECT_EQ(hub::read_file(model_path()), model_);
}

// A second request while the first is fetching: the body is served once and the model stays. A cancel then reaches
// both jobs, and nothing partial is left.
TEST_F(ModelStore, OverlappingRequestsFetchOnceAndKeepTheModel) {
  rig::TempDir dir;
  const std::string take = dir.file("take.wav");
  ASSERT_EQ(rig::run({"sox", "-n", "-r", "16000", take, "synth", "2", "sine", "220"}).status, 0);
  struct Case {
    const char *name;
    bool second_is_export;
    bool cancel;
  };
  const Case cases[] = {{"two downloads", false, false},
                        {"two downloads, both cancelled", false, true},
                        {"download and transcription", true, false},
                        {"download and transcription, both cancelled", true, true}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(reply(cck_models_remove()), (json{{"ok", true}}));
    const int fetched = hub_->body_requests();
    ProgressLog::take();
    hub_->set_mode(hub::Mode::Slow);
    auto first = std::async(std::launch::async, [this] { return download(); });
    ASSERT_TRUE(transfer_under_way());
    std::atomic<pid_t> second_thread{0};
    auto second = std::async(std::launch::async, [&] {
      second_thread = static_cast<pid_t>(::gettid());
      if (c.second_is_export)
        return reply(cck_transcribe(json{{"path", take}, {"diarize", false}}.dump().c_str()));
      return reply(cck_stt_download("{\"lang\":\"sv\"}", nullptr));
    });
    // The second call has become a job once its thread waits for the job's answer: a cancel sent before that
    // would be one the second job never saw.
    ASSERT_TRUE(rig::wait_until([&] { return second_thread.load() != 0; }));
    ASSERT_TRUE(rig::wait_thread_blocked(second_thread.load(), rig::kFutexCall));
    if (c.cancel) {
      // Both stop before the transfer's end: neither answers that the model is in place.
      cck_cancel_job();
      const json first_answer = first.get();
      EXPECT_EQ(first_answer, (json{{"error", "downloadFailed(\"cancelled\")"}}));
      const json second_answer = second.get();
      EXPECT_NE(second_answer.value("error", "").find("cancelled"), std::string::npos) << second_answer;
      EXPECT_EQ(files_below(data_.path()), std::vector<std::string>{});
      hub_->set_mode(hub::Mode::Ok);
      continue;
    }
    EXPECT_EQ(first.get(), (json{{"ok", true}}));
    const json answer = second.get();
    if (!c.second_is_export) {
      EXPECT_EQ(answer, (json{{"ok", true}}));
    }
    EXPECT_EQ(answer.value("error", "").find("downloadFailed"), std::string::npos) << answer;
    EXPECT_EQ(hub_->body_requests(), fetched + 1);
    EXPECT_EQ(hub::read_file(model_path()), model_);
    EXPECT_EQ(reply(cck_stt_status("{}"))["cached"], true);
    hub_->set_mode(hub::Mode::Ok);
  }
}

// Two processes asking for one model at once: one body is fetched, both answer that the model is in place, and
// what lies on disk is the model, never a file of the wrong size with its checksum record.
TEST_F(ModelStore, TwoProcessesFetchOneModelOnce) {
  hub_->set_mode(hub::Mode::Slow);  // a transfer of some seconds, so the two overlap
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_EQ(reply(cck_models_remove()), (json{{"ok", true}}));
    const int fetched = hub_->body_requests();
    auto one = std::async(std::launch::async, [] { return rig::run({CCKIT_FETCH_MODEL, "sv"}); });
    auto other = std::async(std::launch::async, [] { return rig::run({CCKIT_FETCH_MODEL, "sv"}); });
    for (auto *process : {&one, &other}) {
      const rig::RunResult done = process->get();
      EXPECT_EQ(done.status, 0);
      EXPECT_EQ(json::parse(done.out, nullptr, false), (json{{"ok", true}})) << done.out;
    }
    EXPECT_EQ(hub_->body_requests(), fetched + 1);
    EXPECT_EQ(hub::read_file(model_path()), model_);
    EXPECT_EQ(reply(cck_stt_status("{}"))["cached"], true);
    const auto left = files_below(data_.path());
    EXPECT_EQ(std::count_if(left.begin(), left.end(), [](const std::string &f) { return f.ends_with(".part"); }), 0);
  }
  // While another process downloads, a removal here is refused and leaves its files alone.
  ASSERT_EQ(reply(cck_models_remove()), (json{{"ok", true}}));
  const int before = hub_->body_requests();
  rig::Child fetching({CCKIT_FETCH_MODEL, "sv"});
  ASSERT_TRUE(rig::wait_until(
      [&] { return hub_->body_requests() > before && std::filesystem::exists(model_path() + ".part"); },
      std::chrono::seconds(30)));
  EXPECT_EQ(reply(cck_models_remove()), (json{{"ok", false}}));
  EXPECT_EQ(fetching.wait(), 0);
  EXPECT_EQ(hub::read_file(model_path()), model_);
  EXPECT_EQ(hub_->body_requests(), before + 1);
  hub_->set_mode(hub::Mode::Ok);
}

TEST_F(ModelStore, ADownloadThatCannotFitIsRefusedBeforeTheBody) {
  SmallDisk disk("256k");  // the model is 575 kB
  if (!disk.mounted()) GTEST_SKIP() << "mounting a small disk needs root";
  ::setenv("XDG_DATA_HOME", disk.file("").c_str(), 1);
  const json answer = download();
  EXPECT_NE(answer.value("error", "").find("not enough free space"), std::string::npos) << answer;
  EXPECT_EQ(hub_->body_requests(), 0);
  EXPECT_EQ(files_below(disk.file("")), std::vector<std::string>{});
  ::setenv("XDG_DATA_HOME", data_.path().c_str(), 1);
}

// Without an absolute XDG_DATA_HOME or HOME there is no data folder: an error, never the temporary folder.
TEST_F(ModelStore, WithoutADataFolderNothingIsFetchedAnywhere) {
  rig::TempDir tmp;
  const std::string home = std::getenv("HOME") ? std::getenv("HOME") : "";
  const std::string tmpdir = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "";
  ::setenv("TMPDIR", tmp.path().c_str(), 1);
  ::setenv("XDG_DATA_HOME", "relative/data", 1);
  ::setenv("HOME", "relative-home", 1);
  const json answer = download();
  EXPECT_NE(answer.value("error", "").find("no data folder"), std::string::npos) << answer;
  EXPECT_EQ(reply(cck_stt_status("{}"))["cached"], false);
  EXPECT_EQ(reply(cck_models_bytes()), (json{{"bytes", 0}}));
  EXPECT_EQ(hub_->body_requests(), 0);
  EXPECT_EQ(files_below(tmp.path()), std::vector<std::string>{});
  EXPECT_FALSE(std::filesystem::exists("relative/data"));
  ::setenv("HOME", home.c_str(), 1);
  if (tmpdir.empty()) ::unsetenv("TMPDIR");
  else ::setenv("TMPDIR", tmpdir.c_str(), 1);
  ::setenv("XDG_DATA_HOME", data_.path().c_str(), 1);
}

TEST_F(ModelStore, RowsFollowTheLanguage) {
  struct Case {
    const char *request;
    int size_mb;
  };
  const Case cases[] = {{"{\"lang\":\"sv\"}", 539},   {"{\"lang\":\"SV-se\"}", 539}, {"{}", 539},
                        {"{\"lang\":7}", 539},         {"not json", 539},             {"{\"lang\":\"en\"}", 574},
                        {"{\"lang\":\"\"}", 574},      {"{\"lang\":\"de\"}", 574}};
  for (const Case &c : cases) EXPECT_EQ(reply(cck_stt_status(c.request))["sizeMb"], c.size_mb) << c.request;
}

}  // namespace
