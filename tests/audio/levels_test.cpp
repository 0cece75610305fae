// Loudness, normalisation and the peak limiter: EBU Tech 3341-style signals made here, the limiter's ceiling
// property and its worked cases.
#include "audio/limiter.h"
#include "audio/loudness.h"
#include "tests/audio/fixtures.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>

namespace {

// A 1 kHz sine whose single-channel integrated loudness is `lufs` (K-weighting is within 0.01 dB of flat at 1 kHz).
std::vector<float> tone_at(double lufs, double seconds, int rate = 48000) {
  const double amplitude = std::sqrt(2.0) * std::pow(10.0, lufs / 20.0);
  return fixtures::sine(1000, amplitude, rate, seconds);
}

std::vector<float> concat(std::initializer_list<std::vector<float>> parts) {
  std::vector<float> out;
  for (const auto &p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(Loudness, Tech3341StyleSignals) {
  struct Case {
    const char *name;
    std::vector<float> signal;
    int rate;
    double expected;
  };
  const Case cases[] = {
      {"steady −23", tone_at(-23, 20), 48000, -23.0},
      {"steady −33", tone_at(-33, 20), 48000, -33.0},
      {"steady −23 at 44.1 kHz", tone_at(-23, 20, 44100), 44100, -23.0},
      // Quiet passages 13 LU down fall under the relative gate.
      {"gated −36/−23/−36", concat({tone_at(-36, 5), tone_at(-23, 30), tone_at(-36, 5)}), 48000, -23.0},
      // Passages 6 LU apart all count, by energy.
      {"−26/−20/−26", concat({tone_at(-26, 10), tone_at(-20, 10), tone_at(-26, 10)}), 48000, -23.0},
      // Under the absolute gate of −70 LUFS: ignored.
      {"−72/−36/−23/−36/−72",
       concat({tone_at(-72, 10), tone_at(-36, 10), tone_at(-23, 60), tone_at(-36, 10), tone_at(-72, 10)}), 48000,
       -23.0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const auto measured = audio::loudness(c.signal, uint32_t(c.rate));
    ASSERT_TRUE(measured);
    EXPECT_NEAR(*measured, c.expected, 0.1);
  }
}

TEST(Loudness, NoneForSilenceNearSilenceAndShortSignals) {
  EXPECT_FALSE(audio::loudness(std::vector<float>(48000, 0.0f), 48000));
  EXPECT_FALSE(audio::loudness(tone_at(-80, 5), 48000));
  EXPECT_FALSE(audio::loudness(tone_at(-20, 0.3), 48000));  // shorter than one 400 ms block
  EXPECT_FALSE(audio::loudness({}, 48000));
}

// Speech-like: phrases of noise bursts at a syllable rate, each phrase at its own level, pauses of digital
// silence or hiss under the absolute gate, quiet asides under the relative gate, and a loud last second.
std::vector<float> talk(int rate, double minutes, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> white(-1.0f, 1.0f);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  const size_t total = size_t(minutes * 60 * rate);
  std::vector<float> out;
  out.reserve(total);
  float low = 0.0f;  // a one-pole low-pass gives the bursts a voice-like tilt
  while (out.size() + size_t(rate) < total) {
    const double phrase = 1.0 + 6.0 * unit(rng);
    const double level = std::pow(10.0, (-30.0 + 14.0 * unit(rng) - (unit(rng) < 0.1 ? 25.0 : 0.0)) / 20.0);
    const double syllable = 3.0 + 4.0 * unit(rng);
    const size_t n = std::min(size_t(phrase * rate), total - size_t(rate) - out.size());
    for (size_t i = 0; i < n; ++i) {
      const double t = double(i) / rate;
      const double envelope = std::max(0.0, std::sin(M_PI * syllable * t));
      low += 0.3f * (white(rng) - low);
      out.push_back(float(level * envelope * 3.0 * low));
    }
    const size_t pause = std::min(size_t((0.2 + 2.5 * unit(rng)) * rate), total - size_t(rate) - out.size());
    const float hiss = unit(rng) < 0.5 ? 0.0f : 1e-4f;
    for (size_t i = 0; i < pause; ++i) out.push_back(hiss * white(rng));
  }
  while (out.size() < total) out.push_back(0.7f * white(rng));
  return out;
}

// Long signals are measured in parts on several threads, each part opening on the blocks that straddle its
// boundary: every split reads what one meter over the whole signal reads.
TEST(Loudness, PartsReadAsOneMeter) {
  struct Case {
    const char *name;
    int rate;
    double minutes;
    uint32_t seed;
  };
  const Case cases[] = {
      {"3 minutes at 48 kHz", 48000, 3, 1},
      {"3 minutes at 44.1 kHz", 44100, 3, 2},
      {"10 minutes at 16 kHz", 16000, 10, 3},
      {"61 minutes at 8 kHz", 8000, 61, 4},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const auto x = talk(c.rate, c.minutes, c.seed);
    const auto whole = audio::loudness_in_parts(x, uint32_t(c.rate), 1);
    ASSERT_TRUE(whole);
    for (const unsigned parts : {2u, 3u, 5u, 8u, 13u}) {
      SCOPED_TRACE(parts);
      const auto parted = audio::loudness_in_parts(x, uint32_t(c.rate), parts);
      ASSERT_TRUE(parted);
      EXPECT_NEAR(*parted, *whole, 0.001);
    }
    ASSERT_TRUE(audio::loudness(x, uint32_t(c.rate)));
    EXPECT_NEAR(*audio::loudness(x, uint32_t(c.rate)), *whole, 0.001);
  }
}

// The measurement reads what libebur128's meter over the whole signal reads, whole or in parts, on what the
// app measures: tones across the band, speech with pauses and asides under both gates, silence, damaged samples,
// signals of about one block, at 44.1 and 48 kHz.
TEST(Loudness, ReadsAsTheReferenceMeter) {
  struct Case {
    const char *name;
    std::vector<float> signal;
    int rate;
  };
  auto damaged = [](std::vector<float> x, float value, size_t at) {
    x[at] = value;
    return x;
  };
  std::vector<Case> cases = {
      {"1 kHz at −23", tone_at(-23, 20), 48000},
      {"60 Hz", fixtures::sine(60, 0.3, 48000, 10), 48000},
      {"40 Hz under the high-pass", fixtures::sine(40, 0.5, 48000, 10), 48000},
      {"3 kHz on the shelf", fixtures::sine(3000, 0.1, 48000, 10), 48000},
      {"15 kHz at 44.1 kHz", fixtures::sine(15000, 0.1, 44100, 10), 44100},
      {"far over full scale", fixtures::sine(100, 50.0, 48000, 10), 48000},
      {"pink noise", fixtures::pink_noise(0.02, 48000, 20.0), 48000},
      {"speech 1 minute", talk(48000, 1, 11), 48000},
      {"speech 1 minute at 44.1 kHz", talk(44100, 1, 12), 44100},
      {"speech 3 minutes", talk(48000, 3, 13), 48000},
      {"speech 3 minutes at 44.1 kHz", talk(44100, 3, 14), 44100},
      {"silence then speech", concat({std::vector<float>(48000 * 30, 0.0f), talk(48000, 2.5, 15)}), 48000},
      {"speech then a minute of silence", concat({talk(48000, 2.5, 16), std::vector<float>(48000 * 60, 0.0f)}),
       48000},
      {"gated −36/−23/−36", concat({tone_at(-36, 5), tone_at(-23, 30), tone_at(-36, 5)}), 48000},
      {"exactly one block", tone_at(-20, 0.4), 48000},
      {"one block and a bit", tone_at(-20, 0.45), 44100},
      {"a second", tone_at(-20, 1.0), 48000},
      {"under one block", tone_at(-20, 0.39), 48000},
      {"silence", std::vector<float>(48000 * 150, 0.0f), 48000},
      {"under the absolute gate", tone_at(-75, 150), 48000},
      {"empty", {}, 48000},
      {"a NaN", damaged(talk(48000, 2.5, 17), NAN, 48000 * 70), 48000},
      {"+Inf", damaged(talk(48000, 2.5, 18), INFINITY, 48000 * 10), 48000},
      {"−Inf at the end", damaged(talk(44100, 2.5, 19), -INFINITY, 44100 * 150 - 1), 44100},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const auto reference = audio::metered_loudness(c.signal, uint32_t(c.rate));
    for (const unsigned parts : {1u, 2u, 8u}) {
      SCOPED_TRACE(parts);
      const auto measured = audio::loudness_in_parts(c.signal, uint32_t(c.rate), parts);
      ASSERT_EQ(bool(measured), bool(reference));
      if (reference) {
        EXPECT_NEAR(*measured, *reference, 1e-6);
      }
    }
    const auto measured = audio::loudness(c.signal, uint32_t(c.rate));
    ASSERT_EQ(bool(measured), bool(reference));
    if (reference) {
      EXPECT_NEAR(*measured, *reference, 1e-6);
    }
  }
}

// The one-piece cases survive the split: silence, a non-finite sample, a rate the 100 ms step does not divide.
TEST(Loudness, PartsKeepTheOnePieceAnswers) {
  EXPECT_FALSE(audio::loudness_in_parts(std::vector<float>(48000 * 150, 0.0f), 48000, 8));
  EXPECT_FALSE(audio::loudness_in_parts(tone_at(-80, 150), 48000, 8));
  EXPECT_FALSE(audio::loudness_in_parts(talk(8000, 3, 5), 0, 8));
  auto x = talk(8000, 3, 6);
  x[x.size() / 2] = NAN;
  EXPECT_EQ(audio::loudness_in_parts(x, 8000, 8), audio::loudness_in_parts(x, 8000, 1));
  const auto odd = talk(8001, 3, 7);
  EXPECT_EQ(audio::loudness_in_parts(odd, 8001, 8), audio::loudness_in_parts(odd, 8001, 1));
}

// Every 400 ms block reads as libebur128's momentary meter reads it after each 100 ms step, whole or in parts, with
// a last block between two steps, on speech, tones, speech buried under a loud start, silence around speech,
// signals of about one block, damaged samples (where the meter itself measures) and rates it alone measures; the
// buried-speech verdict follows.
TEST(Loudness, BlocksReadAsTheReferenceMeter) {
  struct Case {
    const char *name;
    std::vector<float> signal;
    int rate;
    int buried;  // the verdict expected: 1 far under, 0 not, −1 either
  };
  auto damaged = [](std::vector<float> x, float value, size_t at) {
    x[at] = value;
    return x;
  };
  auto speaking = [](int rate, double minutes, uint32_t seed) {  // the talk without its loud last second
    auto x = talk(rate, minutes, seed);
    x.resize(x.size() - size_t(rate));
    return x;
  };
  auto buried = [](std::vector<float> x, int rate) {  // two loud seconds set the level, the speech 40 dB under
    for (size_t i = size_t(2 * rate); i < x.size(); ++i) x[i] *= 0.01f;
    return x;
  };
  auto scaled = [](std::vector<float> x, float gain) {
    for (float &v : x) v *= gain;
    return x;
  };
  std::vector<Case> cases = {
      {"speech", speaking(48000, 1, 21), 48000, 0},
      {"speech, in parts", speaking(48000, 2.1, 22), 48000, 0},
      {"speech at 44.1 kHz, in parts", speaking(44100, 2.1, 23), 44100, 0},
      {"speech at 8 kHz", speaking(8000, 1, 24), 8000, 0},
      {"speech under a loud last second", talk(48000, 1, 25), 48000, -1},
      {"buried under a loud start", buried(speaking(48000, 0.75, 26), 48000), 48000, 1},
      {"buried, in parts", buried(speaking(48000, 2.5, 27), 48000), 48000, 1},
      {"buried, ending between steps", buried(speaking(48000, 1.0 + 0.37 / 60, 28), 48000), 48000, 1},
      {"silence then speech", concat({std::vector<float>(48000 * 30, 0.0f), speaking(48000, 1, 29)}), 48000, 0},
      {"speech then silence, ending between steps",
       concat({speaking(48000, 2.5, 30), std::vector<float>(48000 * 60 + 1234, 0.0f)}), 48000, 0},
      {"speech ending between steps", speaking(48000, 1.0 + 0.05 / 60, 31), 48000, 0},
      {"1 kHz at −23", tone_at(-23, 20), 48000, 0},
      {"40 Hz under the high-pass", fixtures::sine(40, 0.5, 48000, 10), 48000, 0},
      {"far over full scale", scaled(speaking(48000, 1, 32), 1e30f), 48000, 0},
      {"near the smallest float", scaled(speaking(48000, 1, 33), 1e-30f), 48000, 0},
      {"exactly one block", tone_at(-20, 0.4), 48000, 0},
      {"one block and one sample", concat({tone_at(-20, 0.4), {0.25f}}), 48000, 0},
      {"under one block", tone_at(-20, 0.4 - 1.0 / 48000), 48000, 0},
      {"empty", {}, 48000, 0},
      {"silence", std::vector<float>(48000 * 150, 0.0f), 48000, 0},
      {"a NaN", damaged(speaking(48000, 1, 34), NAN, 48000 * 30), 48000, -1},
      {"+Inf", damaged(speaking(48000, 1, 35), INFINITY, 48000 * 10), 48000, -1},
      {"a NaN after the last step", damaged(concat({speaking(48000, 1, 36), {0.1f, 0.1f}}), NAN, 48000 * 59 + 1),
       48000, -1},
      {"a rate 100 ms does not divide", speaking(44101, 1, 37), 44101, 0},
      {"a rate 20 ms does not divide", speaking(16010, 1, 38), 16010, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const uint32_t rate = uint32_t(c.rate);
    const auto reference = audio::metered_block_loudness(c.signal, rate);
    const auto measured = audio::block_loudness(c.signal, rate);
    ASSERT_EQ(measured.size(), reference.size());
    // A block 100 LU under the loudest one, or under −100 LUFS, lies far under every gate of the judgement (the
    // mean of the blocks it gates on is never 60 LU under the loudest of a day-long take): there the two need only
    // agree that it is that quiet.
    double loudest = -HUGE_VAL;
    for (double l : reference)
      if (std::isfinite(l)) loudest = std::max(loudest, l);
    const double quiet = std::max(-100.0, loudest - 100.0);
    for (size_t j = 0; j < reference.size(); ++j) {
      SCOPED_TRACE(j);
      const double want = reference[j], got = measured[j];
      if (std::isfinite(want) && want > quiet) {
        EXPECT_NEAR(got, want, 1e-6);
      } else if (std::isnan(want)) {
        EXPECT_TRUE(std::isnan(got)) << got;
      } else {
        EXPECT_LE(got, quiet + 1.0) << "against " << want;
      }
    }
    if (c.buried >= 0) {
      EXPECT_EQ(audio::speech_far_under(c.signal, rate), c.buried == 1);
    }
  }
}

TEST(Loudnorm, PinkNoiseLandsOnTargetWhenTheLimiterIsIdle) {
  auto x = fixtures::pink_noise(0.02, 48000, 20.0);
  ASSERT_TRUE(audio::loudness(x, 48000));
  audio::loudnorm(x, 48000, -16.0);
  EXPECT_LE(fixtures::peak(x), audio::kLoudnormCeiling);
  EXPECT_NEAR(*audio::loudness(x, 48000), -16.0, 0.05);
}

TEST(Loudnorm, QuietSpeechGainsExactlyTheDifference) {
  // Pink noise at about −26 LUFS with low peaks: one constant gain of 10^((−16 − L) / 20), no limiting.
  const auto x = fixtures::pink_noise(0.008, 48000, 10.0);
  const double before = *audio::loudness(x, 48000);
  auto y = x;
  audio::loudnorm(y, 48000, -16.0);
  const float gain = std::pow(10.0f, float((-16.0 - before) / 20.0));
  for (size_t i = 0; i < x.size(); i += 101) ASSERT_FLOAT_EQ(y[i], x[i] * gain);
}

TEST(Loudnorm, UnmeasurableSignalIsOnlyLimited) {
  // Too short to measure (under one 400 ms block): no gain applied, but a full-scale click still ends under the
  // ceiling.
  auto x = tone_at(-80, 0.35);
  const auto original = x;
  x[10000] = 1.0f;
  ASSERT_FALSE(audio::loudness(x, 48000));
  audio::loudnorm(x, 48000, -16.0);
  EXPECT_LE(fixtures::peak(x), audio::kLoudnormCeiling);
  EXPECT_FLOAT_EQ(x[10], original[10]);  // far before the click: untouched
}

// The largest value of the signal and of its Catmull-Rom curve at quarter steps.
double curve_peak(const std::vector<float> &x) {
  double top = fixtures::peak(x);
  const size_t n = x.size();
  for (size_t i = 0; i + 1 < n; ++i) {
    const double p0 = x[i == 0 ? 0 : i - 1], p1 = x[i], p2 = x[i + 1], p3 = x[std::min(i + 2, n - 1)];
    for (double t : {0.25, 0.5, 0.75}) {
      const double v = 0.5 * (2 * p1 + (p2 - p0) * t + (2 * p0 - 5 * p1 + 4 * p2 - p3) * t * t +
                              (-p0 + 3 * p1 - 3 * p2 + p3) * t * t * t);
      top = std::max(top, std::fabs(v));
    }
  }
  return top;
}

TEST(Limiter, NothingRisesAboveTheCeiling) {
  std::mt19937 gen(11);
  std::uniform_real_distribution<float> level(0.2f, 3.0f);
  for (int trial = 0; trial < 40; ++trial) {
    SCOPED_TRACE(trial);
    // Loud noise bursts, single clicks and a near-Nyquist tone (the worst case between samples).
    auto x = fixtures::noise(level(gen), 48000, 0.5, uint32_t(trial + 1));
    const auto tone = fixtures::sine(23000, level(gen), 48000, 0.5);
    for (size_t i = 0; i < x.size(); ++i) x[i] = (i / 4000) % 2 ? tone[i] : x[i] * float((i / 1000) % 3);
    x[gen() % x.size()] = level(gen) * 2;
    const float ceiling = trial % 2 ? 0.8414f : 0.999f;
    audio::limit_peaks(x, 48000, ceiling);
    EXPECT_LE(curve_peak(x), ceiling * (1 + 1e-6));
  }
}

TEST(Limiter, ClickInSilence) {
  // A 2.0 click with ceiling 0.8414: exactly the ceiling at the click; the gain (seen on a small offset) is
  // already 0.4207 in the 240 samples before it and recovers with a 60 ms time constant after it.
  std::vector<float> x(48000, 0.001f);
  x[10000] = 2.0f;
  audio::limit_peaks(x, 48000, 0.8414f);
  EXPECT_FLOAT_EQ(x[10000], 0.8414f);
  EXPECT_NEAR(x[10000 - 240] / 0.001f, 0.4207f, 1e-4);
  EXPECT_NEAR(x[10000 - 241] / 0.001f, 1.0f, 1e-6);
  EXPECT_NEAR(x[10000 + 2880] / 0.001f, 1.0f - 0.5793f * std::exp(-1.0f), 2e-3);
}

TEST(Limiter, WorkedCases) {
  struct Case {
    const char *name;
    std::vector<float> in;
    std::vector<float> out;
  };
  const float scale = 0.8414f / 0.9f;
  const Case cases[] = {
      // No sample over the ceiling, but the curve between the two 0.8 samples reaches 0.9.
      {"between samples", {0.0f, 0.8f, 0.8f, 0.0f}, {0.0f, 0.8f * scale, 0.8f * scale, 0.0f}},
      // Three samples: no inter-sample check, only the sample peak.
      {"three samples", {0.0f, 0.9f, 0.0f}, {0.0f, 0.8414f, 0.0f}},
      // At most 0.45 × ceiling: untouched.
      {"quiet", {0.1f, -0.3f, 0.37f, 0.2f, -0.37f}, {0.1f, -0.3f, 0.37f, 0.2f, -0.37f}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    auto x = c.in;
    audio::limit_peaks(x, 48000, 0.8414f);
    ASSERT_EQ(x.size(), c.out.size());
    for (size_t i = 0; i < x.size(); ++i) EXPECT_FLOAT_EQ(x[i], c.out[i]);
  }
}

// The limiter by its plain definition: each sample's window maximum found anew, the gain stepped on every sample,
// and every gap between samples checked. The limiter skips work where nothing can change; it must agree bit for bit.
void limit_by_definition(std::vector<float> &x, uint32_t rate, float ceiling) {
  const size_t n = x.size();
  if (n == 0) return;
  const size_t lookahead = std::min(n, std::max<size_t>(size_t(std::trunc(float(rate) * 0.005f)), 1));
  const float release = std::exp(-1.0f / (float(rate) * 0.06f));
  std::vector<float> magnitude(n);
  for (size_t i = 0; i < n; ++i) magnitude[i] = std::fabs(x[i]);
  float gain = 1.0f;
  for (size_t i = 0; i < n; ++i) {
    float peak = 0.0f;
    for (size_t j = i; j <= std::min(i + lookahead, n - 1); ++j) peak = std::max(peak, magnitude[j]);
    const float target = peak > ceiling ? ceiling / peak : 1.0f;
    gain = target < gain ? target : gain + (1.0f - release) * (target - gain);
    x[i] *= gain;
  }
  float top = 0.0f;
  for (float v : x)
    if (std::fabs(v) > top) top = std::fabs(v);
  const float quiet = 0.45f * ceiling;
  if (n >= 4 && top > quiet) {
    for (size_t i = 0; i + 1 < n; ++i) {
      const float p0 = x[i == 0 ? 0 : i - 1], p1 = x[i], p2 = x[i + 1], p3 = x[std::min(i + 2, n - 1)];
      if (std::fabs(p0) <= quiet && std::fabs(p1) <= quiet && std::fabs(p2) <= quiet && std::fabs(p3) <= quiet)
        continue;
      for (float t : {0.25f, 0.5f, 0.75f}) {
        const float v = std::fabs(0.5f * (2.0f * p1 + (p2 - p0) * t + (2.0f * p0 - 5.0f * p1 + 4.0f * p2 - p3) * t * t +
                                          (-p0 + 3.0f * p1 - 3.0f * p2 + p3) * t * t * t));
        if (v > top) top = v;
      }
    }
  }
  if (top > ceiling)
    for (float &v : x) v *= ceiling / top;
}

TEST(Limiter, AgreesWithItsPlainDefinition) {
  struct Case {
    const char *name;
    std::vector<float> in;
    bool defined = true;  // false: NaN inside, compared with the one-pass limiter only
  };
  // Loud bursts apart by long quiet stretches (where the released gain holds), bursts closer than the release,
  // quiet-only signals and a signal ending on a loud sample; silence before the first burst (stretches that never
  // limit), and NaN and infinities among the bursts.
  auto bursts = [](size_t gap, uint32_t seed) {
    auto x = fixtures::noise(0.05f, 48000, 3.0, seed);
    for (size_t at = 1000; at + 2000 < x.size(); at += gap)
      for (size_t i = at; i < at + 2000; ++i) x[i] *= 30.0f * float(1 + (i / 300) % 3);
    return x;
  };
  std::vector<Case> cases{{"far apart", bursts(60000, 1)},
                          {"close together", bursts(5000, 2)},
                          {"quiet", fixtures::noise(0.05f, 48000, 1.0, 3)},
                          {"short", {0.1f, 2.0f, -0.5f, 0.0f, 1.5f}}};
  auto last_loud = bursts(30000, 4);
  last_loud.back() = 3.0f;
  cases.push_back({"loud last sample", last_loud});
  auto late = bursts(20000, 5);
  std::fill(late.begin(), late.begin() + 100000, 0.0f);
  cases.push_back({"silence, then bursts", late});
  auto damaged = bursts(7000, 6);
  damaged[5000] = NAN;
  damaged[40000] = INFINITY;
  damaged[90000] = -INFINITY;
  damaged[120001] = NAN;
  cases.push_back({"NaN and infinities", damaged, false});
  auto infinite = bursts(7000, 7);
  infinite[70000] = INFINITY;
  cases.push_back({"an infinity", infinite, false});  // scaled to NaN: nothing compares equal
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    for (float ceiling : {0.8414f, 0.999f}) {
      auto one = c.in;
      audio::limit_peaks(one, 48000, ceiling, 1);
      if (c.defined) {
        auto expected = c.in;
        limit_by_definition(expected, 48000, ceiling);
        ASSERT_EQ(one.size(), expected.size());
        for (size_t i = 0; i < one.size(); ++i) ASSERT_EQ(one[i], expected[i]) << i;
      }
      // In stretches side by side, each started from the gain the one before ended on: the same bits.
      for (unsigned parts : {2u, 3u, 8u, 40u}) {
        SCOPED_TRACE(parts);
        auto x = c.in;
        audio::limit_peaks(x, 48000, ceiling, parts);
        ASSERT_EQ(0, std::memcmp(x.data(), one.data(), x.size() * sizeof(float)));
      }
    }
  }
}

}  // namespace
