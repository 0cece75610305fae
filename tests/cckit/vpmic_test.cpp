// The echo-cancelled microphone on the private sound server: the far end played on the default output reaches
// the microphone through a real echo path and is cancelled; the near talker keeps its level; devices, pause, start
// failures and a full disk.
#include "tests/cckit/capture_rig.h"
#include "tests/cckit/small_disk.h"
#include "tests/cckit/speech.h"

#include <atomic>
#include <cmath>

namespace {

using capture::json;
using capture::take;

std::atomic<float> g_secs{0.f};
std::atomic<int> g_meters{0};

void mic_meter(float secs, float) {
  g_secs.store(secs);
  g_meters.fetch_add(1);
}

class VPMicTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { capture::SharedRig::start({"speakers.monitor", "mic"}); }
  static void TearDownTestSuite() { capture::SharedRig::stop(); }
  void SetUp() override {
    ASSERT_TRUE(pulse_.ok());
    cck_rec_fault_reset();
    g_secs = 0.f;
    g_meters = 0;
  }
  void TearDown() override {
    take(cck_vpmic_stop());
    cck_rec_fault_reset();
  }

  json start(const std::string &path, const char *device = nullptr) {
    json request = {{"path", path}};
    if (device) request["device"] = device;
    return take(cck_vpmic_start(request.dump().c_str(), mic_meter));
  }
  bool running() {
    return capture::wait_for([] { return cck_vpmic_start_ms() != 0.0; });
  }
  // Loads a module for the scope of a test and unloads it by its index.
  std::string load(const std::vector<std::string> &args) {
    std::vector<std::string> all = {"load-module"};
    all.insert(all.end(), args.begin(), args.end());
    std::string index = pulse_.pactl(all).out;
    while (!index.empty() && index.back() == '\n') index.pop_back();
    return index;
  }

  // A successful start, or the reply that says why not.
  static ::testing::AssertionResult ok(const json &reply) {
    if (reply.value("ok", false)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "start answered " << reply.dump();
  }

  rig::PulseRig &pulse_ = capture::SharedRig::pulse();
  rig::TempDir dir_;
};

// First sample louder than `level` at or after `from`.
size_t onset(const std::vector<float> &samples, size_t from, float level = 0.02f) {
  for (size_t i = from; i < samples.size(); ++i)
    if (std::fabs(samples[i]) > level) return i;
  return samples.size();
}

TEST_F(VPMicTest, EchoOfTheOutputIsCancelledAndTheTalkerKept) {
  const std::string far = speech::make(dir_, "far", "en-us", speech::kFarText);
  const std::string near = speech::make(dir_, "near", "en-gb+f3", speech::kNearText);
  const size_t far_len = rig::read_wav(far).samples.size(), near_len = rig::read_wav(near).samples.size();
  ASSERT_GT(far_len, 5u * 48000);
  ASSERT_GT(near_len, 3u * 48000);
  // The room: what the speakers play reaches the microphone 60 ms later, always 60 ms, as in a room. (The
  // loopback's own rate adjustment is off: on a busy machine it misreads its latency and resamples to chase it,
  // moving the echo by milliseconds at a time, which no room does.)
  const std::string loopback =
      load({"module-loopback", "source=speakers.monitor", "sink=micsink", "latency_msec=60", "adjust_time=0",
            "source_dont_move=1", "sink_dont_move=1"});
  ASSERT_FALSE(loopback.empty());
  capture::sleep_ms(300);

  const std::string raw = dir_.file("raw.wav"), path = dir_.file("take.wav");
  rig::Child unprocessed = pulse_.record(raw, "mic");
  ASSERT_TRUE(ok(start(path)));
  ASSERT_TRUE(running());
  capture::sleep_ms(200);
  const double far_at = capture::now_ms();
  EXPECT_EQ(pulse_.play(far).wait(), 0);
  capture::sleep_ms(300);
  const double near_at = capture::now_ms();
  EXPECT_EQ(pulse_.play(near, "micsink").wait(), 0);
  capture::sleep_ms(300);
  const json stopped = take(cck_vpmic_stop());
  unprocessed.stop(SIGINT);
  pulse_.pactl({"unload-module", loopback});

  const rig::Wav mic = rig::read_wav(raw), take_wav = rig::read_wav(path);
  ASSERT_EQ(take_wav.rate, 48000);
  ASSERT_GT(mic.samples.size(), far_len + near_len);
  EXPECT_DOUBLE_EQ(stopped["durationSecs"].get<double>(), take_wav.samples.size() / 48000.0);

  // The take against the unprocessed microphone: both record the same source, so one offset lines them up, and
  // the talker (which nothing cancels) finds it. The clock only guesses where to look: a busy machine can start
  // a player late by a second, and a window placed by the clock would then measure echo the canceller has not had
  // its 2 s to learn.
  const size_t echo_at = onset(mic.samples, 0);
  const size_t mic_talk = onset(mic.samples, echo_at + far_len + 4800);
  const double take_began = stopped["startEpochMs"].get<double>();
  const auto near_by_clock = static_cast<size_t>(std::max(0.0, (near_at - take_began) * 48.0));
  const size_t take_talk =
      rig::best_match(mic.samples, mic_talk, take_wav.samples, onset(take_wav.samples, near_by_clock), 48000);
  ASSERT_GE(take_talk + echo_at, mic_talk) << "the take starts after the echo";
  const size_t far_in_take = take_talk + echo_at - mic_talk;
  std::printf("on the rig: the echo began %.0f ms after the far end's player was started, by the take's clock\n",
              double(far_in_take) / 48.0 - (far_at - take_began));

  // The echo from 2 s after its onset (the canceller converging) to 100 ms before its end.
  const size_t settle = 2 * 48000, echo_len = far_len - settle - 4800;
  const double mic_echo_db = rig::rms_db(mic.samples, echo_at + settle, echo_len);
  EXPECT_NEAR(mic_echo_db, rig::rms_db(rig::read_wav(far).samples, settle, echo_len), 3.0) << "no echo path";
  ASSERT_LE(far_in_take + settle + echo_len, take_wav.samples.size());
  const double take_echo_db = rig::rms_db(take_wav.samples, far_in_take + settle, echo_len);
#if defined(__SANITIZE_THREAD__)
  // The race checker's build runs the canceller at about half of real time's processor budget on a quiet machine;
  // on a busy one it falls behind and the server drops audio of either stream. There it checks the threads, and
  // the normal build checks how deep the echo is cancelled.
  constexpr bool kRealTime = false;
#else
  constexpr bool kRealTime = true;
#endif
  if (kRealTime) {
    EXPECT_LT(take_echo_db, mic_echo_db - 20.0) << "microphone " << mic_echo_db << " dBFS, take " << take_echo_db;
  }
  std::printf("on the rig: %.1f dB less echo; the take's stop answered %s\n", mic_echo_db - take_echo_db,
              stopped.dump().c_str());

  const size_t talk_len = near_len - 9600;
  EXPECT_NEAR(rig::rms_db(take_wav.samples, take_talk, talk_len), rig::rms_db(mic.samples, mic_talk, talk_len), 1.0);
}

TEST_F(VPMicTest, DoubleTalkWithoutAnEchoPathKeepsTheTalkersLevel) {
  // Headphones: the far end plays on the output and nothing of it reaches the microphone, while the host talks
  // over it. Every window of the host's voice keeps its level.
  const std::string far = speech::make(dir_, "far", "en-us", speech::kFarText);
  const std::string near = speech::make(dir_, "near", "en-gb+f3", speech::kNearText);
  const size_t near_len = rig::read_wav(near).samples.size();
  ASSERT_GT(near_len, 3u * 48000);
  const std::string raw = dir_.file("raw.wav"), path = dir_.file("take.wav");
  rig::Child unprocessed = pulse_.record(raw, "mic");
  ASSERT_TRUE(ok(start(path)));
  ASSERT_TRUE(running());
  capture::sleep_ms(200);
  rig::Child far_player = pulse_.play(far);
  capture::sleep_ms(1000);
  EXPECT_EQ(pulse_.play(near, "micsink").wait(), 0);
  EXPECT_EQ(far_player.wait(), 0);
  capture::sleep_ms(300);
  take(cck_vpmic_stop());
  unprocessed.stop(SIGINT);

  const rig::Wav mic = rig::read_wav(raw), take_wav = rig::read_wav(path);
  const size_t window = 48000, talk_len = near_len - 9600;
  const size_t mic_talk = onset(mic.samples, 0);
  const size_t take_talk = rig::best_match(mic.samples, mic_talk, take_wav.samples, onset(take_wav.samples, 0), window);
  ASSERT_LE(mic_talk + talk_len, mic.samples.size());
  ASSERT_LE(take_talk + talk_len, take_wav.samples.size());
  int windows = 0;
  double worst = 0, drift_ms = 0;
  for (size_t at = 0; at + window <= talk_len; at += window) {
    const double mic_db = rig::rms_db(mic.samples, mic_talk + at, window);
    if (mic_db < -40.0) continue;
    ++windows;
    // Each window where it lines up: a loaded machine can let the two recordings slip apart by a buffer, which
    // would compare different syllables rather than levels.
    const size_t take_at = rig::best_match(mic.samples, mic_talk + at, take_wav.samples, take_talk + at, window, 960);
    drift_ms = std::max(drift_ms, std::fabs((double(take_at) - double(take_talk + at)) / 48.0));
    const double diff = rig::rms_db(take_wav.samples, take_at, window) - mic_db;
    if (std::fabs(diff) > std::fabs(worst)) worst = diff;
  }
  EXPECT_GT(windows, 2);
  // The far end's buffers pair with other microphone frames from run to run (more so on a busy machine); whichever
  // they meet, the talker keeps its level.
  EXPECT_LT(std::fabs(worst), 1.0) << "worst window " << worst << " dB";
  std::printf("on the rig, double talk without echo: worst window %.2f dB (recordings slipped up to %.1f ms)\n", worst,
              drift_ms);
}

TEST_F(VPMicTest, ChosenDeviceByItsDescription) {
  // A second microphone, fed by its own sink, plays a tone; the default microphone hears nothing.
  const std::string sink = load({"module-null-sink", "sink_name=othersink", "rate=48000",
                                 "sink_properties=device.description=OtherFeed"});
  const std::string source = load({"module-remap-source", "source_name=othermic", "master=othersink.monitor",
                                   "source_properties=device.description=OtherMic"});
  ASSERT_FALSE(source.empty());
  rig::Child keeper = pulse_.record(dir_.file("keep.wav"), "othermic");
  const std::string tone = capture::tone(dir_, "tone.wav", 700, 0.6);

  struct Case {
    const char *device;
    bool hears_tone;
  };
  for (const Case c : {Case{"OtherMic", true}, Case{"No Such Microphone", false}, Case{nullptr, false}}) {
    SCOPED_TRACE(c.device ? c.device : "no device");
    const std::string path = dir_.file("take.wav");
    ASSERT_TRUE(ok(start(path, c.device)));
    ASSERT_TRUE(running());
    EXPECT_EQ(pulse_.play(tone, "othersink").wait(), 0);
    capture::sleep_ms(200);
    take(cck_vpmic_stop());
    const rig::Wav wav = rig::read_wav(path);
    ASSERT_GT(wav.samples.size(), 24000u);
    double loudest = -300;
    for (size_t at = 0; at + 9600 <= wav.samples.size(); at += 4800)
      loudest = std::max(loudest, rig::rms_db(wav.samples, at, 9600));
    if (c.hears_tone) EXPECT_GT(loudest, -15.0);
    else EXPECT_LT(loudest, -60.0);
  }
  keeper.stop(SIGINT);
  pulse_.pactl({"unload-module", source});
  pulse_.pactl({"unload-module", sink});
}

TEST_F(VPMicTest, PauseCountsOnlyKeptAudio) {
  const std::string path = dir_.file("take.wav"), heard = dir_.file("heard.wav");
  // A plain recording of the same microphone is the clock: how much audio the server delivered meanwhile. The wall
  // clock is not, on a busy machine the server may deliver late or in bursts.
  rig::Child beside = pulse_.record(heard, "mic");
  ASSERT_TRUE(ok(start(path)));
  ASSERT_TRUE(running());
  ASSERT_TRUE(capture::wait_for([] { return g_secs.load() > 0.5f; }, 120000));
  cck_vpmic_pause(true);
  ASSERT_TRUE(rig::PulseRig::wait_recorded_more(heard, 0.3));  // what was under way has arrived
  const float secs_at_pause = g_secs.load();
  ASSERT_TRUE(rig::PulseRig::wait_recorded_more(heard, 0.7));
  EXPECT_EQ(g_secs.load(), secs_at_pause);  // no meter counts paused audio
  cck_vpmic_pause(false);
  const double heard_at_resume = rig::PulseRig::recorded_secs(heard);
  ASSERT_TRUE(capture::wait_for([&] { return g_secs.load() > secs_at_pause + 1.0f; }, 120000));
  const json stopped = take(cck_vpmic_stop());
  const double heard_after_resume = rig::PulseRig::recorded_secs(heard) - heard_at_resume;
  beside.stop(SIGINT);
  const double secs = stopped["durationSecs"].get<double>();
  // After the pause the take grew (by more than a second, waited for above) by no more than the server delivered
  // since the resume: the paused second is not in it. The take may trail the recording beside it, the busier the
  // machine the more, so only the upper bound is a promise.
  EXPECT_LE(secs - secs_at_pause, heard_after_resume + 0.25);
  // The meter last reported what had been kept by then: the canceller's held end and a stretch the server dropped
  // near the end (kept as silence) are written at the stop without a meter of their own. The meter is a float.
  double lost = 0;
  for (const json &stretch : stopped.value("lostAudio", json::array())) lost += stretch.value("secs", 0.0);
  EXPECT_LE(g_secs.load(), secs + 1e-3);
  EXPECT_LE(secs - g_secs.load(), 0.05 + lost + 1e-3) << stopped.dump();
  EXPECT_DOUBLE_EQ(secs, rig::read_wav(path).samples.size() / 48000.0);
}

TEST_F(VPMicTest, StartFailures) {
  const std::string path = dir_.file("take.wav");
  ASSERT_TRUE(ok(start(path)));
  EXPECT_EQ(start(dir_.file("other.wav")),
            (json{{"error", "err.vpFailed"}, {"detail", "failed(\"vpmic already running\")"}}));
  ASSERT_TRUE(running());
  // The first take goes on: its meter counts past a fifth of a second (not a fixed sleep, which a busy machine
  // may spend before the first buffer arrives).
  EXPECT_TRUE(capture::wait_for([] { return g_secs.load() > 0.2f; }, 60000));
  EXPECT_GT(take(cck_vpmic_stop())["durationSecs"].get<double>(), 0.15);

  EXPECT_EQ(start(dir_.path()), (json{{"error", "err.vpFailed"}, {"detail", "failed(\"wav create\")"}}));
  {
    capture::NoServer none;
    const json reply = start(dir_.file("a.wav"));
    EXPECT_EQ(reply.value("error", ""), "err.vpFailed");
    EXPECT_EQ(reply.value("detail", "").rfind("failed(\"vp enable: ", 0), 0u) << reply;
  }
  {
    capture::LockedServer locked;
    if (locked.ok()) {
      EXPECT_EQ(start(dir_.file("b.wav")),
                (json{{"error", "err.vpFailed"}, {"detail", "failed(\"vp enable: Access denied\")"}}));
    }
  }
}

TEST_F(VPMicTest, FullDiskSetsTheFaultBitAndTheTakeGoesOn) {
  SmallDisk disk("64k");
  if (!disk.mounted()) GTEST_SKIP() << "no tmpfs (needs root)";
  const std::string path = disk.file("take.wav");
  ASSERT_TRUE(ok(start(path)));
  ASSERT_TRUE(running());
  EXPECT_TRUE(capture::wait_for([] { return cck_rec_fault() != 0; }));
  EXPECT_EQ(cck_rec_fault(), 1);
  const int meters = g_meters.load();
  capture::sleep_ms(400);
  EXPECT_GT(g_meters.load(), meters);  // still recording
  const json stopped = take(cck_vpmic_stop());
  const capture::TakeFile file = capture::take_file(path);
  // The answer counts what the file holds, not what was captured after the disk filled.
  EXPECT_DOUBLE_EQ(stopped["durationSecs"].get<double>(), file.data / 4 / 48000.0);
  EXPECT_DOUBLE_EQ(take(cck_vpmic_stop())["durationSecs"].get<double>(), file.data / 4 / 48000.0);
  EXPECT_EQ(file.riff, file.data + 36);
  EXPECT_LE(file.data, file.size - 44);
}

}  // namespace
