// The speech commands through corvocast-host, as the page uses them: status, download with "stt-progress"
// events from the loopback hub, a transcription export with the weight-less whisper model on an espeak-ng take,
// cancel with nothing running, and removal.
#include "host_process.h"
#include "model_hub.h"
#include "rig.h"

#include <filesystem>

namespace {

using hosttest::HostProcess;
using json = nlohmann::json;

const std::string kFixture = CORVOCAST_FIXTURES "/whisper/for-tests-ggml-tiny.bin";

TEST(TranscribeHost, DownloadTranscribeAndRemove) {
  if (!std::filesystem::exists(kFixture)) GTEST_SKIP() << "the whisper test model is absent: " << kFixture;
  rig::TempDir home;
  const std::string model = hub::read_file(kFixture);
  hub::ModelHub hub(model, rig::run({"sha256sum", kFixture}).out.substr(0, 64));
  HostProcess host({{"HOME", home.path()},
                    {"XDG_DATA_HOME", home.file("data")},
                    {"XDG_CONFIG_HOME", home.file("config")},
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

  const std::string audio = home.file("Avsnitt 1.wav");
  ASSERT_EQ(rig::run({"espeak-ng", "-v", "en-us", "-w", audio,
                      "Welcome back to the show. Today we talk about recording at home."})
                .status,
            0);
  auto exported = host.call("transcribe_export",
                            {{"audioPath", audio},
                             {"lang", "sv"},
                             {"episode", "Avsnitt 1"},
                             {"speakerLabel", "Talare"},
                             {"localText", false}},
                            300000);
  if (exported.ok()) {
    const json &answer = exported.value();
    EXPECT_EQ(answer["transcriptPath"], home.file("Avsnitt 1 \u2013 transkript.txt"));
    EXPECT_TRUE(std::filesystem::exists(home.file("Avsnitt 1 \u2013 transkript.txt")));
    EXPECT_EQ(answer["podinfoPath"], nullptr);
    EXPECT_EQ(answer["aiAvailable"], false);
    EXPECT_FALSE(answer["transcript"].get<std::string>().empty());
  } else {
    // The weight-less model may recognise nothing at all; then nothing is written.
    EXPECT_EQ(exported.error(), "err.sttFailed");
    EXPECT_FALSE(std::filesystem::exists(home.file("Avsnitt 1 \u2013 transkript.txt")));
  }
  bool transcribing = false;
  for (const auto &event : host.events("stt-progress"))
    transcribing |= event.value["payload"] == json{{"stage", "transcribing"}};
  EXPECT_TRUE(transcribing);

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

}  // namespace
