// The speech commands through corvocast-host, as the page uses them: status, download with "stt-progress"
// events from the loopback hub, transcription exports of espeak-ng takes (solo, trimmed, a call) with a small
// whisper model made from the weight-less fixture, the fixture itself (nothing recognised), cancel with nothing
// running, cancel of a running download and export, and removal.
#include "tests/cckit/model_hub.h"
#include "tests/cckit/whisper_model.h"
#include "tests/host/host_process.h"
#include "tests/rig/rig.h"

#include <filesystem>
#include <fstream>
#include <thread>

namespace {

using hosttest::HostProcess;
using json = nlohmann::json;

const std::string kFixture = CORVOCAST_FIXTURES "/whisper/for-tests-ggml-tiny.bin";

// A fresh home, a loopback hub serving the weighted test model, and the host using both.
struct WeightedHub {
  rig::TempDir home;
  hub::ModelHub hub{[this] {
    const std::string weighted = whispertest::weighted_model(hub::read_file(kFixture));
    std::ofstream(home.file("weighted.bin"), std::ios::binary) << weighted;
    return weighted;
  }(), rig::run({"sha256sum", home.file("weighted.bin")}).out.substr(0, 64)};
  HostProcess host{{{"HOME", home.path()},
                    {"XDG_DATA_HOME", home.file("data")},
                    {"XDG_CONFIG_HOME", home.file("config")},
                    {"CORVOCAST_TEST_HOOKS", "1"},
                    {"CORVOCAST_MODEL_HUB", hub.url()}}};
};

// Waits until a download has reported bytes beyond its start.
bool download_under_way(HostProcess &host) {
  return rig::wait_until([&] {
    auto events = host.events("stt-progress");
    return !events.empty() && events.back().value["payload"].value("frac", 0.0) > 0.0;
  }, std::chrono::seconds(60));
}

TEST(TranscribeHost, DownloadTranscribeAndRemove) {
  if (!std::filesystem::exists(kFixture)) GTEST_SKIP() << "the whisper test model is absent: " << kFixture;
  rig::TempDir home;
  const std::string model = hub::read_file(kFixture);
  hub::ModelHub hub(model, rig::run({"sha256sum", kFixture}).out.substr(0, 64));
  HostProcess host({{"HOME", home.path()},
                    {"XDG_DATA_HOME", home.file("data")},
                    {"XDG_CONFIG_HOME", home.file("config")},
                    {"CORVOCAST_TEST_HOOKS", "1"},
                    {"CORVOCAST_MODEL_HUB", hub.url()}});

  auto status = host.call("stt_status", {{"lang", "sv"}});
  ASSERT_TRUE(status.ok()) << status.error();
  EXPECT_EQ(status.value(), (json{{"cached", false}, {"sizeMb", 539}, {"aiAvailable", false}}));

  auto cancel = host.call("stt_cancel");
  ASSERT_TRUE(cancel.ok());
  EXPECT_TRUE(cancel.value().is_null());

  auto download = host.call("stt_download", {{"lang", "sv"}}, 120000);
  ASSERT_TRUE(download.ok()) << download.error();
  EXPECT_TRUE(download.value().is_null());
  ASSERT_TRUE(rig::wait_until([&] {
    auto events = host.events("stt-progress");
    return !events.empty() && events.back().value["payload"].value("frac", 0.0) == 1.0;
  }));
  for (const auto &event : host.events("stt-progress")) {
    EXPECT_EQ(event.value["payload"]["stage"], "downloading");
    const double frac = event.value["payload"]["frac"];
    EXPECT_TRUE(frac >= 0 && frac <= 1) << frac;
  }
  EXPECT_EQ(host.call("stt_status", {{"lang", "sv-SE"}}).value()["cached"], true);

  // A wrong language code for a download that fails: the page gets the download error.
  hub.set_mode(hub::Mode::NotFound);
  auto refused = host.call("stt_download", {{"lang", "en"}}, 120000);
  EXPECT_EQ(refused.error(), "err.sttDownload");
  hub.set_mode(hub::Mode::Ok);

  // The recogniser end to end through the export, with a model that has weights (the weight-less fixture
  // recognises nothing; see below). Its words mean nothing: the checks are on structure, times and files.
  const std::string audio = home.file("Avsnitt 1.wav");
  ASSERT_EQ(rig::run({"espeak-ng", "-v", "en-us", "-w", audio,
                      "Welcome back to the show. Today we talk about recording at home."})
                .status,
            0);
  const double duration = std::stod(rig::run({"soxi", "-D", audio}).out);
  ASSERT_TRUE(host.call("clear_transcription_models").ok());
  const std::string weighted = whispertest::weighted_model(model);
  std::ofstream(home.file("weighted.bin"), std::ios::binary) << weighted;
  hub.set_body(weighted, rig::run({"sha256sum", home.file("weighted.bin")}).out.substr(0, 64));
  ASSERT_TRUE(host.call("stt_download", {{"lang", "sv"}}, 120000).ok());

  const json solo = {{"audioPath", audio}, {"lang", "sv"}, {"episode", "Avsnitt 1"}, {"speakerLabel", "Talare"},
                     {"localText", false}};
  auto exported = host.call("transcribe_export", solo, 300000);
  ASSERT_TRUE(exported.ok()) << exported.error();
  const json &answer = exported.value();
  const std::string transcript_file = home.file("Avsnitt 1 \u2013 transkript.txt");
  EXPECT_EQ(answer["transcriptPath"], transcript_file);
  EXPECT_EQ(answer["podinfoPath"], nullptr);
  EXPECT_EQ(answer["titles"], json::array());
  EXPECT_EQ(answer["description"], "");
  EXPECT_EQ(answer["aiAvailable"], false);
  EXPECT_EQ(answer["speakers"], false);  // one voice
  const std::string transcript = answer["transcript"];
  EXPECT_FALSE(transcript.empty());
  EXPECT_EQ(hub::read_file(transcript_file), transcript + "\n");
  bool transcribing = false;
  for (const auto &event : host.events("stt-progress"))
    transcribing |= event.value["payload"] == json{{"stage", "transcribing"}};
  EXPECT_TRUE(transcribing);

  // Times: every segment lies inside the take, so a trim around the whole take keeps the same text under a new
  // name, and a trim past its end keeps nothing and writes nothing.
  json whole = solo;
  whole["trimStart"] = 0.0;
  whole["trimEnd"] = duration + 0.01;
  auto again = host.call("transcribe_export", whole, 300000);
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(again.value()["transcript"], transcript);
  EXPECT_EQ(again.value()["transcriptPath"], home.file("Avsnitt 1 \u2013 transkript (2).txt"));
  json past = solo;
  past["trimStart"] = duration + 0.5;
  EXPECT_EQ(host.call("transcribe_export", past, 300000).error(), "err.sttFailed");
  EXPECT_FALSE(std::filesystem::exists(home.file("Avsnitt 1 \u2013 transkript (3).txt")));

  // A call: both tracks recognised, merged into host and guest paragraphs.
  const std::string mic = home.file("mic.wav"), remote = home.file("remote.wav");
  ASSERT_EQ(rig::run({"espeak-ng", "-v", "en-us", "-w", mic, "Thanks for joining me today."}).status, 0);
  ASSERT_EQ(rig::run({"espeak-ng", "-v", "en-us+f3", "-w", remote, "Happy to be here, thanks."}).status, 0);
  json call = solo;
  call["micPath"] = mic;
  call["remotePath"] = remote;
  call["hostLabel"] = "Anna";
  auto merged = host.call("transcribe_export", call, 300000);
  ASSERT_TRUE(merged.ok()) << merged.error();
  EXPECT_EQ(merged.value()["speakers"], true);
  const std::string paragraphs = merged.value()["transcript"];
  EXPECT_EQ(paragraphs.rfind("Anna: ", 0), 0u) << paragraphs;
  EXPECT_NE(paragraphs.find("\n\nTalare 2: "), std::string::npos) << paragraphs;
  EXPECT_EQ(merged.value()["transcriptPath"], home.file("Avsnitt 1 \u2013 transkript (3).txt"));

  // The weight-less fixture itself loads and runs but recognises nothing: "err.sttFailed" and no file.
  ASSERT_TRUE(host.call("clear_transcription_models").ok());
  hub.set_body(model, rig::run({"sha256sum", kFixture}).out.substr(0, 64));
  ASSERT_TRUE(host.call("stt_download", {{"lang", "sv"}}, 120000).ok());
  EXPECT_EQ(host.call("transcribe_export", solo, 300000).error(), "err.sttFailed");
  EXPECT_FALSE(std::filesystem::exists(home.file("Avsnitt 1 \u2013 transkript (4).txt")));

  auto missing = host.call("transcribe_export", {{"audioPath", home.file("none.wav")},
                                                 {"lang", "sv"},
                                                 {"episode", "x"},
                                                 {"speakerLabel", "Talare"}},
                           120000);
  EXPECT_EQ(missing.error(), "err.sttFailed");

  auto cleared = host.call("clear_transcription_models");
  ASSERT_TRUE(cleared.ok()) << cleared.error();
  EXPECT_EQ(host.call("stt_status", {{"lang", "sv"}}).value()["cached"], false);
}

// The page's stop button: stt_cancel during a download and during a transcription export. Each command fails
// with its error key and leaves nothing behind (no partial model, no transcript).
TEST(TranscribeHost, CancelStopsADownloadAndAnExport) {
  if (!std::filesystem::exists(kFixture)) GTEST_SKIP() << "the whisper test model is absent: " << kFixture;
  WeightedHub setup;
  auto &[home, hub, host] = setup;
  auto files_below = [](const std::string &folder) {
    std::vector<std::string> out;
    std::error_code ec;
    for (std::filesystem::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
      // The run's own record of partial exports is bookkeeping of the program, not of the download.
      if (it->is_regular_file() && it->path().parent_path().filename() != "partial-exports")
        out.push_back(it->path().string());
    return out;
  };
  // Sends stt_cancel until the command answers (the job may not be in the slot yet at the first one).
  auto cancel_until_answered = [&](int id) {
    for (int i = 0; i < 600; ++i) {
      auto answer = host.wait(id, 200);
      if (!answer.line.is_null()) return answer;
      EXPECT_TRUE(host.call("stt_cancel").ok());
    }
    return host.wait(id, 0);
  };

  hub.set_mode(hub::Mode::Slow);
  const int download = host.send("stt_download", {{"lang", "sv"}});
  ASSERT_TRUE(download_under_way(host));
  EXPECT_EQ(cancel_until_answered(download).error(), "err.sttDownload");
  EXPECT_EQ(files_below(home.file("data")), std::vector<std::string>{});
  EXPECT_EQ(host.call("stt_status", {{"lang", "sv"}}).value()["cached"], false);

  hub.set_mode(hub::Mode::Ok);
  ASSERT_TRUE(host.call("stt_download", {{"lang", "sv"}}, 120000).ok());
  const auto model_files = files_below(home.file("data"));
  // A minute of speech keeps the weighted model busy for far longer than the cancel takes to land.
  const std::string line = home.file("line.wav"), audio = home.file("Avsnitt 2.wav");
  ASSERT_EQ(rig::run({"espeak-ng", "-v", "en-us", "-w", line, "Welcome back to the show, today we talk about sound."})
                .status,
            0);
  ASSERT_EQ(rig::run({"sox", line, audio, "repeat", "15"}).status, 0);
  const int exporting = host.send("transcribe_export", {{"audioPath", audio},
                                                        {"lang", "sv"},
                                                        {"episode", "Avsnitt 2"},
                                                        {"speakerLabel", "Talare"},
                                                        {"localText", false}});
  ASSERT_TRUE(rig::wait_until([&] { return !host.events("stt-progress").empty() &&
                                           host.events("stt-progress").back().value["payload"]["stage"] ==
                                               "transcribing"; },
                              std::chrono::seconds(60)));
  EXPECT_EQ(cancel_until_answered(exporting).error(), "err.sttFailed");
  EXPECT_FALSE(std::filesystem::exists(home.file("Avsnitt 2 \u2013 transkript.txt")));
  EXPECT_EQ(files_below(home.file("data")), model_files);
  EXPECT_EQ(host.call("stt_status", {{"lang", "sv"}}).value()["cached"], true);
}

// The stop button pressed at once, 10 ms or a second after the command, before or after the job has reached the
// library: the download answers "err.sttDownload" and leaves no model, a solo or call export answers
// "err.sttFailed" and writes no transcript. One cancel each, never repeated.
TEST(TranscribeHost, ACancelSoonAfterTheCommandIsKept) {
  if (!std::filesystem::exists(kFixture)) GTEST_SKIP() << "the whisper test model is absent: " << kFixture;
  WeightedHub setup;
  auto &[home, hub, host] = setup;
  auto cancelled_after = [&](const std::string &cmd, const json &args, int delay_ms) {
    int id;
    if (delay_ms == 0) {
      id = host.send_together({{cmd, args}, {"stt_cancel", json::object()}})[0];
    } else {
      id = host.send(cmd, args);
      std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
      EXPECT_TRUE(host.call("stt_cancel").ok());
    }
    return host.wait(id, 300000);
  };
  const int delays[] = {0, 10, 1000};

  hub.set_mode(hub::Mode::Slow);
  for (int delay : delays) {
    EXPECT_EQ(cancelled_after("stt_download", {{"lang", "sv"}}, delay).error(), "err.sttDownload") << delay << " ms";
    EXPECT_EQ(host.call("stt_status", {{"lang", "sv"}}).value()["cached"], false) << delay << " ms";
  }

  hub.set_mode(hub::Mode::Ok);
  ASSERT_TRUE(host.call("stt_download", {{"lang", "sv"}}, 120000).ok());
  // A minute of speech on each track keeps the recogniser busy well past the latest cancel.
  const std::string line = home.file("line.wav"), audio = home.file("Avsnitt 4.wav");
  ASSERT_EQ(rig::run({"espeak-ng", "-v", "en-us", "-w", line, "Welcome back to the show, today we talk about sound."})
                .status,
            0);
  ASSERT_EQ(rig::run({"sox", line, audio, "repeat", "15"}).status, 0);
  const json solo = {{"audioPath", audio}, {"lang", "sv"}, {"episode", "Avsnitt 4"}, {"speakerLabel", "Talare"},
                     {"localText", false}};
  json call = solo;
  call["micPath"] = audio;
  call["remotePath"] = audio;
  const std::pair<const char *, json> exports[] = {{"solo", solo}, {"call", call}};
  for (const auto &[mode, request] : exports) {
    for (int delay : delays) {
      EXPECT_EQ(cancelled_after("transcribe_export", request, delay).error(), "err.sttFailed")
          << mode << ", " << delay << " ms";
      EXPECT_FALSE(std::filesystem::exists(home.file("Avsnitt 4 \u2013 transkript.txt"))) << mode;
    }
  }
  EXPECT_EQ(host.call("stt_status", {{"lang", "sv"}}).value()["cached"], true);
}

// Two speech jobs at once (a second download waiting behind the first one's transfer) and one press of the stop
// button: both answer "err.sttDownload", the transfer under way is cut off rather than run to its end, and no model
// is left in place.
TEST(TranscribeHost, OneCancelStopsEverySpeechJob) {
  if (!std::filesystem::exists(kFixture)) GTEST_SKIP() << "the whisper test model is absent: " << kFixture;
  WeightedHub setup;
  auto &[home, hub, host] = setup;
  hub.set_mode(hub::Mode::Slow);
  const int first = host.send("stt_download", {{"lang", "sv"}});
  ASSERT_TRUE(download_under_way(host));
  const int second = host.send("stt_download", {{"lang", "sv"}});
  // A round trip through the worker pool: by its answer the second download has gone into the library, where it
  // waits for the first one's transfer.
  ASSERT_TRUE(host.call("stt_status", {{"lang", "sv"}}).ok());
  ASSERT_TRUE(host.call("stt_cancel").ok());
  EXPECT_EQ(host.wait(first, 120000).error(), "err.sttDownload");
  EXPECT_EQ(host.wait(second, 120000).error(), "err.sttDownload");
  EXPECT_EQ(host.call("stt_status", {{"lang", "sv"}}).value()["cached"], false);
  // Each body answer is counted once the hub sees its peer gone.
  ASSERT_TRUE(rig::wait_until([&] { return hub.body_requests() > 0 && int(hub.bodies_sent().size()) == hub.body_requests(); },
                              std::chrono::seconds(30)));
  const auto sent = hub.bodies_sent();
  for (size_t bytes : sent) EXPECT_LT(bytes, hub::read_file(home.file("weighted.bin")).size());
}

}  // namespace
