// Damaged inputs and awkward timing through corvocast-host, as a new user meets them: takes with one NaN or ±Inf
// sample at each strength, files whose headers lie, FIFOs where files belong, a quit while exports are being
// written, a cancel right behind its job, and requests that are wrong before any work starts. Every answer is a
// normal result or a documented key, never silence reported as success and never an exception's text.
#include "tests/audio/fixtures.h"
#include "tests/engine/standin_models.h"
#include "tests/host/host_process.h"
#include "tests/rig/rig.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sys/stat.h>

namespace {

namespace fs = std::filesystem;
using hosttest::HostProcess;
using json = nlohmann::json;

constexpr int kSlow = 180000;

// An error the page can show: an error key, or the model-load message (which names the file, no exception text).
void expect_documented(const HostProcess::Answer &answer, const std::string &key) {
  ASSERT_TRUE(answer.line.is_object()) << "no answer in time for " << key;
  EXPECT_FALSE(answer.ok()) << answer.line.dump();
  EXPECT_EQ(answer.error(), key);
}

// Speech-like: a 150 Hz buzz with harmonics, syllables at 4 Hz, pauses, and a little hiss; 4 s at 48 kHz.
std::vector<float> voice_like() {
  const int rate = 48000;
  const size_t n = size_t(rate) * 4;
  const auto hiss = fixtures::noise(0.003, rate, 4.0, 11);
  std::vector<float> x(n);
  for (size_t i = 0; i < n; ++i) {
    const double t = double(i) / rate;
    const double syllable = std::max(0.0, std::sin(2 * M_PI * 4 * t)) * (std::fmod(t, 1.0) < 0.8 ? 1.0 : 0.0);
    double buzz = 0;
    for (int h = 1; h <= 8; ++h) buzz += std::sin(2 * M_PI * 150 * h * t) / h;
    x[i] = float(0.15 * syllable * buzz) + hiss[i];
  }
  return x;
}

class DamagedHost : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("HOME", home_.path().c_str(), 1);
    ::setenv("XDG_DATA_HOME", home_.file("data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", home_.file("config").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", home_.path().c_str(), 1);
    ::unsetenv("CORVOCAST_SIDON_DIR");
  }
  std::vector<std::string> files_in(const std::string &dir) const {
    std::vector<std::string> names;
    for (const auto &entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  rig::TempDir home_, in_, out_, models_;
};

// NaN, +Inf and −Inf at the first, a middle and the last sample: the analysis and the waveform are those of the
// take with that sample at 0, and every strength exports a whole episode at −16 LUFS.
TEST_F(DamagedHost, NonFiniteSamplesAtEachPlaceAndStrength) {
  standin::write_pair(models_.path(), standin::Predictor::Identity, standin::Vocoder::Tone);
  HostProcess host({{"CORVOCAST_SIDON_DIR", models_.path()}, {"OMP_NUM_THREADS", "1"}});
  const auto clean = voice_like();
  const size_t n = clean.size();
  int channel = 0;
  for (const size_t at : {size_t(0), n / 2, n - 1}) {
    auto zeroed = clean;
    zeroed[at] = 0.0f;
    const std::string reference = in_.file("zeroed.wav");
    fixtures::write_wav(reference, zeroed, 48000, 1);
    const json analysis = host.call("analyze_quality", {{"path", reference}, {"listen", false}}, kSlow).line;
    ASSERT_EQ(analysis["ok"], true) << analysis.dump();
    const json waveform = host.call("waveform_data", {{"path", reference}, {"buckets", 400}}).line;
    ASSERT_EQ(waveform["ok"], true) << waveform.dump();

    for (const float bad : {NAN, INFINITY, -INFINITY}) {
      const std::string name = (std::isnan(bad) ? std::string("nan") : bad > 0 ? "pinf" : "minf") + "-at-" +
                               std::to_string(at);
      SCOPED_TRACE(name);
      auto damaged = clean;
      damaged[at] = bad;
      const std::string take = in_.file(name + ".wav");
      fixtures::write_wav(take, damaged, 48000, 1);

      const json judged = host.call("analyze_quality", {{"path", take}, {"listen", false}}, kSlow).line;
      EXPECT_EQ(judged["value"], analysis["value"]) << judged.dump();
      const json peaks = host.call("waveform_data", {{"path", take}, {"buckets", 400}}).line;
      EXPECT_EQ(peaks["value"], waveform["value"]) << peaks.dump().substr(0, 300);

      for (const int strength : {0, 50, 100}) {
        SCOPED_TRACE(strength);
        const std::string output = out_.file(name + "-" + std::to_string(strength) + ".wav");
        auto answer = host.call("enhance_audio", {{"req", {{"inputPath", take}, {"strength", strength},
                                                           {"format", "wav"}, {"outputPath", output}}},
                                                  {"channel", ++channel}},
                                kSlow);
        ASSERT_TRUE(answer.ok()) << answer.line.dump();
        EXPECT_NEAR(rig::ffmpeg_lufs(output), -16.0, 1.0);
        const auto episode = rig::read_wav(output).samples;
        ASSERT_EQ(episode.size(), n);
        EXPECT_GT(fixtures::rms(episode, n - 48000, 36000), 0.01);  // the last second is not silent
        EXPECT_GT(fixtures::rms(episode, 0, 48000), 0.01);
      }
    }
  }
}

// Headers that lie and FIFOs: each command answers the documented key at once.
TEST_F(DamagedHost, LyingHeadersAndFifos) {
  // A 2-second FLAC whose STREAMINFO claims 99 hours.
  const std::string flac = in_.file("lying.flac");
  fixtures::must_run({"ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i", "sine=f=440:d=2:sample_rate=48000",
                      "-c:a", "flac", flac});
  {
    std::fstream f(flac, std::ios::in | std::ios::out | std::ios::binary);
    char head[26];
    f.read(head, 26);
    const uint64_t claim = 99ull * 3600 * 48000;
    head[21] = char((uint8_t(head[21]) & 0xF0) | uint8_t(claim >> 32));
    for (int i = 0; i < 4; ++i) head[22 + i] = char(uint8_t(claim >> (24 - 8 * i)));
    f.seekp(0);
    f.write(head, 26);
  }
  // An ADPCM WAV of 30 s cut to a third.
  const std::string adpcm = in_.file("cut-adpcm.wav");
  fixtures::must_run({"ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i", "sine=f=440:d=30:sample_rate=16000",
                      "-c:a", "adpcm_ms", adpcm});
  fs::resize_file(adpcm, fs::file_size(adpcm) / 3);
  const std::string fifo = in_.file("fifo.wav");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

  HostProcess host;
  struct Case {
    std::string path, key;
  };
  for (const Case &c : {Case{flac, "err.truncatedAudio"}, Case{adpcm, "err.truncatedAudio"},
                        Case{fifo, "err.openFailed"}}) {
    SCOPED_TRACE(c.path);
    expect_documented(host.call("waveform_data", {{"path", c.path}, {"buckets", 100}}), c.key);
    expect_documented(host.call("analyze_quality", {{"path", c.path}, {"listen", true}}, kSlow), c.key);
    expect_documented(host.call("enhance_audio", {{"req", {{"inputPath", c.path}, {"strength", 0}, {"format", "m4a"},
                                                           {"outputDir", out_.path()}}},
                                                  {"channel", 1}},
                                kSlow),
                      c.key);
  }
  EXPECT_TRUE(files_in(out_.path()).empty());
}

TEST_F(DamagedHost, FifoAsAModelFails) {
  standin::write_pair(models_.path(), standin::Predictor::Identity, standin::Vocoder::Tone);
  const std::string vocoder = models_.file("Sidon-Vocoder.pt");
  ASSERT_EQ(::unlink(vocoder.c_str()), 0);
  ASSERT_EQ(::mkfifo(vocoder.c_str(), 0600), 0);
  const std::string take = in_.file("take.wav");
  fixtures::write_wav(take, voice_like(), 48000, 1);
  HostProcess host({{"CORVOCAST_SIDON_DIR", models_.path()}, {"OMP_NUM_THREADS", "1"}});
  const std::string message = "CoreML kunde inte ladda " + vocoder + ": not a regular file";
  expect_documented(host.call("prewarm_engine", json::object(), kSlow), message);
  expect_documented(host.call("enhance_audio", {{"req", {{"inputPath", take}, {"strength", 50}, {"format", "wav"},
                                                         {"outputDir", out_.path()}}},
                                                {"channel", 1}},
                              kSlow),
                    message);
}

// Two exports to one name are being written when the page quits, with the host's input still open: the host
// exits, both ".part" files are gone and neither export appears afterwards.
TEST_F(DamagedHost, QuitWhileTwoExportsToOneNameAreWritten) {
  const std::string take = in_.file("long.wav");
  fixtures::write_wav(take, fixtures::noise(0.2, 16000, 40 * 60.0), 16000, 1, false);
  HostProcess host;
  const std::string episode = out_.file("ep.m4a");
  host.send("export_raw", {{"req", {{"inputPath", take}, {"outputPath", episode}, {"format", "m4a"}}}, {"channel", 1}});
  host.send("export_raw", {{"req", {{"inputPath", take}, {"outputPath", episode}, {"format", "m4a"}}}, {"channel", 2}});
  auto exporting = [&](int channel) {
    for (int i = 0; i < 600; ++i) {
      for (const auto &m : host.messages(channel))
        if (m["stage"] == "exporting") return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  };
  ASSERT_TRUE(exporting(1));
  ASSERT_TRUE(exporting(2));
  // Both ".part" files are on disk before the quit.
  for (int i = 0; i < 200 && files_in(out_.path()).size() < 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(files_in(out_.path()), (std::vector<std::string>{"ep (2).m4a.part", "ep.m4a.part"}));
  host.send("quit_app");
  EXPECT_EQ(host.wait_exit(20000), 0);
  EXPECT_TRUE(files_in(out_.path()).empty()) << files_in(out_.path()).size();
}

// A cancel sent right behind its job, before any worker has picked the job up, still cancels it.
TEST_F(DamagedHost, CancelRightAfterTheRequest) {
  const std::string take = in_.file("take.wav");
  fixtures::write_wav(take, voice_like(), 48000, 1);
  HostProcess host;
  for (int run = 1; run <= 3; ++run) {
    SCOPED_TRACE(run);
    const int job = host.send("enhance_audio", {{"req", {{"inputPath", take}, {"strength", 0}, {"format", "m4a"},
                                                         {"outputDir", out_.path()}}},
                                                {"channel", run}});
    host.send("cancel_job");
    EXPECT_EQ(host.wait(job, kSlow).error(), "err.cancelled");
  }
  // The next job after the cancels runs.
  auto after = host.call("export_raw", {{"req", {{"inputPath", take}, {"outputPath", out_.file("raw.wav")},
                                                 {"format", "wav"}}},
                                        {"channel", 9}},
                         kSlow);
  EXPECT_TRUE(after.ok()) << after.line.dump();
  EXPECT_EQ(files_in(out_.path()), std::vector<std::string>{"raw.wav"});
}

// Requests that are wrong from the start are refused before the engine runs; without models a call with "ai"
// applies the reported fallback; the waveform's bucket count is capped.
TEST_F(DamagedHost, RequestsCheckedFirstAndFallbacks) {
  const std::string take = in_.file("take.wav");
  fixtures::write_wav(take, voice_like(), 48000, 1);
  HostProcess host;
  auto escaping = host.call("enhance_audio", {{"req", {{"inputPath", take}, {"strength", 0},
                                                       {"format", "m4a/../../x"}, {"outputDir", out_.path()}}},
                                              {"channel", 1}});
  EXPECT_FALSE(escaping.ok());
  EXPECT_NE(escaping.error().find("format"), std::string::npos) << escaping.error();
  EXPECT_TRUE(host.messages(1).empty());  // nothing ran

  auto call = host.call("enhance_call", {{"req", {{"micPath", take}, {"remotePath", take}, {"micStartMs", 0},
                                                  {"remoteStartMs", 0}, {"outputPath", out_.file("call.m4a")},
                                                  {"ai", true}}},
                                         {"channel", 2}},
                        kSlow);
  ASSERT_TRUE(call.ok()) << call.line.dump();
  EXPECT_EQ(call.value()["autoFallback"], "err.engineMissing");
  EXPECT_NEAR(rig::ffmpeg_lufs(out_.file("call.m4a")), -16.0, 0.5);

  auto many = host.call("waveform_data", {{"path", take}, {"buckets", 4294967295.0}});
  ASSERT_TRUE(many.ok()) << many.error();
  EXPECT_LE(many.value()["peaks"].size(), 65536u);
  EXPECT_GT(many.value()["peaks"].size(), 60000u);
}

}  // namespace
