// The level rider, the plosive finder with the de-plosive, and the noise floor, on signals built for each case.
#include "audio/biquad.h"
#include "audio/deplosive.h"
#include "audio/noise_floor.h"
#include "audio/rider.h"
#include "tests/audio/fixtures.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

namespace {

constexpr int kRate = 48000;
constexpr size_t kBlock = 480;  // 10 ms

// A 1 kHz tone: ten whole periods per block, so every block of one level has exactly the same RMS.
std::vector<float> tone(double amplitude, double seconds) { return fixtures::sine(1000, amplitude, kRate, seconds); }

std::vector<float> concat(std::initializer_list<std::vector<float>> parts) {
  std::vector<float> out;
  for (const auto &p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The rider's gain over block k, as the ratio of output to input level.
double gain_at_block(const std::vector<float> &in, const std::vector<float> &out, size_t k) {
  return fixtures::rms(out, k * kBlock, kBlock) / fixtures::rms(in, k * kBlock, kBlock);
}

TEST(GainRider, LeavesShortSparseAndSteadySignalsAlone) {
  struct Case {
    const char *name;
    std::vector<float> signal;
  };
  std::vector<float> sparse(kRate * 5, 0.0f);
  const auto burst = tone(0.1, 0.05);  // five speech blocks in silence
  std::copy(burst.begin(), burst.end(), sparse.begin() + 100000);
  const Case cases[] = {
      {"under 80 ms", tone(0.1, 0.079)},
      {"fewer than 8 speech blocks", sparse},
      {"steady level", tone(0.1, 5.0)},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    auto x = c.signal;
    audio::gain_rider(x, kRate);
    for (size_t i = 0; i < x.size(); ++i) ASSERT_NEAR(x[i], c.signal[i], 1e-6f) << i;
  }
}

TEST(GainRider, RidesTowardsTheSpeechMedian) {
  const double a = 0.1;
  struct Case {
    const char *name;
    std::vector<float> signal;
    size_t block;     // where the gain is read
    double expected;  // from the target and the time constant
  };
  const Case cases[] = {
      // 12 dB under the median: target +6 dB, reached with 1.4 s (1 − 1/e of the way after 1.4 s).
      {"12 dB under, after 1.4 s", concat({tone(a, 10), tone(a / 4, 5)}), 1000 + 140, 2.0 - std::exp(-1.0)},
      {"12 dB under, after 5 s", concat({tone(a, 10), tone(a / 4, 5)}), 1000 + 499, 2.0 - std::exp(-499 / 140.0)},
      // 20 dB under: the target is capped at +9 dB.
      {"20 dB under, capped", concat({tone(a, 10), tone(a / 10, 10)}), 1999, 2.82 - 1.82 * std::exp(-999 / 140.0)},
      // 12 dB over (a short stretch, so the reference stays put): −6 dB, reached with 0.4 s.
      {"12 dB over, after 0.4 s", concat({tone(a, 20), tone(4 * a, 0.9)}), 2000 + 40, 0.5 + 0.5 * std::exp(-1.0)},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    auto x = c.signal;
    audio::gain_rider(x, kRate);
    EXPECT_NEAR(gain_at_block(c.signal, x, c.block), c.expected, 0.01);
  }
}

TEST(GainRider, HoldsTheGainThroughPauses) {
  // Speech, a quieter stretch that raises the gain, then a pause far under 0.063 × the reference.
  const auto in = concat({tone(0.1, 10), tone(0.025, 3), tone(0.001, 2), tone(0.1, 1)});
  auto out = in;
  audio::gain_rider(out, kRate);
  const double at_pause = gain_at_block(in, out, 1302);
  EXPECT_GT(at_pause, 1.8);
  EXPECT_NEAR(gain_at_block(in, out, 1498), at_pause, 1e-4);
}

// A long take is ridden in stretches side by side: exactly as one thread rides it (a rank found without a full
// sort, the same gains applied).
TEST(GainRider, ALongTakeRidesTheSameSideBySide) {
  auto in = fixtures::pink_noise(0.1, kRate, 200.0);
  for (size_t i = 0; i < in.size(); ++i) in[i] *= 0.05f + float((i / 57600) % 7) / 7.0f;  // levels change each 1.2 s
  auto one = in;
  {
    rig::PinnedThread pinned(1);
    ASSERT_TRUE(pinned.ok());
    audio::gain_rider(one, kRate);
  }
  auto side = in;
  audio::gain_rider(side, kRate);
  EXPECT_NE(one, in);
  EXPECT_EQ(side, one);
}

// Background hiss (full band) with 40 Hz half-wave thumps filling single 10 ms blocks.
std::vector<float> hiss_with_thumps(std::initializer_list<size_t> blocks) {
  auto x = fixtures::noise(0.05, kRate, 2.0);
  for (size_t k : blocks)
    for (size_t i = 0; i < kBlock; ++i) x[k * kBlock + i] += float(0.8 * std::sin(M_PI * double(i) / kBlock));
  return x;
}

TEST(Plosives, FoundAroundLowThumps) {
  using audio::Region;
  struct Case {
    const char *name;
    std::vector<float> signal;
    std::vector<Region> expected;
  };
  const Case cases[] = {
      // Three blocks before the thump to three after it: 70 ms.
      {"one thump", hiss_with_thumps({100}), {{97 * kBlock, 104 * kBlock}}},
      {"thump at the start", hiss_with_thumps({1}), {{0, 5 * kBlock}}},
      // 40 ms apart: the regions touch and merge.
      {"two thumps 40 ms apart", hiss_with_thumps({100, 104}), {{97 * kBlock, 108 * kBlock}}},
      {"two thumps 100 ms apart", hiss_with_thumps({50, 60}), {{47 * kBlock, 54 * kBlock}, {57 * kBlock, 64 * kBlock}}},
      {"hiss only", hiss_with_thumps({}), {}},
      // Full-band energy: a loud 1 kHz tone burst is no plosive.
      {"tone burst", concat({fixtures::noise(0.05, kRate, 1.0), tone(0.8, 0.01), fixtures::noise(0.05, kRate, 1.0)}),
       {}},
      {"under 40 ms", tone(0.8, 0.039), {}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const auto regions = audio::find_plosives(c.signal, kRate);
    ASSERT_EQ(regions.size(), c.expected.size());
    for (size_t i = 0; i < regions.size(); ++i) {
      EXPECT_EQ(regions[i].start, c.expected[i].start);
      EXPECT_EQ(regions[i].end, c.expected[i].end);
    }
    // Fed as a filter ahead of it makes the samples final, in uneven steps that end inside blocks: the same.
    audio::PlosiveFinder finder(c.signal.size(), kRate);
    for (size_t upto = 0, step = 1; upto < c.signal.size(); step = step * 3 + 1) {
      upto = std::min(c.signal.size(), upto + step);
      finder.reached(c.signal.data(), upto);
    }
    EXPECT_EQ(finder.regions(), regions);
  }
}

// Signals on which the serial filters of the mastering chain are split into stretches: each stretch's guess must
// meet the true path, or (damaged samples leave the true path non-finite for good) never meet it.
std::vector<std::pair<const char *, std::vector<float>>> stretch_cases() {
  auto damaged = [](std::vector<float> x, std::initializer_list<std::pair<size_t, float>> at) {
    for (auto [i, v] : at) x[i] = v;
    return x;
  };
  auto thumps = [](size_t seconds) {
    std::vector<size_t> blocks;
    for (size_t k = 50; k < seconds * 100; k += 37) blocks.push_back(k);
    auto x = fixtures::noise(0.05, kRate, double(seconds));
    for (size_t k : blocks)
      for (size_t i = 0; i < kBlock; ++i) x[k * kBlock + i] += float(0.8 * std::sin(M_PI * double(i) / kBlock));
    return x;
  };
  return {
      {"noise with thumps", thumps(6)},
      {"silence, then thumps", concat({std::vector<float>(kRate * 3, 0.0f), thumps(3)})},
      {"a low tone", fixtures::sine(50, 0.5, kRate, 5)},
      {"near-silence", fixtures::noise(1e-30, kRate, 4)},
      {"a NaN", damaged(thumps(4), {{kRate * 2 + 17, NAN}})},
      {"+Inf and −Inf", damaged(thumps(4), {{kRate, INFINITY}, {kRate * 3, -INFINITY}})},
      {"an odd length", [&] {
         auto x = thumps(3);
         x.resize(x.size() - 4321);
         return x;
       }()},
  };
}

TEST(HighPass, StretchesFilterAsOnePass) {
  const auto cases = stretch_cases();
  const auto high_pass = audio::Biquad<float>::high_pass(float(2 * M_PI * 70 / kRate));
  for (const auto &[name, x] : cases) {
    SCOPED_TRACE(name);
    auto whole = x;
    auto one = high_pass;
    one.process(whole.data(), whole.size());
    for (const unsigned parts : {2u, 3u, 8u, 40u}) {
      SCOPED_TRACE(parts);
      auto split = x;
      auto filter = high_pass;
      filter.process_in_stretches(split.data(), split.size(), parts);
      EXPECT_EQ(std::memcmp(split.data(), whole.data(), x.size() * sizeof(float)), 0);
      // The filter continues as after one pass.
      float next_split = 0.25f, next_whole = 0.25f;
      auto again = one;
      filter.process(&next_split, 1);
      again.process(&next_whole, 1);
      EXPECT_EQ(std::memcmp(&next_split, &next_whole, sizeof(float)), 0);
    }
  }
}

TEST(Plosives, StretchesMeasureAsOnePass) {
  const auto cases = stretch_cases();
  for (const auto &[name, x] : cases) {
    SCOPED_TRACE(name);
    audio::PlosiveFinder whole(x.size(), kRate);
    whole.reached(x.data(), x.size());
    for (const unsigned parts : {2u, 3u, 8u, 40u}) {
      SCOPED_TRACE(parts);
      audio::PlosiveFinder split(x.size(), kRate);
      split.reached(x.data(), 12345);  // some blocks already measured the usual way
      split.reached_in_stretches(x.data(), parts);
      ASSERT_EQ(split.low_levels().size(), whole.low_levels().size());
      const size_t bytes = whole.low_levels().size() * sizeof(float);
      EXPECT_EQ(std::memcmp(split.low_levels().data(), whole.low_levels().data(), bytes), 0);
      EXPECT_EQ(std::memcmp(split.high_levels().data(), whole.high_levels().data(), bytes), 0);
      EXPECT_EQ(split.regions(), whole.regions());
    }
  }
}

TEST(Plosives, DeplosiveSoftensOnlyTheRegion) {
  const auto in = hiss_with_thumps({100});
  auto out = in;
  audio::deplosive(out, kRate);
  for (size_t i = 0; i < in.size(); ++i)
    if (i < 97 * kBlock || i >= 104 * kBlock) {
      ASSERT_EQ(out[i], in[i]) << i;
    }
  // The thump's low frequencies are mostly gone; the hiss around it is still there.
  EXPECT_LT(fixtures::rms(out, 100 * kBlock, kBlock), 0.5 * fixtures::rms(in, 100 * kBlock, kBlock));
  EXPECT_GT(fixtures::rms(out, 102 * kBlock, kBlock), 0.5 * fixtures::rms(in, 102 * kBlock, kBlock));
  // A signal without plosives passes unchanged.
  auto hiss = hiss_with_thumps({});
  const auto untouched = hiss;
  audio::deplosive(hiss, kRate);
  EXPECT_EQ(hiss, untouched);
}

TEST(NoiseFloor, TenthPercentileOfFrameLevels) {
  const double hiss_db = 10 * std::log10(0.01 * 0.01 / 3);  // uniform noise in ±0.01
  struct Case {
    const char *name;
    std::vector<float> signal;
    std::optional<double> expected;
  };
  const Case cases[] = {
      {"450 ms: nine frames", fixtures::noise(0.01, kRate, 0.45), std::nullopt},
      {"digital silence", std::vector<float>(kRate * 2, 0.0f), std::nullopt},
      {"steady noise", fixtures::noise(0.01, kRate, 1.0), hiss_db},
      {"speech over a quieter background",
       concat({fixtures::noise(0.01, kRate, 2.0), tone(0.3, 8.0)}), hiss_db},
      {"silent frames are skipped", concat({std::vector<float>(kRate * 2, 0.0f), fixtures::noise(0.01, kRate, 1.0)}),
       hiss_db},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const auto floor = audio::noise_floor_db(c.signal, kRate);
    ASSERT_EQ(floor.has_value(), c.expected.has_value());
    if (floor) {
      EXPECT_NEAR(*floor, *c.expected, 0.3);
    }
  }
}

}  // namespace
