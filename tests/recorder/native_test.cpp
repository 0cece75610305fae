// Call takes and the native watcher. The library's recorders are stood in for by small functions so that the
// states the sound server cannot produce on demand (a stalled microphone, a failing file, a refused tap) can be
// reached; the microphone's plain fallback records on the private sound server. A call take with the real
// library runs when the library supports system-audio capture.
#include "recorder/lifecycle.h"
#include "recorder/native.h"
#include "recorder/takes.h"
#include "tests/recorder/support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

namespace {

namespace fs = std::filesystem;
using rectest::sleep_ms;

// What the stand-in library answers. One for the whole run: threads of an ended take may still ask it.
struct Fake {
  bool tap_supported = true;
  std::string vpmic_reply = R"({"ok":true})";
  std::string tap_reply = R"({"ok":true,"startEpochMs":5.0})";
  std::string vpmic_stop_reply = R"({"ok":true,"durationSecs":3.5,"startEpochMs":1000.0})";
  std::string tap_stop_reply = R"({"ok":true,"durationSecs":3.0,"startEpochMs":1040.0})";
  std::atomic<int> fault{0};
  std::atomic<double> tap_start_ms{0}, vpmic_start_ms{0};
  std::atomic<int> vpmic_paused{-1}, tap_paused{-1};
  std::atomic<int> vpmic_stops{0}, tap_stops{0};
  std::string last_tap_request;
};
Fake *fake = new Fake();

char *dup(const std::string &s) { return ::strdup(s.c_str()); }

recorder::NativeApi fake_api() {
  recorder::NativeApi api;
  api.tap_supported = [] { return fake->tap_supported; };
  api.tap_start = [](const char *req, CCTapMeter) {
    fake->last_tap_request = req;
    return dup(fake->tap_reply);
  };
  api.tap_pause = [](bool p) { fake->tap_paused = p; };
  api.tap_stop = [] {
    ++fake->tap_stops;
    return dup(fake->tap_stop_reply);
  };
  api.tap_start_ms = [] { return fake->tap_start_ms.load(); };
  api.rec_fault = [] { return static_cast<int32_t>(fake->fault.load()); };
  api.rec_fault_reset = [] { fake->fault = 0; };
  api.vpmic_start = [](const char *, CCMicMeter) { return dup(fake->vpmic_reply); };
  api.vpmic_pause = [](bool p) { fake->vpmic_paused = p; };
  api.vpmic_stop = [] {
    ++fake->vpmic_stops;
    return dup(fake->vpmic_stop_reply);
  };
  api.vpmic_start_ms = [] { return fake->vpmic_start_ms.load(); };
  return api;
}

std::string read_text(const std::string &path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class StandIn : public ::testing::Test {
 protected:
  void SetUp() override {
    static const bool installed = [] {
      recorder::native() = fake_api();
      return true;
    }();
    (void)installed;
    fake->tap_supported = true;
    fake->vpmic_reply = Fake{}.vpmic_reply;
    fake->tap_reply = Fake{}.tap_reply;
    fake->fault = 0;
    fake->tap_start_ms = 0;
    fake->vpmic_start_ms = 0;
    fake->vpmic_stops = 0;
    fake->tap_stops = 0;
    recorder::timeouts().stall = std::chrono::milliseconds(400);
  }
  void TearDown() override {
    recorder::rec_cancel();
    rectest::wait_quiet(events_, 300);  // watcher threads of the take have had their last say and ended
  }
  Fake &fake_ = *fake;
  rig::TempDir dir_;
  rectest::DataFolderHook data_{dir_.file("data")};
  rectest::Events events_;
};

TEST_F(StandIn, WatcherMetersAndCapsPeaks) {
  recorder::timeouts().stall = std::chrono::seconds(10);  // a slow machine's pauses are no stall here
  auto flags = std::make_shared<recorder::TakeFlags>();
  std::thread watcher(recorder::run_native_watcher, flags);
  // The microphone keeps delivering until the watcher has reported several meters.
  for (int i = 1; events_.count("rec-meter") < 5 && i <= 200; ++i) {
    recorder::vp_meter(0.05f * i, 1.7f);
    sleep_ms(50);
  }
  flags->stop = true;
  watcher.join();
  const auto meters = events_.payloads("rec-meter");
  ASSERT_GE(meters.size(), 5u);
  for (const auto &m : meters) {
    EXPECT_LE(m["peak"].get<float>(), 1.0f);
    ASSERT_TRUE(m.contains("remotePeak"));  // 0, not absent, without far-side audio
    EXPECT_EQ(m["remotePeak"], 0.0);
  }
  EXPECT_EQ(events_.count("rec-error"), 0u);
}

TEST_F(StandIn, WatcherReportsAStallOnceAndNotWhilePaused) {
  auto flags = std::make_shared<recorder::TakeFlags>();
  flags->paused = true;
  std::thread paused(recorder::run_native_watcher, flags);
  sleep_ms(700);  // longer than the stall limit, but paused
  EXPECT_EQ(events_.count("rec-error"), 0u);
  flags->paused = false;
  paused.join();  // resumed: the stall clock starts afresh and runs out
  EXPECT_EQ(events_.payloads("rec-error"), std::vector<cc::json>{"err.micStopped"});
  const size_t meters = events_.count("rec-meter");
  sleep_ms(200);
  EXPECT_EQ(events_.count("rec-meter"), meters);  // nothing after the report
}

TEST_F(StandIn, WatcherReportsAFileFaultBeforeAStall) {
  auto flags = std::make_shared<recorder::TakeFlags>();
  // A failed file (1 microphone, 2 far side) before an ended stream (4 far side, 8 echo reference).
  const std::pair<int, const char *> cases[] = {
      {2, "err.diskWrite"}, {1, "err.diskWrite"}, {4, "err.tapStopped"}, {8, "err.tapStopped"}, {6, "err.diskWrite"}};
  for (const auto &[bits, key] : cases) {
    SCOPED_TRACE(bits);
    events_.clear();
    fake_.fault = bits;
    recorder::run_native_watcher(flags);
    EXPECT_EQ(events_.payloads("rec-error"), std::vector<cc::json>{key});
  }

  events_.clear();
  flags->stop = true;
  recorder::run_native_watcher(flags);
  EXPECT_EQ(events_.count("rec-meter") + events_.count("rec-error"), 0u);
}

TEST_F(StandIn, CallWithTheNativeMicrophone) {
  const auto started = recorder::rec_start(std::nullopt, true);
  ASSERT_TRUE(started.ok()) << started.error();
  const std::string path = *started;
  EXPECT_EQ(nlohmann::json::parse(fake_.last_tap_request)["path"], recorder::far_side_name(path));
  recorder::rec_pause(true);
  EXPECT_EQ(fake_.vpmic_paused, 1);
  EXPECT_EQ(fake_.tap_paused, 1);
  recorder::rec_pause(false);
  // Both first-audio times known: the start-times thread marks the take.
  fake_.vpmic_start_ms = 1000.0;
  fake_.tap_start_ms = 1040.0;
  rig::wait_until([&] { return !read_text(recorder::recovery_marker(path)).empty(); });
  EXPECT_EQ(read_text(recorder::recovery_marker(path)), recorder::starts_marker(1000, 1040));
  const auto done = recorder::rec_stop();
  ASSERT_TRUE(done.ok()) << done.error();
  EXPECT_FLOAT_EQ(done->duration_secs, 3.5f);
  EXPECT_EQ(done->mic_start_ms, 1000.0);
  EXPECT_EQ(done->remote_start_ms, 1040.0);
  EXPECT_EQ(*done->remote_path, recorder::far_side_name(path));
  EXPECT_EQ(fake_.vpmic_stops, 1);
  EXPECT_EQ(fake_.tap_stops, 1);
}

class StandInOnServer : public StandIn {
 protected:
  static void SetUpTestSuite() { pulse_ = new rig::PulseRig(); }
  static void TearDownTestSuite() {
    delete pulse_;
    pulse_ = nullptr;
  }
  static rig::PulseRig *pulse_;
};
rig::PulseRig *StandInOnServer::pulse_ = nullptr;

TEST_F(StandInOnServer, CallFallsBackToThePlainMicrophone) {
  ASSERT_TRUE(pulse_->ok());
  fake_.vpmic_reply = R"j({"error":"err.vpFailed","detail":"failed(\"vp format\")"})j";
  const auto t_before = std::chrono::steady_clock::now();
  const auto started = recorder::rec_start(std::nullopt, true);
  ASSERT_TRUE(started.ok()) << started.error();
  const auto t_started = std::chrono::steady_clock::now();
  recorder::tap_meter(0.3f);
  auto heard_far_side = [&] {
    for (const auto &m : events_.payloads("rec-meter"))
      if (m.contains("remotePeak") && m["remotePeak"].get<float>() > 0.29f) return true;
    return false;
  };
  EXPECT_TRUE(rig::wait_until(heard_far_side));
  // Both starts known: the start-times thread marks the take.
  fake_.tap_start_ms = 1765650000000.0;
  EXPECT_TRUE(rig::wait_until([&] { return !read_text(recorder::recovery_marker(*started)).empty(); }));
  const auto meters = events_.payloads("rec-meter");
  ASSERT_FALSE(meters.empty());
  for (const auto &m : meters) ASSERT_TRUE(m.contains("remotePeak"));
  const double inner = rig::seconds_since(t_started);
  const auto done = recorder::rec_stop();
  const double outer = rig::seconds_since(t_before);
  ASSERT_TRUE(done.ok()) << done.error();
  EXPECT_EQ(fake_.vpmic_stops, 0);
  EXPECT_GE(done->duration_secs, inner - 0.25);
  EXPECT_LE(done->duration_secs, outer + 0.25);
  EXPECT_GT(done->mic_start_ms, 0);
  EXPECT_EQ(done->remote_start_ms, 1040.0);
  EXPECT_TRUE(done->remote_path);
  EXPECT_EQ(events_.count("rec-error"), 0u);
}

TEST_F(StandInOnServer, RefusedTapLeavesNoTakeBehind) {
  ASSERT_TRUE(pulse_->ok());
  fake_.vpmic_reply = R"({"error":"err.vpFailed"})";
  fake_.tap_reply = R"({"error":"err.tapDenied"})";
  EXPECT_EQ(recorder::rec_start(std::nullopt, true).error(), "err.tapDenied");
  EXPECT_TRUE(fs::is_empty(data_.recordings()));
  EXPECT_FALSE(recorder::recorder().is_active());

  fake_.vpmic_reply = R"({"ok":true})";
  fake_.tap_reply = R"({"error":42})";
  EXPECT_EQ(recorder::rec_start(std::nullopt, true).error(), "err.tapFailed");
  EXPECT_EQ(fake_.vpmic_stops, 1);  // the native microphone it started is stopped again
  EXPECT_TRUE(fs::is_empty(data_.recordings()));

  fake_.tap_supported = false;
  EXPECT_EQ(recorder::rec_start(std::nullopt, true).error(), "err.tapUnsupported");
  // A solo take never asks for the tap.
  const auto solo = recorder::rec_start(std::nullopt, false);
  ASSERT_TRUE(solo.ok()) << solo.error();
  recorder::rec_cancel();
  EXPECT_TRUE(fs::is_empty(data_.recordings()));
}

TEST_F(StandInOnServer, CancelledCallDeletesEverything) {
  ASSERT_TRUE(pulse_->ok());
  fake_.vpmic_reply = R"({"error":"err.vpFailed"})";
  const auto started = recorder::rec_start(std::nullopt, true);
  ASSERT_TRUE(started.ok()) << started.error();
  std::ofstream(recorder::far_side_name(*started)) << "far side";
  sleep_ms(300);
  recorder::rec_cancel();
  EXPECT_TRUE(fs::is_empty(data_.recordings()));
  EXPECT_EQ(fake_.tap_stops, 1);
}

// With the real library: both sides of a call on the private sound server.
TEST(RealCall, BothSidesRecorded) {
  rig::PulseRig pulse;
  ASSERT_TRUE(pulse.ok());
  recorder::native() = recorder::NativeApi{};  // the real library from here on (the stand-in takes' threads ended)
  if (!cck_tap_supported()) GTEST_SKIP() << "the native library does not capture system audio here";
  rig::TempDir dir;
  rectest::DataFolderHook data(dir.file("data"));
  rectest::Events events;
  const std::string far = rectest::tone(dir, 440, 1.5, 0.5, "far.wav");
  const std::string near = rectest::tone(dir, 1000, 1.5, 0.5, "near.wav");
  // A null sink wakes a fresh stream only when its current long block ends; a low-latency reader on both sinks
  // keeps them waking often, as real devices do, so both sides start within the same few milliseconds.
  rig::Child keep_far = pulse.record(dir.file("keep_far.wav"), "speakers.monitor");
  rig::Child keep_near = pulse.record(dir.file("keep_near.wav"), "micsink.monitor");
  // Once both readers receive audio, the sinks' long first blocks have ended.
  ASSERT_TRUE(rig::PulseRig::wait_recorded(dir.file("keep_far.wav"), 0.2));
  ASSERT_TRUE(rig::PulseRig::wait_recorded(dir.file("keep_near.wav"), 0.2));
  const auto started = recorder::rec_start(std::nullopt, true);
  ASSERT_TRUE(started.ok()) << started.error();
  rig::Child a = pulse.play(far, rig::PulseRig::kSystemSink);
  rig::Child b = pulse.play(near, rig::PulseRig::kMicFeedSink);
  a.wait();
  b.wait();
  // The tones' last sound is still on its way through the server: wait until the readers have heard more.
  const double heard = rig::read_wav(dir.file("keep_far.wav")).samples.size() / 48000.0;
  EXPECT_TRUE(rig::PulseRig::wait_recorded(dir.file("keep_far.wav"), heard + 0.3));
  const auto done = recorder::rec_stop();
  ASSERT_TRUE(done.ok()) << done.error();
  ASSERT_TRUE(done->remote_path);
  EXPECT_GT(done->mic_start_ms, 0);
  EXPECT_GT(done->remote_start_ms, 0);
  // Each side is stamped with when its first sample was captured; the microphone starts first and the tap only
  // once it plays, so the stamps may lie a little apart (their alignment is checked on one sink below).
  EXPECT_LT(std::abs(done->mic_start_ms - done->remote_start_ms), 2000);
  const auto remote = rig::read_wav(*done->remote_path);
  ASSERT_GT(remote.samples.size(), static_cast<size_t>(remote.rate));
  const rig::Loudest loudest = rig::loudest_window(remote.samples, remote.rate / 2, remote.rate / 10);
  EXPECT_NEAR(rig::dominant_frequency(remote.samples, remote.rate, loudest.at, remote.rate / 2), 440, 3);
  EXPECT_TRUE(fs::exists(done->path));
}

// Both microphone engines place the host against the far side: on a server where one sink feeds both sides (the
// microphone hears exactly what the output plays), a burst lands at the same wall-clock time in both files.
//
// A source remapped from a monitor is no real microphone in one way: the server hands its readers each block of the
// output one block late (it keeps the block back while the output could still rewrite it) and reports none of that
// wait, while the monitor's own readers are told when the block plays. With the output's usual 20 ms blocks the
// remapped microphone reads 4 to 16 ms late on any clock. A reader asking for 1 ms makes the output work in 1 ms
// blocks, so what the rig adds stays under a millisecond and the figure left is the engines' own.
TEST(RealCall, BothEnginesAlignWithTheFarSide) {
  rig::PulseRig pulse;
  ASSERT_TRUE(pulse.ok());
  recorder::native() = recorder::NativeApi{};
  if (!cck_tap_supported()) GTEST_SKIP() << "the native library does not capture system audio here";
  rig::TempDir dir;
  rectest::DataFolderHook data(dir.file("data"));
  rectest::Events events;
  const std::string module = pulse.pactl({"load-module", "module-remap-source", "source_name=samemic",
                                          "master=speakers.monitor",
                                          "source_properties=device.description=SameMic"}).out;
  ASSERT_FALSE(module.empty());
  rig::Child keep_far = pulse.record(dir.file("keep_far.wav"), "speakers.monitor", 1);
  rig::Child keep_mic = pulse.record(dir.file("keep_mic.wav"), "samemic");
  ASSERT_TRUE(rig::PulseRig::wait_recorded(dir.file("keep_far.wav"), 0.2));
  ASSERT_TRUE(rig::PulseRig::wait_recorded(dir.file("keep_mic.wav"), 0.2));
  const std::string burst = dir.file("burst.wav");
  ASSERT_EQ(rig::run({"sox", "-n", "-r", "48000", "-c", "1", "-b", "16", burst, "synth", "0.3", "sine", "1000", "vol",
                      "0.5", "pad", "0.5", "0.5"}).status, 0);
  auto first_loud = [](const std::vector<float> &samples) {
    for (size_t i = 0; i < samples.size(); ++i)
      if (std::fabs(samples[i]) > 0.1f) return i;
    return samples.size();
  };
  for (const bool native : {true, false}) {
    SCOPED_TRACE(native ? "echo-cancelled microphone" : "plain microphone");
    if (!native) recorder::native().vpmic_start = [](const char *, CCMicMeter) { return dup(R"({"error":"err.vpFailed"})"); };
    const auto started = recorder::rec_start(std::string("SameMic"), true);
    ASSERT_TRUE(started.ok()) << started.error();
    sleep_ms(300);
    EXPECT_EQ(pulse.play(burst, rig::PulseRig::kSystemSink).wait(), 0);
    sleep_ms(300);
    const auto done = recorder::rec_stop();
    ASSERT_TRUE(done.ok()) << done.error();
    ASSERT_TRUE(done->remote_path);
    const auto mic = rig::read_wav(done->path), remote = rig::read_wav(*done->remote_path);
    const size_t mic_at = first_loud(mic.samples), remote_at = first_loud(remote.samples);
    ASSERT_LT(mic_at, mic.samples.size());
    ASSERT_LT(remote_at, remote.samples.size());
    const double mic_ms = done->mic_start_ms + 1000.0 * static_cast<double>(mic_at) / mic.rate;
    const double remote_ms = done->remote_start_ms + 1000.0 * static_cast<double>(remote_at) / remote.rate;
    // A microphone stamped without its stream's latency lands 30 ms and more late.
    EXPECT_NEAR(mic_ms, remote_ms, 5.0);
    std::printf("%s microphone: the burst %.1f ms after the far side's\n", native ? "native" : "plain", mic_ms - remote_ms);
  }
  recorder::native() = recorder::NativeApi{};
  pulse.pactl({"unload-module", module.substr(0, module.find('\n'))});
}

}  // namespace
