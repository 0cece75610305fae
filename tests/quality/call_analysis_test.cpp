// The call analysis: where the excerpt starts, which voices are judged, the stop mixes and the auto mix, the
// as-recorded excerpt, alignment of a late far side, and waiting for another analysis.
#include "audio/loudness.h"
#include "quality/call_analysis.h"
#include "quality/quality.h"
#include "tests/audio/fixtures.h"
#include "tests/engine/engine_home.h"
#include "tests/quality/signals.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <unistd.h>

namespace {

using quality::Samples;
using signals::activity;

TEST(ActivityFlags, OnePerHalfSecondBlock) {
  // Rate 4: blocks of 2 samples, the last holding the rest.
  EXPECT_EQ(quality::activity_flags({1, 1, 0.05f, 0.05f, 0.2f, 0.2f, 1}, 4), (std::vector<uint8_t>{1, 0, 1, 1}));
  EXPECT_EQ(quality::activity_flags({0, 0, 0, 0}, 4), (std::vector<uint8_t>{0, 0}));
  EXPECT_EQ(quality::activity_flags({1e-7f, 1e-7f}, 4), (std::vector<uint8_t>{0}));  // peak too low
  EXPECT_TRUE(quality::activity_flags({}, 48000).empty());
  EXPECT_EQ(quality::activity_flags({0.5f}, 1), (std::vector<uint8_t>{1}));  // block of at least one sample
}

TEST(BothTalking, WindowChoice) {
  const std::string all40(40, '#');
  struct C {
    const char *what;
    std::string mic, remote;
    float start;
  };
  const std::vector<C> cases = {
      {"a call of 6 s starts at 0", std::string(12, '#'), std::string(12, '#'), 0},
      {"exactly 8 s starts at 0", std::string(16, '.') , std::string(16, '#'), 0},
      {"host alone, then both from 60 %", all40, std::string(24, '.') + std::string(16, '#'), 12},
      {"the window nearer to 15 % wins", std::string(5, '.') + std::string(16, '#') + "." + std::string(16, '#') +
           std::string(62, '.'),
       std::string(5, '.') + std::string(16, '#') + "." + std::string(16, '#') + std::string(62, '.'), 11},
      {"at equal distance the earlier", std::string(5, '.') + std::string(16, '#') + std::string(4, '.') +
           std::string(16, '#') + std::string(59, '.'),
       std::string(5, '.') + std::string(16, '#') + std::string(4, '.') + std::string(16, '#') +
           std::string(59, '.'),
       2.5f},
      {"the quieter voice counts twice", std::string(60, '#'), std::string(30, '.') + std::string(16, '#') +
           std::string(14, '.'),
       15},
      {"a shorter far side counts as silence past its end", all40, std::string(10, '#'), 0},
      {"both silent", std::string(40, '.'), std::string(40, '.'), 3},  // every window equal: 15 % in
  };
  for (const auto &c : cases) {
    EXPECT_EQ(quality::both_talking(activity(c.mic, 8000), 8000, activity(c.remote, 8000), 8000), c.start)
        << c.what;
    // The blocks are 500 ms at each track's own rate.
    EXPECT_EQ(quality::both_talking(activity(c.mic, 48000), 48000, activity(c.remote, 16000), 16000), c.start)
        << c.what << " (48 kHz and 16 kHz)";
  }
  EXPECT_EQ(quality::both_talking({}, 48000, {}, 48000), 0.0f);
}

class CallAnalysis : public EngineHome {
 protected:
  tracks::CallFiles call(const Samples &mic, int mic_rate, const Samples &remote, int remote_rate,
                           double mic_start_ms = 0, double remote_start_ms = 0) {
    tracks::CallFiles req;
    req.mic_path = home_.file("mic.wav");
    req.remote_path = home_.file("remote.wav");
    fixtures::write_wav(req.mic_path, mic, mic_rate, 1);
    fixtures::write_wav(req.remote_path, remote, remote_rate, 1);
    req.mic_start_ms = mic_start_ms;
    req.remote_start_ms = remote_start_ms;
    return req;
  }
  static cc::json analyse(const tracks::CallFiles &req) {
    auto result = quality::run_call_analysis(req);
    EXPECT_TRUE(result) << result.error();
    return result.value();
  }
  static Samples file(const cc::json &take) { return rig::read_wav(take["path"].get<std::string>()).samples; }
};

TEST_F(CallAnalysis, ShortCallIsPaddedToEightSeconds) {
  const auto out =
      analyse(call(signals::harmonic_voice(48000, 6), 48000, signals::harmonic_voice(44100, 6, 180), 44100));
  std::vector<std::string> keys;
  for (const auto &item : out.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"you", "guest", "listen"}));
  EXPECT_EQ(out["listen"]["start"], 0.0);
  EXPECT_TRUE(out["you"].is_object());
  EXPECT_TRUE(out["guest"].is_object());
  EXPECT_EQ(out["guest"]["sampleRate"], 44100);
  // Without the models only stop 0 is mixed, and there is no auto mix.
  ASSERT_EQ(out["listen"]["stops"].size(), 1u);
  EXPECT_TRUE(out["listen"]["auto"].is_null());

  const auto before = rig::read_wav(out["listen"]["before"].get<std::string>()).samples;
  ASSERT_EQ(before.size(), 384000u);
  EXPECT_GT(fixtures::rms(before, 1000, 280000), 0.05);
  EXPECT_EQ(fixtures::peak(Samples(before.begin() + 290000, before.end())), 0.0);  // 6 s of each take, then silence
  EXPECT_LE(fixtures::peak(before), 0.999 + 1e-4);
  const auto stop = file(out["listen"]["stops"][0]);
  EXPECT_EQ(stop.size(), 384000u);
  // Levelled to −16 LUFS; the limiter after the gain may leave the peaky sum of two voices a little under it.
  EXPECT_NEAR(*audio::loudness(stop, 48000), -16.0, 1.0);
}

TEST_F(CallAnalysis, FarSideWithOnlyBackgroundIsLeftOut) {
  use_models();
  const auto out =
      analyse(call(signals::harmonic_voice(48000, 10), 48000, fixtures::noise(0.0005, 48000, 10), 48000));
  EXPECT_TRUE(out["you"].is_object());
  EXPECT_TRUE(out["guest"].is_null());
  ASSERT_EQ(out["listen"]["stops"].size(), 4u);
  EXPECT_TRUE(out["listen"]["auto"].is_null());
  for (const auto &take : out["listen"]["stops"]) {
    const auto mix = file(take);
    ASSERT_EQ(mix.size(), 384000u);
    EXPECT_NEAR(*audio::loudness(mix, 48000), -16.0, 0.5);
  }
}

TEST_F(CallAnalysis, BothSilentAreBothJudged) {
  const auto out = analyse(call(Samples(480000, 0.0f), 48000, Samples(160000, 0.0f), 16000));
  EXPECT_TRUE(out["you"].is_object());
  EXPECT_TRUE(out["guest"].is_object());
  // A voice whose excerpt is under one second is not judged, silent or not.
  const auto tiny =
      analyse(call(signals::harmonic_voice(48000, 10), 48000, signals::harmonic_voice(16000, 0.5, 180), 16000));
  EXPECT_TRUE(tiny["you"].is_object());
  EXPECT_TRUE(tiny["guest"].is_null());
}

TEST_F(CallAnalysis, DifferentRecommendationsGetAnAutoMix) {
  use_models();
  // The host's clean voice needs 50 (the stand-in "rebuilds" it); the 16 kHz guest needs 100 for its bandwidth.
  // 8 s each: the excerpt is the whole call.
  const Samples host = signals::harmonic_voice(48000, 8), guest = signals::harmonic_voice(16000, 8, 180);
  const auto out = analyse(call(host, 48000, guest, 16000));
  ASSERT_EQ(out["you"]["recommendedStrength"], 50);
  ASSERT_EQ(out["guest"]["recommendedStrength"], 100);
  ASSERT_EQ(out["listen"]["stops"].size(), 4u);
  ASSERT_TRUE(out["listen"]["auto"].is_object());
  EXPECT_EQ(out["listen"]["auto"]["path"].get<std::string>().substr(
                out["listen"]["auto"]["path"].get<std::string>().size() - 9),
            "_auto.wav");

  // The auto take is the host's stop 50 with the guest's stop 100, balanced and mixed.
  const float start = out["listen"]["start"].get<float>();
  ASSERT_EQ(start, 0.0f);
  auto you = quality::judge(host, 48000, host);
  auto them = quality::judge(guest, 16000, guest);
  ASSERT_TRUE(you && them);
  Samples mic = you.value().stops[2], remote = them.value().stops[3];
  mic.resize(384000);
  remote.resize(384000);
  tracks::balance_guest(mic, remote);
  const Samples expected = tracks::mix_tracks(mic, remote);
  const Samples got = file(out["listen"]["auto"]);
  ASSERT_EQ(got.size(), expected.size());
  double worst = 0;
  for (size_t i = 0; i < got.size(); ++i) worst = std::max(worst, double(std::abs(got[i] - expected[i])));
  EXPECT_LT(worst, 2.0 / 32767);

  // Both at 50: no auto take.
  const auto same = analyse(call(host, 48000, signals::harmonic_voice(48000, 8, 180), 48000));
  EXPECT_EQ(same["you"]["recommendedStrength"], 50);
  EXPECT_EQ(same["guest"]["recommendedStrength"], 50);
  EXPECT_EQ(same["listen"]["stops"].size(), 4u);
  EXPECT_TRUE(same["listen"]["auto"].is_null());
}

TEST_F(CallAnalysis, LateFarSideIsPaddedFirst) {
  // The far side talks only in its first 8 s; it started 3 s after the microphone.
  const Samples mic = activity(std::string(40, '#'), 48000);
  const Samples remote = activity(std::string(16, '#') + std::string(18, '.'), 48000);
  EXPECT_EQ(analyse(call(mic, 48000, remote, 48000))["listen"]["start"], 0.0);
  EXPECT_EQ(analyse(call(mic, 48000, remote, 48000, 1.7e12, 1.7e12 + 3000))["listen"]["start"], 3.0);
}

TEST_F(CallAnalysis, ErrorsAndWaiting) {
  auto req = call(signals::harmonic_voice(48000, 9), 48000, signals::harmonic_voice(48000, 9, 180), 48000);
  tracks::CallFiles missing = req;
  missing.remote_path = home_.file("nothing.wav");
  EXPECT_EQ(quality::run_call_analysis(missing).error(), "err.openFailed");

  std::atomic<bool> done{false};
  std::thread second;
  {
    std::lock_guard<std::mutex> running(quality::QUALITY_ANALYSIS_LOCK);
    std::atomic<pid_t> waiter{0};
    second = std::thread([&] {
      waiter = gettid();
      EXPECT_TRUE(quality::run_call_analysis(req));
      done = true;
    });
    // Parked on the lock: the positive sign that it waits for the running one.
    ASSERT_TRUE(rig::wait_until([&] { return waiter.load() != 0; }));
    EXPECT_TRUE(rig::wait_thread_blocked(waiter, rig::kFutexCall));
    EXPECT_FALSE(done.load());
  }
  second.join();
  EXPECT_TRUE(done.load());
}

}  // namespace
