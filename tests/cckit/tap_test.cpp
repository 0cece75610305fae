// The system-audio recorder on the private sound server: what plays on the default output ends up in the take,
// with the take file's sizes, pause, start failures and a full disk.
#include "tests/cckit/capture_rig.h"
#include "tests/cckit/small_disk.h"

#include <atomic>
#include <cmath>

namespace {

using capture::json;
using capture::take;

std::atomic<float> g_peak{0.f};
std::atomic<int> g_meters{0};

void tap_meter(float peak) {
  g_meters.fetch_add(1);
  float seen = g_peak.load();
  while (peak > seen && !g_peak.compare_exchange_weak(seen, peak)) {
  }
}

class TapTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { capture::SharedRig::start({"speakers.monitor"}); }
  static void TearDownTestSuite() { capture::SharedRig::stop(); }
  void SetUp() override {
    ASSERT_TRUE(pulse_.ok());
    cck_rec_fault_reset();
    g_peak = 0.f;
    g_meters = 0;
  }
  void TearDown() override {
    take(cck_tap_stop());
    cck_rec_fault_reset();
  }

  json start(const std::string &path, CCTapMeter meter = tap_meter) {
    return take(cck_tap_start(json{{"path", path}}.dump().c_str(), meter));
  }
  // The first buffer has arrived: what plays from now on is recorded.
  bool running() {
    return capture::wait_for([] { return cck_tap_start_ms() != 0.0; });
  }

  // A successful start, or the reply that says why not.
  static ::testing::AssertionResult ok(const json &reply) {
    if (reply.value("ok", false)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "start answered " << reply.dump();
  }

  rig::PulseRig &pulse_ = capture::SharedRig::pulse();
  rig::TempDir dir_;
};

TEST_F(TapTest, ToneOnTheDefaultOutputIsInTheTake) {
  EXPECT_TRUE(cck_tap_supported());
  const std::string tone = capture::tone(dir_, "tone.wav", 440, 1.5), path = dir_.file("take_remote.wav");
  const double before = capture::now_ms();
  const json started = start(path);
  ASSERT_EQ(started.value("ok", false), true) << started;
  EXPECT_GE(started["startEpochMs"].get<double>(), before);
  EXPECT_LE(started["startEpochMs"].get<double>(), capture::now_ms());
  ASSERT_TRUE(running());
  EXPECT_EQ(pulse_.play(tone).wait(), 0);
  capture::sleep_ms(200);
  const double first = cck_tap_start_ms();
  const json stopped = take(cck_tap_stop());

  ASSERT_EQ(stopped.value("ok", false), true);
  // The first buffer's time lies after the request and is corrected back by the stream's latency only.
  EXPECT_EQ(stopped["startEpochMs"].get<double>(), first);
  EXPECT_GT(first, before - 200);
  const capture::TakeFile file = capture::take_file(path);
  EXPECT_EQ(file.rate, 48000u);
  EXPECT_EQ(file.data, file.size - 44);
  EXPECT_EQ(file.riff, file.size - 8);
  EXPECT_DOUBLE_EQ(stopped["durationSecs"].get<double>(), file.data / 4 / 48000.0);
  EXPECT_GT(stopped["durationSecs"].get<double>(), 1.5);

  const rig::Wav wav = rig::read_wav(path);
  ASSERT_GT(wav.samples.size(), 48000u);
  const rig::Loudest loudest = rig::loudest_window(wav.samples, 24000, 4800);
  EXPECT_NEAR(loudest.db, -9.0, 1.0);  // the 0.5 sine, both channels the same, mixed to mono unchanged
  EXPECT_NEAR(rig::dominant_frequency(wav.samples, 48000, loudest.at, 24000), 440, 2.0);
  EXPECT_GT(g_meters.load(), 50);
  EXPECT_NEAR(g_peak.load(), 0.5f, 0.02f);

  // A second stop answers the same take; the first-buffer time survives until the next start.
  EXPECT_EQ(take(cck_tap_stop()), stopped);
  EXPECT_EQ(cck_tap_start_ms(), first);
}

TEST_F(TapTest, PausedStretchIsLeftOut) {
  const std::string low = capture::tone(dir_, "low.wav", 440, 0.8), high = capture::tone(dir_, "high.wav", 1000, 1.0);
  const std::string path = dir_.file("take_remote.wav");
  ASSERT_TRUE(ok(start(path)));
  ASSERT_TRUE(running());
  const double t0 = capture::now_ms();
  EXPECT_EQ(pulse_.play(low).wait(), 0);
  cck_tap_pause(true);
  capture::sleep_ms(100);
  EXPECT_EQ(pulse_.play(high).wait(), 0);
  capture::sleep_ms(100);
  cck_tap_pause(false);
  capture::sleep_ms(300);
  const double wall = (capture::now_ms() - t0) / 1000.0;
  const json stopped = take(cck_tap_stop());

  const rig::Wav wav = rig::read_wav(path);
  ASSERT_GT(wav.samples.size(), 24000u);
  // The whole take holds the 440 Hz tone and nothing of the 1000 Hz one played while paused.
  EXPECT_NEAR(rig::dominant_frequency(wav.samples, 48000, 0, wav.samples.size(), 300, 1500), 440, 2.0);
  const double paused_secs = 1.0 + 0.2;
  EXPECT_LT(stopped["durationSecs"].get<double>(), wall - paused_secs + 0.3);
  EXPECT_GT(stopped["durationSecs"].get<double>(), 0.8);
  EXPECT_DOUBLE_EQ(stopped["durationSecs"].get<double>(), wav.samples.size() / 48000.0);
}

TEST_F(TapTest, StartFailures) {
  const std::string path = dir_.file("take_remote.wav");
  ASSERT_TRUE(ok(start(path)));
  ASSERT_TRUE(running());
  // A second start leaves the running take alone.
  EXPECT_EQ(start(dir_.file("other.wav")), (json{{"error", "err.tapFailed"}, {"detail", "already running"}}));
  // The first take goes on: its file grows past a fifth of a second of float audio (not a fixed sleep, which a
  // busy machine may spend before the first buffer arrives).
  EXPECT_TRUE(capture::wait_for([&] { return capture::take_file(path).size >= 44 + 48000 * 4 / 5; }, 60000));
  const json stopped = take(cck_tap_stop());
  EXPECT_GT(stopped["durationSecs"].get<double>(), 0.15);
  EXPECT_EQ(capture::take_file(path).data, capture::take_file(path).size - 44);

  struct Case {
    const char *name;
    std::string path;
    json expected;
  };
  const std::vector<Case> cases = {
      {"a folder", dir_.path(), {{"error", "err.tapFailed"}, {"detail", "wav create"}}},
      {"a missing folder", dir_.file("missing/take.wav"), {{"error", "err.tapFailed"}, {"detail", "wav create"}}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(start(c.path), c.expected);
    EXPECT_EQ(cck_tap_start_ms(), stopped["startEpochMs"].get<double>());  // nothing was reset
  }
  EXPECT_EQ(take(cck_tap_start(nullptr, tap_meter)), (json{{"error", "err.tapFailed"}}));
}

TEST_F(TapTest, UnsupportedWithoutServerOrOutput) {
  {
    capture::NoServer none;
    EXPECT_FALSE(cck_tap_supported());
    EXPECT_EQ(start(dir_.file("a.wav")), (json{{"error", "err.tapUnsupported"}}));
  }
  // A server without any output: unload every sink (the microphone built on one goes with it).
  rig::PulseRig bare;
  ASSERT_TRUE(bare.ok());
  ASSERT_EQ(bare.pactl({"unload-module", "module-null-sink"}).status, 0);
  EXPECT_FALSE(cck_tap_supported());
  EXPECT_EQ(start(dir_.file("b.wav")), (json{{"error", "err.tapUnsupported"}}));
}

TEST_F(TapTest, RefusedByTheServerIsDenied) {
  capture::LockedServer locked;
  if (!locked.ok()) GTEST_SKIP() << "cannot run a server as another user (needs root)";
  EXPECT_FALSE(cck_tap_supported());
  EXPECT_EQ(start(dir_.file("a.wav")), (json{{"error", "err.tapDenied"}}));
  EXPECT_FALSE(std::ifstream(dir_.file("a.wav")).good());  // nothing was created
}

TEST_F(TapTest, FullDiskSetsTheFaultBitAndTheTakeGoesOn) {
  SmallDisk disk("64k");
  if (!disk.mounted()) GTEST_SKIP() << "no tmpfs (needs root)";
  const std::string path = disk.file("take_remote.wav");
  ASSERT_TRUE(ok(start(path)));
  ASSERT_TRUE(running());
  // 48 kHz mono float fills 64 KiB in about a third of a second.
  EXPECT_TRUE(capture::wait_for([] { return cck_rec_fault() != 0; }));
  EXPECT_EQ(cck_rec_fault(), 2);
  capture::sleep_ms(400);
  const json stopped = take(cck_tap_stop());
  const capture::TakeFile file = capture::take_file(path);
  // The take kept counting after the disk filled; the file describes what reached it.
  // The answer counts what the file holds, not what was captured after the disk filled.
  EXPECT_DOUBLE_EQ(stopped["durationSecs"].get<double>(), file.data / 4 / 48000.0);
  EXPECT_DOUBLE_EQ(take(cck_tap_stop())["durationSecs"].get<double>(), file.data / 4 / 48000.0);
  EXPECT_GT(file.data, 0u);
  EXPECT_LE(file.data, file.size - 44);
  EXPECT_EQ(file.riff, file.data + 36);
  EXPECT_EQ(cck_rec_fault(), 2);
  cck_rec_fault_reset();
  EXPECT_EQ(cck_rec_fault(), 0);
}

}  // namespace

namespace {

// The output device goes away mid-call (a headset unplugged): the system-audio stream and the microphone's echo
// reference both record its monitor and cannot move, so both end. Each is a fault the application hears of.
TEST_F(TapTest, OutputDeviceGoneIsAFault) {
  const std::string sink = capture::load_module(
      pulse_, {"module-null-sink", "sink_name=headset", "rate=48000", "sink_properties=device.description=Headset"});
  ASSERT_FALSE(sink.empty());
  pulse_.pactl({"set-default-sink", "headset"});
  rig::Child keeper = pulse_.record(dir_.file("keep.wav"), "headset.monitor");
  const std::string path = dir_.file("take_remote.wav"), mic = dir_.file("take.wav");
  ASSERT_TRUE(ok(start(path)));
  const json vp = take(cck_vpmic_start(json{{"path", mic}}.dump().c_str(), nullptr));
  EXPECT_TRUE(vp.value("ok", false)) << vp.dump();
  ASSERT_TRUE(running());
  // The server has delivered the output's audio for a while: no fault yet.
  ASSERT_TRUE(rig::PulseRig::wait_recorded_more(dir_.file("keep.wav"), 0.3));
  EXPECT_EQ(cck_rec_fault(), 0);

  pulse_.pactl({"unload-module", sink});
  pulse_.pactl({"set-default-sink", "speakers"});
  EXPECT_TRUE(capture::wait_for([] { return (cck_rec_fault() & 12) == 12; })) << "fault bits " << cck_rec_fault();
  EXPECT_EQ(cck_rec_fault() & 3, 0);  // no file failed
  keeper.stop(SIGINT);
  const json stopped = take(cck_tap_stop());
  EXPECT_GT(stopped["durationSecs"].get<double>(), 0.2);
  take(cck_vpmic_stop());
  EXPECT_EQ(capture::take_file(path).data, capture::take_file(path).size - 44);  // closed normally
}

}  // namespace
