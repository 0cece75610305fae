// The pipeline commands through corvocast-host, as the page calls them: a noisy spoken take exported in each
// format at −16 LUFS (checked by ffmpeg's own meter), progress in order, the export stage's own progress on a long
// take, a cancel mid-run, "auto" and a strength without models, stand-in models at 25/50/100, a call whose takes
// started 350 ms apart, the raw export and the rough mix's refusal outside the recordings folder.
#include "audio/decode.h"
#include "tests/audio/fixtures.h"
#include "tests/engine/standin_models.h"
#include "tests/host/host_process.h"
#include "tests/rig/rig.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <regex>

namespace {

namespace fs = std::filesystem;
using hosttest::HostProcess;
using json = nlohmann::json;

// Decodes through the application's own decoder to mono. A failure is recorded as a non-fatal test
// failure and gives an empty vector, so later size or correlation checks fail instead of crashing.
std::vector<float> read_samples(const std::string &path) {
  auto decoded = audio::decode_mono(path);
  EXPECT_TRUE(decoded) << path << ": " << decoded.error();
  return decoded ? decoded->samples : std::vector<float>{};
}

// Spoken English from espeak-ng at 48 kHz in the given voice.
std::vector<float> speech(const rig::TempDir &dir, const std::string &voice, const std::string &text) {
  // The file names depend only on the voice, so a second call with the same voice overwrites both
  // files. That is harmless because each result is read before the next call.
  const std::string raw = dir.file("espeak-" + voice + ".wav"), out = dir.file("speech-" + voice + ".wav");
  fixtures::must_run({"espeak-ng", "-v", voice, "-w", raw, text});
  // Converts the espeak output to 32-bit float at 48 kHz, the rate every take in these tests uses.
  fixtures::must_run({"sox", raw, "-e", "floating-point", "-b", "32", out, "rate", "48000"});
  return rig::read_wav(out).samples;
}

// The last stage of a run: "exporting" at `from`, then "exporting" values rising towards 100 while the file is
// encoded, then "done" 100. Answers how many values came while encoding.
size_t expect_export_stage(const std::vector<json> &messages, double from, const std::string &what) {
  // The start of the export stage is found by exact equality with the whole message, including a
  // null etaSecs.
  const json start = {{"progress", from}, {"stage", "exporting"}, {"etaSecs", nullptr}};
  const auto at = std::find(messages.begin(), messages.end(), start);
  EXPECT_NE(at, messages.end()) << what;
  EXPECT_EQ(messages.back(), json::parse(R"({"progress":100,"stage":"done","etaSecs":null})")) << what;
  // Returns 0 after recording the failure, so the caller's lower-bound check on the count fails
  // too.
  if (at == messages.end()) return 0;
  size_t during = 0;
  double last = from;
  // Walks from just after the start message up to the one before the final "done". For example,
  // [exporting 96, exporting 97.5, exporting 99, done 100] counts 2.
  for (auto m = at + 1; m + 1 < messages.end(); ++m, ++during) {
    EXPECT_EQ((*m)["stage"], "exporting") << what;
    const double p = (*m)["progress"].get<double>();
    // The check is strict, so a repeated progress value fails as well as a falling one.
    EXPECT_GT(p, last) << what;
    EXPECT_LT(p, 100.0) << what;
    last = p;
  }
  return during;
}

class PipelineHost : public ::testing::Test {
 protected:
  // Points HOME and the XDG directories into the temporary home. It removes CORVOCAST_SIDON_DIR
  // from this process's environment, and the tests that want models pass it to HostProcess
  // themselves.
  void SetUp() override {
    ::setenv("HOME", home_.path().c_str(), 1);
    ::setenv("XDG_DATA_HOME", home_.file("data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", home_.file("config").c_str(), 1);
    ::unsetenv("CORVOCAST_SIDON_DIR");
  }

  // A spoken take with pink noise under it, about 9 s.
  std::string noisy_take(const std::string &name) {
    // The sentence is spoken once and then appended to itself, which gives a take of about 9 s.
    auto words = speech(fixtures_, "en", "Welcome back to the show. Today we talk about ravens, crows and magpies.");
    auto again = words;
    words.insert(words.end(), again.begin(), again.end());
    // The noise is made one second longer than the speech, so hiss[i] exists for every speech
    // index.
    const auto hiss = fixtures::pink_noise(0.01, 48000, double(words.size()) / 48000 + 1);
    // Halves the speech, then adds the hiss.
    for (size_t i = 0; i < words.size(); ++i) words[i] = 0.5f * words[i] + hiss[i];
    const std::string path = fixtures_.file(name);
    fixtures::write_wav(path, words, 48000, 1);
    return path;
  }
  // A steady tone over hiss, long enough for the run to take a while.
  std::string long_take(double seconds) {
    // The file name is always "long.wav", so a second call in the same test overwrites the first
    // take.
    const std::string path = fixtures_.file("long.wav");
    auto tone = fixtures::sine(220, 0.2, 48000, seconds);
    const auto hiss = fixtures::noise(0.01, 48000, seconds);
    for (size_t i = 0; i < tone.size(); ++i) tone[i] += hiss[i];
    fixtures::write_wav(path, tone, 48000, 1);
    return path;
  }
  // Sorted file names in the export folder, including any ".part" leftovers.
  std::vector<std::string> out_files() const {
    std::vector<std::string> names;
    for (const auto &entry : fs::directory_iterator(out_.path())) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  rig::TempDir home_, fixtures_, out_, models_;
};

TEST_F(PipelineHost, SoloTakeInEachFormatAtMinusSixteen) {
  const std::string take = noisy_take("rec_1.wav");
  HostProcess host;
  int channel = 10;
  // m4a comes twice so that the second export of the same take meets an existing name.
  for (const std::string format : {"m4a", "wav", "flac", "m4a"}) {
    ++channel;
    auto answer = host.call("enhance_audio", {{"req", {{"inputPath", take}, {"strength", 0}, {"format", format},
                                                       {"outputDir", out_.path()}}},
                                              {"channel", channel}},
                            120000);
    ASSERT_TRUE(answer.ok()) << answer.error();
    // channel starts at 10 and is raised before each call, giving 11 to 14. 14 is the fourth
    // format, the second m4a, which must get the " (2)" name.
    const bool second_m4a = channel == 14;
    const std::string want = out_.file(second_m4a ? "rec_1_corvocast (2).m4a" : "rec_1_corvocast." + format);
    EXPECT_EQ(answer.value(), json({{"outputPath", want}}));
    EXPECT_TRUE(fs::is_regular_file(want));
    EXPECT_NEAR(rig::ffmpeg_lufs(want), -16.0, 0.5) << format;

    const auto messages = host.messages(channel);
    // Requires at least five progress messages, and their progress may never fall.
    ASSERT_GE(messages.size(), 5u);
    for (size_t i = 1; i < messages.size(); ++i)
      EXPECT_LE(messages[i - 1]["progress"].get<double>(), messages[i]["progress"].get<double>()) << format;
    EXPECT_EQ(messages.front()["stage"], "loading");
    // A treated run starts its export stage at 96, and at least one value must arrive while
    // encoding.
    EXPECT_GE(expect_export_stage(messages, 96, format), 1u) << format;
  }
  // The sorted listing holds exactly the four exports, so no ".part" file remains.
  EXPECT_EQ(out_files(), (std::vector<std::string>{"rec_1_corvocast (2).m4a", "rec_1_corvocast.flac",
                                                   "rec_1_corvocast.m4a", "rec_1_corvocast.wav"}));  // no ".part"
}

// Encoding a long episode takes a while: the export stage keeps telling the page how far it has come, for a treated
// export in each format and for the untreated export.
TEST_F(PipelineHost, ExportStageShowsItsProgressOnALongTake) {
  // A take of 150 s, so encoding lasts long enough to report many intermediate values.
  const std::string take = long_take(150);
  HostProcess host;
  int channel = 0;
  for (const std::string format : {"m4a", "wav", "flac"}) {
    auto answer = host.call("enhance_audio", {{"req", {{"inputPath", take}, {"strength", 0}, {"format", format},
                                                       {"outputDir", out_.path()}}},
                                              {"channel", ++channel}},
                            300000);
    ASSERT_TRUE(answer.ok()) << format << ": " << answer.error();
    // Each format must report at least 20 progress values between 96 and "done".
    EXPECT_GE(expect_export_stage(host.messages(channel), 96, format), 20u) << format;
  }
  // The array form of the record. The untreated export's stage starts at 60, not 96.
  auto raw = host.call("export_raw", {{"req", {take, out_.file("raw.m4a"), "m4a", nullptr, nullptr}},
                                      {"channel", ++channel}},
                       300000);
  ASSERT_TRUE(raw.ok()) << raw.error();
  EXPECT_GE(expect_export_stage(host.messages(channel), 60, "raw"), 20u);
}

TEST_F(PipelineHost, CancelMidRunLeavesNothing) {
  // Six minutes of take: long enough that the cancel lands while the run works.
  const std::string take = long_take(360);
  HostProcess host;
  // send returns the request id without waiting for the answer. The answer is collected later with
  // wait.
  const int run = host.send("enhance_audio", {{"req", {{"inputPath", take}, {"strength", 0}, {"format", "m4a"},
                                                       {"outputPath", out_.file("episode.m4a")}}},
                                              {"channel", 1}});
  // Waits for the first progress message on channel 1, so the cancel arrives after the run has
  // started.
  ASSERT_TRUE(host.wait_message(1));
  auto cancelled = host.call("cancel_job");
  EXPECT_TRUE(cancelled.ok());
  // The cancel itself succeeds with a null value, while the cancelled job answers err.cancelled.
  EXPECT_EQ(cancelled.value(), nullptr);
  auto answer = host.wait(run, 120000);
  EXPECT_EQ(answer.error(), "err.cancelled");
  EXPECT_TRUE(out_files().empty());
  // The last progress message must not be "done".
  EXPECT_NE(host.messages(1).back()["stage"], "done");
}

// No model directory is passed here, so the host runs without models.
TEST_F(PipelineHost, WithoutModels) {
  const std::string take = noisy_take("take.wav");
  HostProcess host;
  auto strong = host.call("enhance_audio", {{"req", {{"inputPath", take}, {"strength", 50}, {"format", "m4a"},
                                                     {"outputDir", out_.path()}}},
                                            {"channel", 1}});
  // A fixed strength of 50 needs the engine. It fails with the documented key and writes no file.
  EXPECT_EQ(strong.error(), "err.engineMissing");
  EXPECT_TRUE(out_files().empty());
  // "auto" falls back to strength 0 and says so.
  auto automatic = host.call("enhance_audio", {{"req", {{"inputPath", take}, {"strength", nullptr}, {"format", "wav"},
                                                        {"outputDir", out_.path()}}},
                                               {"channel", 2}},
                             120000);
  ASSERT_TRUE(automatic.ok()) << automatic.error();
  EXPECT_EQ(automatic.value(), json({{"outputPath", out_.file("take_corvocast.wav")},
                                     {"autoFallback", "err.engineMissing"}}));
  // The fallback run's first message is "analysing" at progress 1.
  EXPECT_EQ(host.messages(2).front(), json::parse(R"({"progress":1,"stage":"analysing","etaSecs":null})"));
  EXPECT_NEAR(rig::ffmpeg_lufs(out_.file("take_corvocast.wav")), -16.0, 0.5);
}

TEST_F(PipelineHost, StandInModelsAtEachStrength) {
  standin::write_pair(models_.path(), standin::Predictor::Identity, standin::Vocoder::Tone);
  const std::string take = noisy_take("take.wav");
  // Passes the model directory and limits the host to one OpenMP thread.
  HostProcess host({{"CORVOCAST_SIDON_DIR", models_.path()}, {"OMP_NUM_THREADS", "1"}});
  int channel = 0;
  for (int strength : {25, 50, 100}) {
    auto answer = host.call("enhance_audio", {{"req", {{"inputPath", take}, {"strength", strength}, {"format", "flac"},
                                                       {"outputDir", out_.path()}}},
                                              {"channel", ++channel}},
                            300000);
    ASSERT_TRUE(answer.ok()) << strength << ": " << answer.error();
    EXPECT_NEAR(rig::ffmpeg_lufs(answer.value()["outputPath"]), -16.0, 1.0) << strength;
    bool restored = false, blended = false;
    for (const auto &m : host.messages(channel)) {
      restored |= m["stage"] == "restoring";
      blended |= m["stage"] == "finishing";
    }
    EXPECT_TRUE(restored) << strength;
    // A "finishing" stage is expected exactly when the strength is below 100, so it appears at 25
    // and 50 but not at 100.
    EXPECT_EQ(blended, strength < 100) << strength;
  }
  // With models in place "auto" runs the analysis's recommendation: no fallback to report.
  auto automatic = host.call("enhance_audio", {{"req", {{"inputPath", take}, {"strength", nullptr}, {"format", "wav"},
                                                        {"outputDir", out_.path()}}},
                                               {"channel", ++channel}},
                             300000);
  ASSERT_TRUE(automatic.ok()) << automatic.error();
  EXPECT_FALSE(automatic.value().contains("autoFallback")) << automatic.value().dump();
  const auto messages = host.messages(channel);
  ASSERT_FALSE(messages.empty());
  // With models present, "auto" still starts with analysis.
  EXPECT_EQ(messages.front()["stage"], "analysing");
}

TEST_F(PipelineHost, CallTakesStartedApartAreAligned) {
  // One conversation on a wall clock: the host speaks, then the guest; each take hears the other voice faintly.
  // The far-side take starts at wall time 0, the microphone take 350 ms later.
  const auto host_voice = speech(fixtures_, "en", "I am the host of this show and I ask the questions.");
  const auto guest_voice = speech(fixtures_, "en+f3", "And I am the guest who answers them at some length.");
  // gap is 24000 samples, 0.5 s at 48 kHz. The extra 48000 samples leave 0.5 s of silence before
  // the host's voice and 0.5 s after the guest's.
  const size_t gap = 24000, total = host_voice.size() + gap + guest_voice.size() + 48000;
  std::vector<float> host_wall(total, 0.0f), guest_wall(total, 0.0f);
  std::copy(host_voice.begin(), host_voice.end(), host_wall.begin() + 24000);
  std::copy(guest_voice.begin(), guest_voice.end(), guest_wall.begin() + 24000 + host_voice.size() + gap);
  // 350 × 48 = 16800 samples.
  const size_t late = 350 * 48;  // 350 ms at 48 kHz
  const auto hiss_a = fixtures::noise(0.002, 48000, double(total) / 48000, 3);
  const auto hiss_b = fixtures::noise(0.002, 48000, double(total) / 48000, 4);
  // mic is shorter by `late`. mic[j] takes wall-clock sample j + late, so the microphone take's
  // first sample lies 350 ms into the call.
  std::vector<float> mic(total - late), remote(total);
  for (size_t i = 0; i < total; ++i) {
    // Each take carries its own voice at 0.5 and the other voice at 0.15, with independent hiss
    // from seeds 3 and 4.
    remote[i] = 0.5f * guest_wall[i] + 0.15f * host_wall[i] + hiss_b[i];
    if (i >= late) mic[i - late] = 0.5f * host_wall[i] + 0.15f * guest_wall[i] + hiss_a[i];
  }
  const std::string mic_path = fixtures_.file("rec_5.wav"), remote_path = fixtures_.file("rec_5_remote.wav");
  fixtures::write_wav(mic_path, mic, 48000, 1);
  fixtures::write_wav(remote_path, remote, 48000, 1);

  HostProcess host;
  // The two start times differ by exactly 350 ms, the offset built into mic.
  const json req = {{"micPath", mic_path},           {"remotePath", remote_path},
                    {"micStartMs", 1765000000350.0}, {"remoteStartMs", 1765000000000.0},
                    {"outputPath", out_.file("call.m4a")}, {"strength", 0},
                    {"micOut", out_.file("host voice.m4a")}, {"remoteOut", out_.file("guest voice.m4a")},
                    {"rawMixOut", out_.file("untreated.m4a")}};
  auto answer = host.call("enhance_call", {{"req", req}, {"channel", 7}}, 120000);
  ASSERT_TRUE(answer.ok()) << answer.error();
  // extraPaths lists the untreated mix first, then the microphone voice, then the far-side voice.
  EXPECT_EQ(answer.value(), json({{"outputPath", out_.file("call.m4a")},
                                  {"extraPaths", {out_.file("untreated.m4a"), out_.file("host voice.m4a"),
                                                  out_.file("guest voice.m4a")}}}));
  EXPECT_NEAR(rig::ffmpeg_lufs(out_.file("call.m4a")), -16.0, 0.5);
  const auto stages = host.messages(7);
  EXPECT_EQ(stages.front()["stage"], "loading");
  EXPECT_EQ(stages.back()["stage"], "done");

  // Both treated voices and the mix line up: their cross-correlation peaks at lag 0 (within 1 ms).
  const auto host_out = read_samples(out_.file("host voice.m4a"));
  const auto guest_out = read_samples(out_.file("guest voice.m4a"));
  const auto mix = read_samples(out_.file("call.m4a"));
  // A lag that is never written stays at 9999, far outside the bound checked below.
  int lag = 9999;
  fixtures::best_correlation(host_out, guest_out, 48000, &lag);
  // 48 samples is 1 ms at 48 kHz.
  EXPECT_LE(std::abs(lag), 48) << "voices " << lag;
  fixtures::best_correlation(mix, host_out, 48000, &lag);
  EXPECT_LE(std::abs(lag), 48) << "mix " << lag;
  const auto untreated = read_samples(out_.file("untreated.m4a"));
  fixtures::best_correlation(untreated, host_out, 48000, &lag);
  EXPECT_LE(std::abs(lag), 48) << "untreated mix " << lag;
}

TEST_F(PipelineHost, RawExportAndRoughMixRequests) {
  const std::string take = noisy_take("take.wav");
  HostProcess host;
  // The array form of the record.
  auto raw = host.call("export_raw", {{"req", {take, out_.file("raw.flac"), "flac", 1, 3}}, {"channel", 1}});
  ASSERT_TRUE(raw.ok()) << raw.error();
  EXPECT_EQ(raw.value(), json({{"outputPath", out_.file("raw.flac")}}));
  EXPECT_EQ(read_samples(out_.file("raw.flac")).size(), 96000u);
  // An outputPath of the wrong type is refused with an error naming the field, and no progress
  // messages are sent.
  auto mistyped = host.call("export_raw", {{"req", {{"inputPath", take}, {"outputPath", 5}, {"format", "wav"}}},
                                           {"channel", 2}});
  EXPECT_NE(mistyped.error().find("outputPath"), std::string::npos) << mistyped.error();
  EXPECT_TRUE(host.messages(2).empty());

  // The rough mix only beside takes in the recordings folder.
  const std::string recordings = home_.file("data/app.corvo.corvocast/recordings");
  fs::create_directories(recordings);
  fs::copy_file(take, recordings + "/rec_1.wav");
  fs::copy_file(take, recordings + "/rec_1_remote.wav");
  auto mix =
      host.call("call_rough_mix", {{"req", {recordings + "/rec_1.wav", recordings + "/rec_1_remote.wav", 0, 0}}});
  ASSERT_TRUE(mix.ok()) << mix.error();
  EXPECT_EQ(mix.value(), recordings + "/rec_1_mix.wav");
  auto outside = host.call("call_rough_mix", {{"req", {{"micPath", take}, {"remotePath", take}, {"micStartMs", 0},
                                                        {"remoteStartMs", 0}}}});
  // A take outside the recordings folder is refused, and no mix file is written next to it.
  EXPECT_EQ(outside.error(), "err.saveFailed");
  EXPECT_FALSE(fs::exists(fixtures_.file("take_mix.wav")));
}

}  // namespace
