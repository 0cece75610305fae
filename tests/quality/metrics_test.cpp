// The measurements and the recommendation rules: the decision table with its edges, the metrics of generated
// signals whose answer is known, the percentile and frame helpers, the envelope similarity and the excerpt choice.
#include "quality/quality.h"
#include "tests/audio/fixtures.h"
#include "tests/quality/signals.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <random>

namespace {

using quality::Samples;
using quality::SignalMetrics;

// A clean studio take: 48 kHz, high SNR, no clipping, strong high band, flat spectrum not, dynamics moderate.
SignalMetrics studio(float snr = 45) {
  SignalMetrics m;
  m.sample_rate = 48000;
  m.clipping_ratio = 0;
  m.frame_dynamic_db = 20;
  m.high_band_ratio = 0.01f;
  m.spectral_flatness = 0.1f;
  m.snr_db = snr;
  return m;
}

struct Case {
  const char *what;
  SignalMetrics metrics;
  float similarity;
  int strength;
  const char *quality;
  std::vector<std::string> reasons;
  float confidence;
};

SignalMetrics with(SignalMetrics m, void (*change)(SignalMetrics &)) {
  change(m);
  return m;
}

TEST(Recommend, DecisionTable) {
  const std::vector<Case> cases = {
      {"clean studio take", studio(), 0.95f, 0, "clean", {"preserve"}, 0.8f},
      {"confidence rises with the SNR to 0.9", studio(60), 0.95f, 0, "clean", {"preserve"}, 0.9f},
      {"SNR exactly 36 is not noise", studio(36), 0.95f, 0, "clean", {"preserve"}, 0.62f},
      {"SNR just under 36 is noise", studio(35.5f), 0.95f, 50, "rough", {"noise"}, 0.63f},
      {"SNR 25 is still 50", studio(25), 0.95f, 50, "rough", {"noise"}, 0.84f},
      {"SNR 24 forces 100", studio(24), 0.95f, 100, "rough", {"noise"}, 0.86f},
      {"SNR 50 gives 0.9", studio(50), 0.95f, 0, "clean", {"preserve"}, 0.9f},
      {"SNR 22 gives 0.9", studio(22), 0.95f, 100, "rough", {"noise"}, 0.9f},
      {"flat upper band is noise", with(studio(), [](SignalMetrics &m) { m.spectral_flatness = 0.36f; }), 0.95f,
       50, "rough", {"noise"}, 0.8f},
      {"flatness 0.35 is not", with(studio(), [](SignalMetrics &m) { m.spectral_flatness = 0.35f; }), 0.95f, 0,
       "clean", {"preserve"}, 0.8f},
      {"0.1 % clipping", with(studio(), [](SignalMetrics &m) { m.clipping_ratio = 0.001f; }), 0.95f, 50, "rough",
       {"clipping"}, 0.8f},
      {"just under 0.1 % clipping", with(studio(), [](SignalMetrics &m) { m.clipping_ratio = 0.00099f; }), 0.95f, 0,
       "clean", {"preserve"}, 0.8f},
      {"0.5 % clipping forces 100", with(studio(), [](SignalMetrics &m) { m.clipping_ratio = 0.005f; }), 0.95f, 100,
       "rough", {"clipping"}, 0.8f},
      {"16 kHz take", with(studio(), [](SignalMetrics &m) { m.sample_rate = 16000; }), 0.95f, 100, "balanced",
       {"bandwidth"}, 0.8f},
      {"8 kHz take", with(studio(), [](SignalMetrics &m) { m.sample_rate = 8000; }), 0.95f, 100, "balanced",
       {"bandwidth"}, 0.8f},
      {"22.05 kHz take", with(studio(), [](SignalMetrics &m) { m.sample_rate = 22050; }), 0.95f, 50, "balanced",
       {"bandwidth"}, 0.8f},
      {"24 kHz take", with(studio(), [](SignalMetrics &m) { m.sample_rate = 24000; }), 0.95f, 50, "balanced",
       {"bandwidth"}, 0.8f},
      {"32 kHz take with a high band", with(studio(), [](SignalMetrics &m) { m.sample_rate = 32000; }), 0.95f, 0,
       "clean", {"preserve"}, 0.8f},
      {"weak high band", with(studio(), [](SignalMetrics &m) { m.high_band_ratio = 2.4e-4f; }), 0.95f, 50,
       "balanced", {"bandwidth"}, 0.8f},
      {"high band at the limit", with(studio(), [](SignalMetrics &m) { m.high_band_ratio = 2.5e-4f; }), 0.95f, 0,
       "clean", {"preserve"}, 0.8f},
      {"the model had to rebuild", studio(), 0.89f, 50, "balanced", {"restoration"}, 0.8f},
      {"similarity 0.9 is enough", studio(), 0.9f, 0, "clean", {"preserve"}, 0.8f},
      {"levels only stays clean", with(studio(), [](SignalMetrics &m) { m.frame_dynamic_db = 40; }), 0.95f, 0,
       "clean", {"levels"}, 0.8f},
      {"dynamics of 32 dB are fine", with(studio(), [](SignalMetrics &m) { m.frame_dynamic_db = 32; }), 0.95f, 0,
       "clean", {"preserve"}, 0.8f},
      {"16 kHz with noise is rough", with(studio(30), [](SignalMetrics &m) { m.sample_rate = 16000; }), 0.95f, 100,
       "rough", {"noise", "bandwidth"}, 0.74f},
      {"every reason in its order", with(studio(30), [](SignalMetrics &m) {
         m.clipping_ratio = 0.002f;
         m.sample_rate = 22050;
         m.frame_dynamic_db = 40;
       }), 0.5f, 50, "rough", {"noise", "clipping", "bandwidth", "restoration", "levels"}, 0.74f},
  };
  for (const auto &c : cases) {
    const auto got = quality::recommend(c.metrics, c.similarity);
    EXPECT_EQ(got.recommended_strength, c.strength) << c.what;
    EXPECT_EQ(got.quality, c.quality) << c.what;
    EXPECT_EQ(got.reasons, c.reasons) << c.what;
    EXPECT_NEAR(got.confidence, c.confidence, 1e-5f) << c.what;
    EXPECT_EQ(got.envelope_similarity, c.similarity) << c.what;
    EXPECT_EQ(got.metrics.sample_rate, c.metrics.sample_rate) << c.what;
    EXPECT_EQ(got.metrics.snr_db, c.metrics.snr_db) << c.what;
  }
}

TEST(Recommend, JsonKeysInOrder) {
  auto metrics = studio(36);
  metrics.clipping_ratio = 0.25f;
  const auto json = quality::to_json(quality::recommend(metrics, 0.5f));
  std::vector<std::string> keys;
  for (const auto &item : json.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"recommendedStrength", "quality", "confidence", "reasons",
                                            "envelopeSimilarity", "clippingRatio", "highBandRatio",
                                            "spectralFlatness", "frameDynamicDb", "sampleRate", "snrDb"}));
  // 32-bit values are written as their own shortest decimals.
  EXPECT_EQ(json.dump(), R"({"recommendedStrength":100,"quality":"rough","confidence":0.62,"reasons":["clipping",)"
                         R"("restoration"],"envelopeSimilarity":0.5,"clippingRatio":0.25,"highBandRatio":0.01,)"
                         R"("spectralFlatness":0.1,"frameDynamicDb":20.0,"sampleRate":48000,"snrDb":36.0})");
}

TEST(Helpers, Percentile) {
  struct P {
    Samples values;
    float q;
    float want;
  };
  const std::vector<P> cases = {
      {{}, 0.5f, 0},
      {{3, 1, 2}, 0.5f, 2},
      {{3, 1, 2}, -1, 1},
      {{3, 1, 2}, 2, 3},
      {{1, 2}, 0.5f, 2},            // index 0.5 rounds away from zero
      {{5, 4, 3, 2, 1}, 0.25f, 2},  // index 1
      {{6, 5, 4, 3, 2, 1}, 0.1f, 2},  // index 0.5 → 1
      {{10, 20, 30, 40, 50, 60, 70, 80, 90, 100, 110}, 0.95f, 110},  // index 9.5 → 10
  };
  for (const auto &c : cases) EXPECT_EQ(quality::percentile(c.values, c.q), c.want) << c.q;
}

TEST(Helpers, FrameRmsDropsThePartialFrame) {
  EXPECT_EQ(quality::frame_rms({1, 1, -1, -1, 3}, 2), (Samples{1, 1}));
  EXPECT_EQ(quality::frame_rms({3, 4}, 2).size(), 1u);
  EXPECT_NEAR(quality::frame_rms({3, 4}, 2)[0], std::sqrt(12.5f), 1e-6f);
  EXPECT_TRUE(quality::frame_rms({1, 2, 3}, 4).empty());
  EXPECT_TRUE(quality::frame_rms({1, 2, 3}, 0).empty());
}

TEST(Helpers, ExcerptChoice) {
  struct E {
    double seconds;
    size_t start, end;  // samples at 48 kHz
  };
  const std::vector<E> cases = {
      {10, 0, 384000},            // up to 12 s: the first 8 s
      {100, 720000, 1104000},     // 15 s .. 23 s
      {5, 0, 240000},             // shorter than 8 s: all of it
      {12, 0, 384000},            // exactly 12 s still starts at 0
      {0, 0, 0},
  };
  for (const auto &c : cases) {
    const auto got = quality::choose_excerpt(size_t(c.seconds * 48000), 48000);
    EXPECT_EQ(got.start, c.start) << c.seconds;
    EXPECT_EQ(got.end, c.end) << c.seconds;
  }
  // Just over 12 s: 15 % in (trunc of n × 0.15).
  const auto over = quality::choose_excerpt(576001, 48000);
  EXPECT_EQ(over.start, 86400u);
  EXPECT_EQ(over.end, 86400u + 384000u);
}

// 1 s of tone, 1 s of background, repeated: the loud frames sit `snr` dB above the quiet ones.
Samples bursts(int rate, double seconds, double tone_rms, double noise_rms, uint32_t seed = 3) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> noise(0.0, noise_rms);
  Samples x(size_t(seconds * rate));
  for (size_t i = 0; i < x.size(); ++i) {
    const double t = double(i) / rate;
    const bool on = std::fmod(t, 2.0) < 1.0;
    x[i] = float((on ? tone_rms * std::sqrt(2.0) * std::sin(2 * M_PI * 440 * t) : 0.0) + noise(rng));
  }
  return x;
}

TEST(SignalMetrics, SpreadBetweenLoudAndQuietFrames) {
  struct S {
    double noise_rms;
    double snr, dynamics;  // expected
  };
  // Tone at −20 dBFS; with the background more than 30 dB down only the tone frames count as active.
  for (const S &c : {S{0.001, 40, 0}, S{0.01, 20, 20}, S{0.0001, 60, 0}}) {
    const auto m = quality::signal_metrics(bursts(48000, 10, 0.1, c.noise_rms), 48000);
    EXPECT_NEAR(m.snr_db, c.snr, 1.0) << c.noise_rms;
    EXPECT_NEAR(m.frame_dynamic_db, c.dynamics, 1.0) << c.noise_rms;
    EXPECT_EQ(m.clipping_ratio, 0.0f);
    EXPECT_EQ(m.sample_rate, 48000u);
  }
}

TEST(SignalMetrics, ClippingShare) {
  Samples x = fixtures::sine(440, 0.5, 48000, 2.0);
  for (size_t i = 0; i < x.size(); i += 100) x[i] = (i / 100) % 2 ? 0.995f : -1.2f;
  EXPECT_FLOAT_EQ(quality::signal_metrics(x, 48000).clipping_ratio, 0.01f);
  x[1] = 0.9949f;  // below the threshold
  EXPECT_FLOAT_EQ(quality::signal_metrics(x, 48000).clipping_ratio, 0.01f);
}

TEST(SignalMetrics, SpectrumOfKnownSignals) {
  // White noise: flat upper band, plenty of energy above 8 kHz (6 kHz of band against 3.1 kHz).
  const auto noise = quality::signal_metrics(fixtures::noise(0.3, 48000, 4.0), 48000);
  EXPECT_GT(noise.spectral_flatness, 0.35f);
  EXPECT_NEAR(noise.high_band_ratio, 6000.0 / 3100.0, 0.2);

  // A harmonic voice is peaky in 4..10 kHz and keeps a high band: a clean take.
  const auto voice = quality::signal_metrics(signals::harmonic_voice(48000, 6.0), 48000);
  EXPECT_LT(voice.spectral_flatness, 0.35f);
  EXPECT_GT(voice.high_band_ratio, 2.5e-4f);
  EXPECT_GT(voice.snr_db, 36.0f);
  EXPECT_LE(voice.frame_dynamic_db, 32.0f);
  const auto verdict = quality::recommend(voice, 0.95f);
  EXPECT_EQ(verdict.recommended_strength, 0);
  EXPECT_EQ(verdict.reasons, (std::vector<std::string>{"preserve"}));

  // The same voice at 16 kHz has nothing above 8 kHz: bandwidth, strength 100.
  const auto narrow = quality::signal_metrics(signals::harmonic_voice(16000, 6.0), 16000);
  EXPECT_EQ(narrow.sample_rate, 16000u);
  EXPECT_LT(narrow.high_band_ratio, 2.5e-4f);
  const auto narrow_verdict = quality::recommend(narrow, 0.95f);
  EXPECT_EQ(narrow_verdict.recommended_strength, 100);
  EXPECT_EQ(narrow_verdict.reasons, (std::vector<std::string>{"bandwidth"}));
}

// A call voice that speaks only part of the time, over a floor of white noise at `floor_dbfs` (none: digital
// silence): talk spurts of the harmonic voice in 4 s cycles, the pause share of each cycle silent but for the floor.
Samples voice_with_pauses(double pause_share, std::optional<double> floor_dbfs) {
  constexpr int kRate = 48000;
  static const Samples voice = signals::harmonic_voice(kRate, 20.0);
  Samples x(voice.size(), 0.0f);
  std::mt19937 rng(11);
  std::normal_distribution<double> white(0.0, floor_dbfs ? std::pow(10.0, *floor_dbfs / 20.0) : 0.0);
  for (size_t i = 0; i < x.size(); ++i) {
    const double in_cycle = std::fmod(double(i) / kRate, 4.0);
    const bool talking = in_cycle < 4.0 * (1.0 - pause_share);
    x[i] = float((talking ? voice[i] : 0.0) + (floor_dbfs ? white(rng) : 0.0));
  }
  return x;
}

// Noise is heard in the pauses only when there is some: a voice that pauses a fifth, half or seven tenths of the
// time is clean over digital silence and over floors at −96 and −90 dBFS (dither, nothing to hear), and noisy over
// a floor at −70 dBFS whatever its pause share. The voice alone is judged on its speech.
TEST(SignalMetrics, NoiseOnlyWherePausesCarryIt) {
  for (const double pause_share : {0.2, 0.5, 0.7}) {
    for (const std::optional<double> floor : {std::optional<double>(), std::optional<double>(-96.0),
                                              std::optional<double>(-90.0), std::optional<double>(-70.0)}) {
      SCOPED_TRACE("pauses " + std::to_string(pause_share) + ", floor " +
                   (floor ? std::to_string(*floor) : std::string("digital 0")));
      const auto m = quality::signal_metrics(voice_with_pauses(pause_share, floor), 48000);
      const auto verdict = quality::recommend(m, 0.95f);
      const bool noise = std::count(verdict.reasons.begin(), verdict.reasons.end(), "noise") > 0;
      EXPECT_EQ(noise, floor && *floor >= -70.0) << "flatness " << m.spectral_flatness << ", snr " << m.snr_db;
      if (!floor || *floor < -70.0) {
        EXPECT_LT(m.spectral_flatness, 0.35f);
        EXPECT_EQ(verdict.recommended_strength, 0);
      }
    }
  }
}

// A digitally silent take needs nothing: it is no "heavy noise" to rebuild. Quiet real sound still counts.
TEST(Recommend, DigitalSilenceNeedsNothing) {
  const auto silence = quality::signal_metrics(Samples(480000, 0.0f), 48000);
  EXPECT_TRUE(silence.silent);
  const auto verdict = quality::recommend(silence, 0.0f);
  EXPECT_EQ(verdict.recommended_strength, 0);
  EXPECT_EQ(verdict.reasons, (std::vector<std::string>{"preserve"}));
  EXPECT_EQ(verdict.quality, "clean");
  const auto hiss = quality::signal_metrics(fixtures::noise(0.001, 48000, 10), 48000);  // about -60 dBFS
  EXPECT_FALSE(hiss.silent);
  EXPECT_GT(quality::recommend(hiss, 0.95f).recommended_strength, 0);
}

TEST(SignalMetrics, EmptyAndTinySignals) {
  const auto empty = quality::signal_metrics({}, 44100);
  EXPECT_EQ(empty.sample_rate, 44100u);
  EXPECT_EQ(empty.snr_db, 0.0f);
  EXPECT_EQ(empty.high_band_ratio, 0.0f);
  const auto no_rate = quality::signal_metrics({0.5f, 0.5f}, 0);
  EXPECT_EQ(no_rate.clipping_ratio, 0.0f);
  // Shorter than one frame and one block: still answers, from the one short block.
  const auto tiny = quality::signal_metrics(fixtures::noise(0.3, 48000, 0.01), 48000);
  EXPECT_EQ(tiny.snr_db, 0.0f);
  EXPECT_GT(tiny.high_band_ratio, 0.5f);
}

TEST(EnvelopeSimilarity, IdenticalLaggedAndUnrelated) {
  const Samples a = signals::harmonic_voice(48000, 4.0);
  EXPECT_NEAR(quality::envelope_similarity(a, a), 1.0f, 1e-5f);

  Samples late(3 * 480, 0.0f);  // three envelope frames (30 ms) behind
  late.insert(late.end(), a.begin(), a.end());
  EXPECT_GT(quality::envelope_similarity(a, late), 0.95f);
  EXPECT_GT(quality::envelope_similarity(late, a), 0.95f);

  // Scaled copies correlate fully; a steady tone or noise has nothing in common with a syllable rhythm.
  Samples quiet = a;
  for (float &v : quiet) v *= 0.1f;
  EXPECT_NEAR(quality::envelope_similarity(a, quiet), 1.0f, 1e-4f);
  EXPECT_LT(quality::envelope_similarity(a, fixtures::noise(0.3, 48000, 4.0)), 0.3f);
  Samples gappy = bursts(48000, 4.0, 0.1, 0.001);
  EXPECT_LT(quality::envelope_similarity(a, gappy), 0.3f);

  // Fewer than 3 frames of overlap score 0; no frames at all leave the floor of 0.
  EXPECT_EQ(quality::envelope_similarity(Samples(960, 0.1f), Samples(960, 0.1f)), 0.0f);
  EXPECT_EQ(quality::envelope_similarity({}, a), 0.0f);
}

}  // namespace
