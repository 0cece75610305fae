// The audio check on generated signals (silence, quiet runs at the edges of the shortest silence, 45 pauses,
// clipping, odd rates) and on a file made by sox.
#include "mcp/check.h"
#include "tests/rig/rig.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using cc::json;
using mcp::measure;

constexpr std::uint32_t kRate = 48000;
// 48000 / 20 = 2400 samples, so a window is 50 ms at this rate.
constexpr std::size_t kWindow = kRate / 20;
constexpr float kLoud = 0.5f;    // -6 dB
constexpr float kQuiet = 1e-4f;  // -80 dB: the noise floor, so the threshold is -70 dB

// Windows of constant level, in runs: {windows, amplitude}.
std::vector<float> runs(std::initializer_list<std::pair<std::size_t, float>> parts, std::size_t extra = 0) {
  std::vector<float> samples;
  for (auto [windows, amplitude] : parts)
    for (std::size_t i = 0; i < windows * kWindow; ++i) samples.push_back(i % 2 ? amplitude : -amplitude);
  // The extra quiet samples form a final partial window.
  samples.insert(samples.end(), extra, kQuiet);
  return samples;
}

TEST(AudioCheck, MeasuresTheTable) {
  struct Case {
    const char *name;
    std::vector<float> samples;
    std::uint32_t rate;
    json silences;
  };
  // Each of the 45 parts is 30 loud windows (1.5 s) and 32 quiet ones (1.6 s), 62 windows or 3.1 s
  // in all. A loud tail closes the last pause.
  std::vector<float> pauses;
  for (int i = 0; i < 45; ++i) {
    auto part = runs({{30, kLoud}, {32, kQuiet}});
    pauses.insert(pauses.end(), part.begin(), part.end());
  }
  auto tail = runs({{30, kLoud}});
  pauses.insert(pauses.end(), tail.begin(), tail.end());
  json forty = json::array();
  for (int i = 0; i < 40; ++i)
    forty.push_back(json::array({std::round((1.5 + i * 3.1) * 10) / 10, std::round((3.1 + i * 3.1) * 10) / 10}));

  // At the start, 30 quiet windows (1.5 s) are reported and 29 are not. After 51 loud windows, 30
  // quiet ones are not reported, while 31 are reported from 2.6 s, one window after the run's 2.55
  // s start, to 4.1 s. The last row lasts 84 windows plus 1200 samples, 4.225 s, and its silence
  // is expected to end at 4.2.
  const std::vector<Case> cases = {
      {"30 quiet windows at the start", runs({{30, kQuiet}, {40, kLoud}}), kRate, json::parse("[[0.0,1.5]]")},
      {"29 quiet windows", runs({{29, kQuiet}, {40, kLoud}}), kRate, json::array()},
      {"30 quiet windows from window 51", runs({{51, kLoud}, {30, kQuiet}, {40, kLoud}}), kRate, json::array()},
      {"31 quiet windows from window 51", runs({{51, kLoud}, {31, kQuiet}, {40, kLoud}}), kRate,
       json::parse("[[2.6,4.1]]")},
      {"ends in silence: the end is the duration", runs({{40, kLoud}, {44, kQuiet}}, kWindow / 2), kRate,
       json::parse("[[2.0,4.2]]")},
      {"45 pauses, 40 reported", pauses, kRate, forty},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    json check = measure(c.samples, c.rate);
    ASSERT_EQ(check["silences"].size(), c.silences.size());
    for (std::size_t i = 0; i < c.silences.size(); ++i)
      for (int k = 0; k < 2; ++k)
        EXPECT_NEAR(check["silences"][i][k].get<double>(), c.silences[i][k].get<double>(), 1e-9) << i;
    // Every row mixes amplitudes 1e-4 and 0.5, so each row expects the same floor of -80 dBFS and
    // peak of about -6 dBFS.
    EXPECT_NEAR(check["noiseFloorDbfs"].get<double>(), -80.0, 0.05);
    EXPECT_NEAR(check["samplePeakDbfs"].get<double>(), -6.0, 0.05);
  }
}

TEST(AudioCheck, DigitalSilenceEmptyAndRateZero) {
  json silence = measure(std::vector<float>(10 * kRate, 0.0f), kRate);
  // The whole dump is compared, so key order, number formatting and null for every level are all
  // fixed. Pure zeros make one silence spanning the full 10 s.
  EXPECT_EQ(silence.dump(),
            R"({"durationSeconds":10.0,"integratedLufs":null,"truePeakDbtp":null,"samplePeakDbfs":null,)"
            R"("clippedShare":0.0,"noiseFloorDbfs":null,"activeShare":0.0,"silences":[[0.0,10.0]]})");
  json empty = measure({}, kRate);
  // No samples give zero duration and no silences.
  EXPECT_EQ(empty.dump(),
            R"({"durationSeconds":0.0,"integratedLufs":null,"truePeakDbtp":null,"samplePeakDbfs":null,)"
            R"("clippedShare":0.0,"noiseFloorDbfs":null,"activeShare":0.0,"silences":[]})");
  json no_rate = measure(std::vector<float>(100, 0.25f), 0);
  // With rate 0 the duration equals the sample count, 100, and loudness and true peak are null.
  // The sample peak of 0.25 still gives about -12 dBFS.
  EXPECT_EQ(no_rate["durationSeconds"], 100.0);
  EXPECT_TRUE(no_rate["integratedLufs"].is_null());
  EXPECT_TRUE(no_rate["truePeakDbtp"].is_null());
  EXPECT_NEAR(no_rate["samplePeakDbfs"].get<double>(), -12.0, 0.05);
}

TEST(AudioCheck, ClippingAndPeaks) {
  // 1000 samples at 1 kHz: 0.999 counts as clipped, 0.998 does not.
  std::vector<float> samples(1000, 0.1f);
  samples[10] = 0.999f;
  samples[20] = -0.999f;
  samples[30] = 1.0f;
  samples[40] = 0.998f;
  json check = measure(samples, 1000);
  // 0.999, -0.999 and 1.0 count as clipped and 0.998 does not, so 3 of 1000 samples give 0.003.
  EXPECT_EQ(check["clippedShare"], 0.003);
  EXPECT_EQ(check["samplePeakDbfs"], 0.0);
  EXPECT_GE(check["truePeakDbtp"].get<double>(), 0.0);
  EXPECT_EQ(check["durationSeconds"], 1.0);
  // The NaN does not set the peak, and 0.5 gives about -6 dBFS.
  EXPECT_NEAR(measure({NAN, 0.5f, -0.25f}, 1000)["samplePeakDbfs"].get<double>(), -6.0, 0.05);

  // At 44,100 Hz a window is 2205 samples; silence times still step 0.05 s.
  std::vector<float> odd;
  // 30 windows of 2205 samples make 1.5 s of quiet, followed by 40 loud windows.
  for (std::size_t i = 0; i < 30 * 2205; ++i) odd.push_back(kQuiet);
  for (std::size_t i = 0; i < 40 * 2205; ++i) odd.push_back(i % 2 ? kLoud : -kLoud);
  EXPECT_EQ(measure(odd, 44100)["silences"].dump(), "[[0.0,1.5]]");
  // 40 active windows out of 70 is 0.571..., which is expected as 0.57.
  EXPECT_EQ(measure(odd, 44100)["activeShare"], 0.57);
}

TEST(AudioCheck, ASineFromSoxAndAMissingFile) {
  rig::TempDir dir;
  std::string path = dir.file("sine.wav");
  // sox -n -r 48000 -c 1 -b 32 -e floating-point sine.wav synth 10 sine 1000 vol 0.1
  ASSERT_EQ(rig::run({"sox", "-n", "-r", "48000", "-c", "1", "-b", "32", "-e", "floating-point", path, "synth", "10",
                      "sine", "1000", "vol", "0.1"})
                .status,
            0);
  auto check = mcp::check_audio(path);
  ASSERT_TRUE(check) << check.error();
  EXPECT_EQ((*check)["durationSeconds"], 10.0);
  // vol 0.1 peaks at 20·log10(0.1) = -20 dBFS, compared exactly.
  EXPECT_EQ((*check)["samplePeakDbfs"], -20.0);
  EXPECT_NEAR((*check)["integratedLufs"].get<double>(), -23.0, 1.0);
  EXPECT_NEAR((*check)["truePeakDbtp"].get<double>(), -20.0, 0.2);
  EXPECT_EQ((*check)["clippedShare"], 0.0);
  // A steady tone is its own floor: nothing rises 10 dB above it.
  EXPECT_NEAR((*check)["noiseFloorDbfs"].get<double>(), -23.0, 0.1);
  EXPECT_EQ((*check)["activeShare"], 0.0);

  auto missing = mcp::check_audio(dir.file("nothing.wav"));
  ASSERT_FALSE(missing);
  // A file that cannot be opened yields this error key rather than a check.
  EXPECT_EQ(missing.error(), "err.openFailed");
}

}  // namespace
