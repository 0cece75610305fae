// The recogniser end to end with a small whisper model made from the weight-less fixture (its words mean nothing:
// the checks are on the reply's shape and times), the fixture itself (recognises nothing), its threads beside busy
// work, cancel, the failures, the reload rule for a model that does not load, and the speaker assignment and
// paragraphs over fixed segments.
#include "tests/cckit/speech_support.h"

#include "tests/cckit/whisper_model.h"
#include "processors.h"
#include "text.h"
#include "transcriber.h"

#include <sys/stat.h>

#include <fstream>
#include <future>

using namespace speechtest;

namespace {

class Transcribe : public SpeechFixture {
 protected:
  std::string take(const std::string &name = "take") {
    const std::string path = dir_.file(name + ".wav");
    EXPECT_EQ(rig::run({"espeak-ng", "-v", "en-us", "-s", "160", "-w", path,
                        "Welcome back to the show. Today we talk about recording a podcast at home."})
                  .status,
              0);
    return path;
  }
  json transcribe(const json &request) { return reply(cck_transcribe(request.dump().c_str())); }
  void serve_weighted_model() {
    const std::string weighted = whispertest::weighted_model(model_);
    const std::string file = dir_.file("weighted.bin");
    std::ofstream(file, std::ios::binary) << weighted;
    hub_->set_body(weighted, sha256_of(file));
  }
  rig::TempDir dir_;
};

TEST_F(Transcribe, RunsTheRecogniserEndToEnd) {
  const std::string path = take();
  const double duration = std::stod(rig::run({"soxi", "-D", path}).out);
  serve_weighted_model();
  // No model on disk: the first call fetches it.
  const json answer = transcribe({{"path", path}, {"lang", "sv-SE"}, {"diarize", false}});
  ASSERT_TRUE(answer.contains("plain")) << answer;
  EXPECT_FALSE(answer.contains("labeled"));
  ASSERT_TRUE(answer["segments"].is_array());
  ASSERT_FALSE(answer["segments"].empty()) << answer;
  std::string joined;
  double previous_start = 0;
  for (const auto &segment : answer["segments"]) {
    ASSERT_EQ(segment.size(), 3u) << segment;
    const double start = segment[0], end = segment[1];
    EXPECT_LE(previous_start, start) << answer;
    EXPECT_LE(start, end) << segment;
    EXPECT_LE(end, duration + 0.01) << segment;
    const std::string text = segment[2];
    EXPECT_FALSE(text.empty());
    EXPECT_EQ(text, cc::trim_space(text));
    joined += (joined.empty() ? "" : " ") + text;
    previous_start = start;
  }
  EXPECT_EQ(answer["plain"], joined);
  EXPECT_EQ(reply(cck_stt_status("{\"lang\":\"sv\"}"))["cached"], true);
}

TEST_F(Transcribe, TheWeightlessModelRecognisesNothing) {
  // whisper.cpp decodes with a model file that has no tensors but never returns a segment for it.
  const json answer = transcribe({{"path", take()}, {"diarize", true}});
  EXPECT_EQ(answer, (json{{"plain", ""}, {"segments", json::array()}}));
}

// The recogniser's threads wait for each other at every step: beside work that keeps every processor busy it runs on
// one, where more would spin waiting for a thread the scheduler has given to that work.
TEST_F(Transcribe, BesideBusyWorkTheRecogniserRunsOnOneThread) {
  const std::string path = take();
  auto threads = [&] {
    cc::CancelToken token;
    cck::StageTimes times;
    const auto transcript = cck::transcribe(path, "sv", false, "Talare", token, &times);
    EXPECT_TRUE(transcript) << (transcript ? "" : transcript.error());
    return times.recogniser_threads;
  };
  const unsigned quiet = threads();
  EXPECT_GE(quiet, 1u);
  EXPECT_LE(quiet, std::min(4u, cc::usable_processors()));

  rig::BusyThreads busy(cc::usable_processors());
  EXPECT_EQ(threads(), 1u);
}

TEST_F(Transcribe, BadInputAnswersAnErrorWithoutAJob) {
  EXPECT_EQ(transcribe(json::object()), (json{{"error", "no path"}}));
  EXPECT_EQ(reply(cck_transcribe(nullptr)), (json{{"error", "no path"}}));
  EXPECT_EQ(transcribe({{"path", 5}}), (json{{"error", "no path"}}));

  const std::string fifo = dir_.file("pipe.wav");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string bad = dir_.file("bad.wav");
  std::ofstream(bad) << "RIFF this is no audio";
  struct Case {
    const char *name;
    json request;
    const char *says;
  };
  const Case cases[] = {
      {"missing file", {{"path", dir_.file("none.wav")}}, "cannot open"},
      {"a FIFO", {{"path", fifo}}, "not a regular file"},
      {"not audio", {{"path", bad}}, "unreadable audio"},
      {"unknown language", {{"path", bad}, {"lang", "xx-YY"}}, "transcribeFailed(\"unknown language: xx-YY\")"},
  };
  for (const Case &c : cases) {
    const json answer = transcribe(c.request);
    EXPECT_NE(answer.value("error", "").find(c.says), std::string::npos) << c.name << ": " << answer;
  }
}

TEST_F(Transcribe, AModelThatDoesNotLoadIsFetchedAgainOnlyWhenItsChecksumIsWrong) {
  const std::string path = take();
  ASSERT_EQ(download(), (json{{"ok", true}}));
  const int fetched = hub_->body_requests();

  // Damaged after download: the checksum no longer matches, so it is fetched again and then loads.
  {
    std::fstream file(model_path(), std::ios::in | std::ios::out | std::ios::binary);
    file.write("XXXX", 4);
  }
  EXPECT_TRUE(transcribe({{"path", path}, {"diarize", false}}).contains("plain"));
  EXPECT_EQ(hub_->body_requests(), fetched + 1);
  EXPECT_EQ(hub::read_file(model_path()), model_);

  // Changed inside without a change of size, so that it would still load: fetched again before it is used.
  {
    std::fstream file(model_path(), std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(std::streamoff(model_.size() / 2));
    file.write("XXXX", 4);
  }
  EXPECT_EQ(reply(cck_stt_status("{}"))["cached"], true);
  EXPECT_TRUE(transcribe({{"path", path}, {"diarize", false}}).contains("plain"));
  EXPECT_EQ(hub_->body_requests(), fetched + 2);
  EXPECT_EQ(hub::read_file(model_path()), model_);

  // A file that is exactly what the hub stated but still does not load is reported, not fetched again.
  ASSERT_EQ(reply(cck_models_remove()), (json{{"ok", true}}));
  const std::string junk(4096, 'j');
  const std::string junk_path = dir_.file("junk.bin");
  std::ofstream(junk_path, std::ios::binary) << junk;
  hub_->set_body(junk, sha256_of(junk_path));
  ASSERT_EQ(download(), (json{{"ok", true}}));
  const int after = hub_->body_requests();
  const json answer = transcribe({{"path", path}});
  EXPECT_EQ(answer, (json{{"error", "the speech model could not be loaded"}}));
  EXPECT_EQ(hub_->body_requests(), after);
}

TEST_F(Transcribe, CancelStopsTheRecogniserAndLeavesTheModel) {
  // A minute of speech keeps the weighted model busy for far longer than the cancel takes to land.
  const std::string once = take("once"), path = dir_.file("minute.wav");
  ASSERT_EQ(rig::run({"sox", once, path, "repeat", "11"}).status, 0);
  serve_weighted_model();
  ASSERT_EQ(download(), (json{{"ok", true}}));
  const auto before = files_below(data_.path());
  auto running = std::async(std::launch::async, [&] { return transcribe({{"path", path}, {"diarize", true}}); });
  // The job may not be in the slot yet when the first cancel is sent: repeat until the call returns.
  while (running.wait_for(std::chrono::milliseconds(200)) != std::future_status::ready) cck_cancel_job();
  EXPECT_EQ(running.get(), (json{{"error", "transcribeFailed(\"cancelled\")"}}));
  EXPECT_EQ(files_below(data_.path()), before);
  EXPECT_EQ(reply(cck_stt_status("{}"))["cached"], true);
  // The slot is free again: removal is no longer refused.
  EXPECT_EQ(reply(cck_models_remove()), (json{{"ok", true}}));
}

TEST(Speakers, AssignmentFollowsOverlapThenMidpoint) {
  using cck::Segment;
  using cck::SpeakerTurn;
  auto seg = [](double a, double b) { return Segment{"x", a, b, std::nullopt}; };
  struct Case {
    const char *name;
    std::vector<Segment> segments;
    std::vector<SpeakerTurn> turns;
    std::optional<std::vector<int>> expected;
  };
  const std::vector<Case> cases = {
      {"tie of overlaps keeps the earlier turn", {seg(8, 12)}, {{0, 0, 10}, {1, 10, 20}}, std::vector<int>{0}},
      {"no overlap: nearest midpoint", {seg(30, 31)}, {{0, 0, 10}, {1, 20, 25}}, std::vector<int>{0}},
      {"ids renumbered by first appearance", {seg(0, 1), seg(2, 3), seg(4, 5)}, {{7, 0, 1.5}, {3, 1.5, 3.5}, {7, 3.5, 6}},
       std::vector<int>{0, 1, 0}},
      {"one speaker only", {seg(0, 1)}, {{4, 0, 1}, {4, 1, 2}}, std::nullopt},
      {"no turns", {seg(0, 1)}, {}, std::nullopt},
      {"no segments", {}, {{0, 0, 1}, {1, 1, 2}}, std::nullopt},
  };
  for (const auto &c : cases) EXPECT_EQ(cck::assign_speakers(c.segments, c.turns), c.expected) << c.name;
  // Equal midpoint distances keep the earlier turn.
  EXPECT_EQ(cck::assign_speakers({seg(15, 15)}, {{5, 0, 10}, {6, 20, 30}}), (std::vector<int>{0}));
}

TEST(Speakers, ParagraphsJoinRunsOfOneSpeaker) {
  using cck::Segment;
  const std::vector<Segment> segments = {
      {"Hej.", 0, 1, 0}, {"Hur mår du?", 1, 2, 0}, {"Bra.", 2, 3, 1}, {"Skönt.", 3, 4, 0}, {"(paus)", 4, 5, {}}};
  EXPECT_EQ(cck::render_speakers(segments, "Talare"),
            std::string("Talare 1: Hej. Hur mår du?\n\nTalare 2: Bra.\n\nTalare 1: Skönt."));
  EXPECT_EQ(cck::render_speakers({{"x", 0, 1, std::nullopt}}, "Speaker"), std::nullopt);
  EXPECT_EQ(cck::recogniser_language("SV-se"), "sv");
  EXPECT_EQ(cck::recogniser_language("en_US"), "en");
}

}  // namespace
