// The resampler: its output length and delay (which every later length depends on), pass band, alias rejection,
// agreement with libsoxr, and the linear fallback.
#include "audio/fft.h"
#include "audio/resample.h"
#include "tests/audio/fixtures.h"

#include <gtest/gtest.h>
#include <soxr.h>

#include <algorithm>
#include <cmath>

namespace {

size_t argmax_abs(const std::vector<float> &x) {
  size_t best = 0;
  for (size_t i = 1; i < x.size(); ++i)
    if (std::fabs(x[i]) > std::fabs(x[best])) best = i;
  return best;
}

TEST(Resample, LengthCoversEveryPaddedChunk) {
  struct Case {
    size_t len;
    uint32_t from, to;
    size_t expected;  // ceil(ceil(len / 1024) × 1024 × to / from)
  };
  const Case cases[] = {
      {1000, 48000, 16000, 342},  // one padded chunk, not 333
      {1024, 48000, 16000, 342},  {1025, 48000, 16000, 683},  {2048, 16000, 48000, 6144},
      {3000, 44100, 48000, 3344}, {1, 48000, 24000, 512},     {5000, 24000, 48000, 10240},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::to_string(c.len) + " " + std::to_string(c.from) + "→" + std::to_string(c.to));
    EXPECT_EQ(audio::resample(std::vector<float>(c.len, 0.1f), c.from, c.to).size(), c.expected);
  }
}

TEST(Resample, EqualOrZeroRatesCopyAndEmptyStaysEmpty) {
  const auto x = fixtures::noise(0.5, 1000, 0.7);
  EXPECT_EQ(audio::resample(x, 48000, 48000), x);
  EXPECT_EQ(audio::resample(x, 0, 48000), x);
  EXPECT_EQ(audio::resample(x, 48000, 0), x);
  EXPECT_TRUE(audio::resample({}, 48000, 16000).empty());
}

TEST(Resample, ContentIsLateBy128InputSamples) {
  struct Case {
    uint32_t from, to;
  };
  for (const auto &c : {Case{48000, 16000}, Case{16000, 48000}, Case{44100, 48000}, Case{48000, 24000}}) {
    SCOPED_TRACE(std::to_string(c.from) + "→" + std::to_string(c.to));
    std::vector<float> x(6000, 0.0f);
    x[3000] = 1.0f;
    const double ratio = double(c.to) / c.from;
    const auto y = audio::resample(x, c.from, c.to);
    EXPECT_NEAR(double(argmax_abs(y)), (3000 + 128) * ratio, 1.0);
  }
  // The first output samples fade in from silence rather than starting at full level.
  const auto y = audio::resample(std::vector<float>(4096, 0.5f), 48000, 16000);
  EXPECT_LT(std::fabs(y[0]), 0.01f);
  EXPECT_NEAR(y[100], 0.5f, 1e-3f);
}

TEST(Resample, PassBandIsFlatAt1kHz) {
  // 1 kHz sits deep in every pass band used here: within 0.1 dB after the delay and away from the edges.
  for (auto [from, to] : {std::pair{48000u, 16000u}, {16000u, 48000u}, {44100u, 48000u}}) {
    SCOPED_TRACE(std::to_string(from) + "→" + std::to_string(to));
    const auto x = fixtures::sine(1000, 0.5, int(from), 1.0);
    const auto y = audio::resample(x, from, to);
    const double gain_db = 20 * std::log10(fixtures::rms(y, to / 5, to / 2) / fixtures::rms(x, from / 5, from / 2));
    EXPECT_NEAR(gain_db, 0.0, 0.1);
    EXPECT_NEAR(rig::dominant_frequency(y, int(to), to / 5, to / 2, 900, 1100), 1000, 1);
  }
}

TEST(Resample, AliasesAreAtLeast60dBDown) {
  // Tones above the 8 kHz Nyquist frequency of 16 kHz would fold back into the band: they must vanish instead.
  for (double freq : {9500.0, 12000.0, 15000.0, 21000.0}) {
    SCOPED_TRACE(freq);
    const auto x = fixtures::sine(freq, 0.5, 48000, 1.0);
    const auto y = audio::resample(x, 48000, 16000);
    const double level_db = 20 * std::log10(fixtures::rms(y, 3200, 8000) / fixtures::rms(x));
    EXPECT_LT(level_db, -60.0);
  }
}

TEST(Resample, AgreesWithSoxrAfterItsDelay) {
  // Speech-band content well inside both pass bands. soxr's very-high-quality output is delay-free, ours is late by
  // 128 input samples: soxr is given the input with those 128 samples of silence in front, which aligns the two
  // exactly even where 128 input samples are no whole number of output samples.
  struct Case {
    uint32_t from, to;
  };
  for (const auto &c : {Case{48000, 24000}, Case{16000, 48000}, Case{48000, 16000}, Case{44100, 48000}}) {
    SCOPED_TRACE(std::to_string(c.from) + "→" + std::to_string(c.to));
    std::vector<float> x(size_t(c.from) * 2, 0.0f);
    for (double f : {220.0, 930.0, 2450.0, 4700.0}) {
      const auto tone = fixtures::sine(f, 0.2, int(c.from), 2.0);
      for (size_t i = 0; i < x.size(); ++i) x[i] += tone[i];
    }
    std::vector<float> delayed(128, 0.0f);
    delayed.insert(delayed.end(), x.begin(), x.end());
    const double ratio = double(c.to) / c.from;
    std::vector<float> oracle(size_t(double(delayed.size()) * ratio) + 16);
    size_t done = 0;
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_VHQ, 0);
    ASSERT_EQ(soxr_oneshot(c.from, c.to, 1, delayed.data(), delayed.size(), nullptr, oracle.data(), oracle.size(),
                           &done, &io, &quality, nullptr),
              nullptr);
    oracle.resize(done);
    const auto ours = audio::resample(x, c.from, c.to);
    // Compared where both have settled, away from the fade-in and the tail.
    double err = 0, ref = 0;
    for (size_t i = c.to / 4; i < oracle.size() - c.to / 4; ++i) {
      err += (double(ours[i]) - oracle[i]) * (double(ours[i]) - oracle[i]);
      ref += double(oracle[i]) * oracle[i];
    }
    EXPECT_GT(10 * std::log10(ref / err), 70.0);
  }
}

TEST(Resample, LinearFallbackIsAlignedAndExact) {
  const std::vector<float> x = {0.0f, 1.0f, 0.0f, -1.0f};
  const auto up = audio::resample_linear(x, 2.0);
  const std::vector<float> expected_up = {0.0f, 0.5f, 1.0f, 0.5f, 0.0f, -0.5f, -1.0f, -1.0f};
  EXPECT_EQ(up, expected_up);
  EXPECT_EQ(audio::resample_linear(x, 0.5), (std::vector<float>{0.0f, 0.0f}));
  EXPECT_EQ(audio::resample_linear({0.3f}, 0.1).size(), 1u);  // at least one sample
  EXPECT_EQ(audio::resample_linear(std::vector<float>(5, 0.0f), 0.5).size(), 3u);  // 2.5 rounds away from zero
}

}  // namespace
