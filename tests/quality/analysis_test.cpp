// Judging a take with the engine, with and without (stand-in) models; the automatic strength; the single-take
// analysis with and without excerpts; analyses waiting for each other.
#include "audio/loudness.h"
#include "listen/listen.h"
#include "quality/quality.h"
#include "sidon/engine.h"
#include "tests/audio/fixtures.h"
#include "tests/engine/engine_home.h"
#include "tests/quality/signals.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using quality::Samples;

// Test fixture on the engine home, with a helper that turns samples into a take file inside
// `home_`.
class Analysis : public EngineHome {
 protected:
  // Writes the samples as a mono WAV at the given rate under the test home and returns its path,
  // so the analysis functions can open it as a file.
  std::string take(const Samples &x, int rate, const std::string &name = "take.wav") {
    const std::string path = home_.file(name);
    fixtures::write_wav(path, x, rate, 1);
    return path;
  }
};

TEST_F(Analysis, JudgeWithoutModelsRestsOnTheMetrics) {
  struct C {
    int rate;
    int strength;
    std::vector<std::string> reasons;
  };
  // Each case is a rate with the strength and reasons expected from the metrics alone: a 16 kHz
  // take gets 100 for its bandwidth, a 48 kHz take gets 0 to preserve it.
  for (const C &c : {C{16000, 100, {"bandwidth"}}, C{48000, 0, {"preserve"}}}) {
    const Samples whole = signals::harmonic_voice(c.rate, 10);
    // The excerpt is the first 8 s of the 10 s take, 8 × rate samples, for example 128000 at 16
    // kHz.
    const Samples excerpt(whole.begin(), whole.begin() + 8 * c.rate);
    auto judged = quality::judge(whole, c.rate, excerpt);
    ASSERT_TRUE(judged) << judged.error();
    // Only stop 0 can be rendered; nothing was rebuilt, so the similarity counts as full.
    ASSERT_EQ(judged.value().stops.size(), 1u) << c.rate;
    EXPECT_EQ(judged.value().stops[0], sidon::render_stop_zero(excerpt, c.rate).value());
    // 384000 is 8 s at 48000, and the 16 kHz case expects the same count, so the stop comes out at
    // 48 kHz whatever the input rate.
    EXPECT_EQ(judged.value().stops[0].size(), 384000u);
    const auto &a = judged.value().analysis;
    EXPECT_EQ(a.envelope_similarity, 1.0f);
    EXPECT_EQ(a.recommended_strength, c.strength) << c.rate;
    EXPECT_EQ(a.reasons, c.reasons) << c.rate;
    // The metrics are those of the whole take, not of the excerpt.
    EXPECT_EQ(a.metrics.snr_db, quality::signal_metrics(whole, c.rate).snr_db);
  }
  // Any other engine failure fails the judgement.
  ::unsetenv("HOME");
  const Samples x = signals::harmonic_voice(48000, 2);
  // The empty excerpt fails with err.emptyAudio even while HOME is unset, so that check does not
  // depend on the engine home.
  EXPECT_EQ(quality::judge(x, 48000, x).error(), "err.noHome");
  EXPECT_EQ(quality::judge(x, 48000, {}).error(), "err.emptyAudio");
}

// With models, judging renders four stops, and the similarity comes from the full-strength stop.
TEST_F(Analysis, JudgeWithModelsRendersFourStops) {
  use_models();
  const Samples x = signals::harmonic_voice(48000, 8);
  auto judged = quality::judge(x, 48000, x);
  ASSERT_TRUE(judged) << judged.error();
  ASSERT_EQ(judged.value().stops.size(), 4u);
  for (const auto &stop : judged.value().stops) EXPECT_EQ(stop.size(), 384000u);
  EXPECT_EQ(judged.value().stops[0], sidon::render_stop_zero(x, 48000).value());
  const auto &a = judged.value().analysis;
  // The full-strength render is the tone: it has to "rebuild" the voice.
  const float expected = quality::envelope_similarity(sidon::reference_samples(x, 48000).value(),
                                                      judged.value().stops[3]);
  EXPECT_EQ(a.envelope_similarity, expected);
  // Below 0.9 the test expects the reason "restoration" and a strength of 50 in place of the
  // metrics' 0.
  EXPECT_LT(a.envelope_similarity, 0.9f);
  EXPECT_EQ(a.reasons, (std::vector<std::string>{"restoration"}));
  EXPECT_EQ(a.recommended_strength, 50);
  EXPECT_EQ(a.quality, "balanced");
}

// For each of the three rates, rendering stop 0 on its own must give the same samples as the first
// of all the stops.
TEST_F(Analysis, StopZeroAloneIsRenderStopsFirst) {
  use_models();
  for (int rate : {44100, 16000, 48000}) {
    const Samples x = signals::harmonic_voice(rate, 3);
    auto stops = sidon::render_stops(x, rate);
    ASSERT_TRUE(stops) << stops.error();
    auto alone = sidon::render_stop_zero(x, rate);
    ASSERT_TRUE(alone) << alone.error();
    EXPECT_EQ(alone.value(), stops.value()[0]) << rate;
  }
  EXPECT_EQ(sidon::render_stop_zero({}, 48000).error(), "err.emptyAudio");
  // A sample rate of 0 is refused with err.badAudio even with one sample present.
  EXPECT_EQ(sidon::render_stop_zero({0.1f}, 0).error(), "err.badAudio");
}

TEST_F(Analysis, RecommendForSamples) {
  const Samples x = signals::harmonic_voice(48000, 14);
  // Unlike judge, the recommendation fails without models rather than falling back to the metrics.
  EXPECT_EQ(quality::recommend_for_samples(x, 48000).error(), "err.engineMissing");
  EXPECT_EQ(quality::recommend_for_samples({}, 48000).error(), "err.emptyAudio");
  use_models();
  auto strength = quality::recommend_for_samples(x, 48000);
  ASSERT_TRUE(strength) << strength.error();
  EXPECT_EQ(strength.value(), 50);  // clean by its metrics, but the model rebuilt it
  // A 16 kHz take still gets 100 with models, because bandwidth outweighs the rebuild.
  auto narrow = quality::recommend_for_samples(signals::harmonic_voice(16000, 5), 16000);
  ASSERT_TRUE(narrow) << narrow.error();
  EXPECT_EQ(narrow.value(), 100);
}

// Collects the keys in the object's own iteration order, so comparing with a vector checks order
// as well as names.
std::vector<std::string> keys_of(const cc::json &object) {
  std::vector<std::string> keys;
  for (const auto &item : object.items()) keys.push_back(item.key());
  return keys;
}

TEST_F(Analysis, RunWithAndWithoutExcerpts) {
  const std::string path = take(signals::harmonic_voice(48000, 20), 48000);
  auto plain = quality::run_quality_analysis(path, false);
  ASSERT_TRUE(plain) << plain.error();
  // The key "listen" is always present; when excerpts are off it stays null and no listen files
  // are written.
  EXPECT_EQ(keys_of(plain.value()),
            (std::vector<std::string>{"recommendedStrength", "quality", "confidence", "reasons",
                                      "envelopeSimilarity", "clippingRatio", "highBandRatio", "spectralFlatness",
                                      "frameDynamicDb", "sampleRate", "snrDb", "listen"}));
  EXPECT_TRUE(plain.value()["listen"].is_null());
  EXPECT_EQ(plain.value()["recommendedStrength"], 0);
  EXPECT_EQ(plain.value()["sampleRate"], 48000);
  EXPECT_FALSE(fs::exists(listen::folder()) && !fs::is_empty(listen::folder()));

  auto heard = quality::run_quality_analysis(path, true);
  ASSERT_TRUE(heard) << heard.error();
  const auto &l = heard.value()["listen"];
  EXPECT_EQ(l["start"], 3.0);  // 15 % into 20 s
  ASSERT_EQ(l["stops"].size(), 1u);
  EXPECT_TRUE(l["auto"].is_null());
  const auto before = rig::read_wav(l["before"].get<std::string>());
  const auto stop = rig::read_wav(l["stops"][0]["path"].get<std::string>());
  EXPECT_EQ(before.rate, 48000);
  EXPECT_EQ(before.samples.size(), 384000u);
  EXPECT_EQ(stop.samples.size(), 384000u);
  // gainDb levels the before excerpt to −16 LUFS: an excerpt measuring −22 LUFS should get about
  // +6 dB, within 0.3 dB.
  EXPECT_NEAR(l["stops"][0]["gainDb"].get<double>(), -16.0 - *audio::loudness(before.samples, 48000), 0.3);

  // The same file, once models exist, gives four stop files and strength 50 instead of 0.
  use_models();
  auto full = quality::run_quality_analysis(path, true);
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(full.value()["listen"]["stops"].size(), 4u);
  EXPECT_EQ(full.value()["recommendedStrength"], 50);
  for (const auto &t : full.value()["listen"]["stops"]) EXPECT_TRUE(fs::exists(t["path"].get<std::string>()));

  // A path that does not exist fails with err.openFailed, even with excerpts requested.
  EXPECT_EQ(quality::run_quality_analysis(home_.file("missing.wav"), true).error(), "err.openFailed");
}

TEST_F(Analysis, AnalysesRunOneAfterAnother) {
  const std::string path = take(signals::harmonic_voice(48000, 10), 48000);
  std::atomic<bool> done{false};
  std::thread second;
  {
    // An analysis already running holds the lock: the next one waits for it.
    std::lock_guard<std::mutex> running(quality::QUALITY_ANALYSIS_LOCK);
    // The waiting thread's id is kept so the test can check that this particular thread is blocked
    // in a futex call.
    std::atomic<pid_t> waiter{0};
    second = std::thread([&] {
      waiter = gettid();
      EXPECT_TRUE(quality::run_quality_analysis(path, true));
      done = true;
    });
    // Parked on the lock: the positive sign that it waits for the running one.
    ASSERT_TRUE(rig::wait_until([&] { return waiter.load() != 0; }));
    EXPECT_TRUE(rig::wait_thread_blocked(waiter, rig::kFutexCall));
    // While the lock is held, the second analysis must not have finished.
    EXPECT_FALSE(done.load());
  }
  // The join comes after the guard's scope ends; the lock is released at the closing brace, and
  // joining inside it would wait forever.
  second.join();
  EXPECT_TRUE(done.load());

  // Two at once both answer, each with a generation of its own, both still on disk.
  cc::json answers[2];
  std::thread a([&] { answers[0] = quality::run_quality_analysis(path, true).value(); });
  std::thread b([&] { answers[1] = quality::run_quality_analysis(path, true).value(); });
  a.join();
  b.join();
  const std::string first = answers[0]["listen"]["before"], other = answers[1]["listen"]["before"];
  // Different "before" paths show that each run wrote its own generation of files, and that the
  // later run did not delete the earlier one's.
  EXPECT_NE(first, other);
  EXPECT_TRUE(fs::exists(first));
  EXPECT_TRUE(fs::exists(other));
}

}  // namespace
