// The recording commands driven through corvocast-host on the private sound server, as the page drives them:
// solo and call takes, pause, meters, an unplugged and a silent microphone, a host killed mid-take, and input
// devices and gain checked with pactl.
#include "recorder/takes.h"
#include "tests/cckit/capture_rig.h"
#include "tests/host/host_process.h"
#include "tests/recorder/support.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <filesystem>
#include <map>
#include <sstream>
#include <thread>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using capture::wait_for;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using hosttest::HostProcess;

double secs_between(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

std::string read_text(const std::string &path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// One sound server for the suite with both sinks kept awake, and per test a fresh home for the host.
class RecordingHost : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { capture::SharedRig::start({"speakers.monitor", "micsink.monitor"}); }
  static void TearDownTestSuite() { capture::SharedRig::stop(); }
  static rig::PulseRig &pulse() { return capture::SharedRig::pulse(); }

  void SetUp() override {
    ASSERT_TRUE(pulse().ok());
    setenv("HOME", home_.path().c_str(), 1);
    setenv("XDG_DATA_HOME", home_.file("data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", home_.file("config").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", home_.file("run").c_str(), 1);
    fs::create_directories(home_.file("run"));
    fs::permissions(home_.file("run"), fs::perms::owner_all, fs::perm_options::replace);
  }
  void TearDown() override {
    pulse().pactl({"set-default-source", "mic"});
    pulse().pactl({"set-source-volume", "mic", "100%"});
  }

  std::string recordings() const {
    for (const auto &entry : fs::directory_iterator(home_.file("data")))
      if (entry.is_directory()) return entry.path().string() + "/recordings";
    return {};
  }
  std::vector<std::string> take_files() const {
    std::vector<std::string> out;
    const std::string folder = recordings();
    if (folder.empty() || !fs::exists(folder)) return out;
    for (const auto &entry : fs::directory_iterator(folder)) out.push_back(entry.path().filename().string());
    return out;
  }
  // Loads a pactl module and answers its index.
  std::string load(const std::vector<std::string> &args) {
    std::vector<std::string> all{"load-module"};
    all.insert(all.end(), args.begin(), args.end());
    const auto loaded = pulse().pactl(all);
    EXPECT_EQ(loaded.status, 0);
    return loaded.out.substr(0, loaded.out.find('\n'));
  }

  rig::TempDir home_, fixtures_;
};

TEST_F(RecordingHost, SoloTakeOfSpeech) {
  const std::string phrase = rectest::speech(fixtures_, "Welcome to the show. Today we talk about ravens and crows.");
  const std::string phrase48 = fixtures_.file("speech48.wav");
  ASSERT_EQ(rig::run({"sox", phrase, "-r", "48000", "-e", "floating-point", "-b", "32", phrase48}).status, 0);
  HostProcess host;
  const double epoch_before = capture::now_ms();
  const auto started = host.call("rec_start", {{"device", nullptr}, {"call", false}});
  ASSERT_TRUE(started.ok()) << started.line.dump();
  const std::string path = started.value();
  EXPECT_EQ(fs::path(path).parent_path(), fs::path(recordings()));
  EXPECT_EQ(host.call("rec_start", {{"device", nullptr}, {"call", false}}).error(), "err.recActive");

  rig::Child player = pulse().play(phrase, rig::PulseRig::kMicFeedSink);
  EXPECT_EQ(player.wait(), 0);
  capture::sleep_ms(300);
  // A scan and a clean-up while the take records leave it alone.
  const auto listed = host.call("recoverable_recordings");
  ASSERT_TRUE(listed.ok()) << listed.line.dump();
  EXPECT_EQ(listed.value(), json::array());
  EXPECT_FALSE(fs::exists(recorder::recovery_marker(path)));
  EXPECT_EQ(host.call("clear_recording_backups").error(), "err.recActive");
  EXPECT_TRUE(fs::exists(path));

  const auto stopped = host.call("rec_stop");
  ASSERT_TRUE(stopped.ok()) << stopped.line.dump();
  const json &done = stopped.value();
  EXPECT_EQ(done["path"], path);
  EXPECT_FALSE(done.contains("remotePath"));
  EXPECT_EQ(done["remoteStartMs"], 0.0);
  const double secs = done["durationSecs"].get<double>();
  // The take runs from the start's answer to the stop's request at least, and no longer than the whole exchange.
  EXPECT_GE(secs, secs_between(started.answered, stopped.sent) - 0.3);
  EXPECT_LE(secs, secs_between(started.sent, stopped.answered) + 0.05);
  const double mic_start = done["micStartMs"].get<double>();
  EXPECT_GE(mic_start, epoch_before);
  EXPECT_LE(mic_start, epoch_before + 1000 * secs_between(started.sent, started.answered) + 2000);
  EXPECT_EQ(read_text(recorder::recovery_marker(path)), recorder::starts_marker(mic_start, 0));

  const rig::Wav take = rig::read_wav(path);
  ASSERT_EQ(take.rate, 48000);
  EXPECT_NEAR(take.samples.size() / 48000.0, secs, 0.001);
  EXPECT_GT(rectest::best_correlation(take.samples, rig::read_wav(phrase48).samples, 48000), 0.9);

  // A meter after each buffer that completes 50 ms of audio since the last: with the server's 20 ms buffers that is
  // one per 60 ms, about 17 a second; never more than 20.
  const auto meters = host.events_between("rec-meter", started.sent, stopped.answered);
  EXPECT_GE(static_cast<double>(meters.size()), secs * 13);
  EXPECT_LE(static_cast<double>(meters.size()), secs * 20 + 1);
  double last = 0, loudest = 0;
  for (const auto &m : meters) {
    const json &p = m.value["payload"];
    EXPECT_FALSE(p.contains("remotePeak"));
    EXPECT_GE(p["secs"].get<double>(), last);
    last = p["secs"].get<double>();
    loudest = std::max(loudest, p["peak"].get<double>());
  }
  EXPECT_NEAR(last, secs, 0.06);
  EXPECT_GT(loudest, 0.1);
  EXPECT_TRUE(host.events("rec-error").empty());
  EXPECT_EQ(host.call("rec_stop").error(), "err.generic");
}

TEST_F(RecordingHost, PauseLeavesThePausedTimeOut) {
  HostProcess host;
  const auto started = host.call("rec_start", {{"call", false}});
  ASSERT_TRUE(started.ok()) << started.line.dump();
  capture::sleep_ms(1000);
  const auto paused = host.call("rec_pause", {{"on", true}});
  ASSERT_TRUE(paused.ok()) << paused.line.dump();
  capture::sleep_ms(300);  // meters of audio already queued may still arrive
  const size_t meters_before = host.events("rec-meter").size();
  capture::sleep_ms(1200);
  EXPECT_EQ(host.events("rec-meter").size(), meters_before);
  const auto resumed = host.call("rec_pause", {{"on", false}});
  ASSERT_TRUE(resumed.ok()) << resumed.line.dump();
  capture::sleep_ms(1000);
  const auto stopped = host.call("rec_stop");
  ASSERT_TRUE(stopped.ok()) << stopped.line.dump();
  const double secs = stopped.value()["durationSecs"].get<double>();
  const double longest_pause = secs_between(paused.sent, resumed.answered);
  const double shortest_pause = secs_between(paused.answered, resumed.sent);
  EXPECT_GE(secs, secs_between(started.answered, stopped.sent) - longest_pause - 0.3);
  EXPECT_LE(secs, secs_between(started.sent, stopped.answered) - shortest_pause + 0.05);
  EXPECT_GT(host.events("rec-meter").size(), meters_before);  // recording again after the pause
}

// A host frozen for longer than the sound server keeps audio (about 11 s of this rig's stereo microphone): the
// take still runs as long as the time it recorded, and whatever the server dropped is silence in the take, marked
// in its recovery marker and told once with "rec-error".
TEST_F(RecordingHost, FrozenHostKeepsTheTakeWholeOrMarksTheGap) {
  // A tone into the microphone throughout, so only a filled gap can be silent.
  const std::string tone = rectest::tone(fixtures_, 440, 60, 0.3, "tone.wav");
  rig::Child player = pulse().play(tone, rig::PulseRig::kMicFeedSink);
  HostProcess host;
  const auto started = host.call("rec_start", {{"call", false}});
  ASSERT_TRUE(started.ok()) << started.line.dump();
  capture::sleep_ms(3000);
  ASSERT_EQ(::kill(host.pid(), SIGSTOP), 0);
  capture::sleep_ms(15000);
  ASSERT_EQ(::kill(host.pid(), SIGCONT), 0);
  capture::sleep_ms(4000);
  const auto stopped = host.call("rec_stop");
  ASSERT_TRUE(stopped.ok()) << stopped.line.dump();
  const std::string path = stopped.value()["path"];
  const double secs = stopped.value()["durationSecs"].get<double>();
  EXPECT_GE(secs, secs_between(started.answered, stopped.sent) - 0.5);
  EXPECT_LE(secs, secs_between(started.sent, stopped.answered) + 0.5);

  const json marker = json::parse(read_text(recorder::recovery_marker(path)), nullptr, false);
  ASSERT_TRUE(marker.is_object()) << read_text(recorder::recovery_marker(path));
  const rig::Wav take = rig::read_wav(path);
  ASSERT_EQ(take.rate, 48000);
  double lost = 0;
  for (const auto &stretch : marker.value("lostAudio", json::array())) {
    const double at = stretch["atSecs"].get<double>(), length = stretch["secs"].get<double>();
    lost += length;
    ASSERT_LE(at + length, secs + 0.01);
    EXPECT_LT(rig::rms_db(take.samples, size_t((at + 0.01) * 48000), size_t((length - 0.02) * 48000)), -90) << at;
    if (at > 0.5) EXPECT_GT(rig::rms_db(take.samples, size_t((at - 0.5) * 48000), 24000), -20) << at;
  }
  const auto errors = host.events("rec-error");
  if (lost > 0) {
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].value["payload"], "err.recLost");
    // What the server dropped: the freeze less what it keeps, give or take the timing of the freeze.
    EXPECT_GT(lost, 1.0);
    EXPECT_LT(lost, 8.0);
  } else {
    EXPECT_TRUE(errors.empty());
  }
  // Nothing but the filled gaps is silent: the tone runs through the rest of the take.
  const double filled = lost;
  size_t silent_windows = 0;
  for (size_t at = 4800; at + 4800 <= take.samples.size(); at += 4800)
    if (rig::rms_db(take.samples, at, 4800) < -60) ++silent_windows;
  EXPECT_LE(silent_windows * 0.1, filled + 0.3);
}

TEST_F(RecordingHost, CallTakeRecordsBothSides) {
  const std::string far = rectest::tone(fixtures_, 440, 1.5, 0.5, "far.wav");
  const std::string near = rectest::tone(fixtures_, 1000, 1.5, 0.5, "near.wav");
  HostProcess host;
  const auto tap = host.call("tap_supported");
  ASSERT_TRUE(tap.ok()) << tap.line.dump();
  ASSERT_EQ(tap.value(), true);
  const auto started = host.call("rec_start", {{"call", true}});
  ASSERT_TRUE(started.ok()) << started.line.dump();
  rig::Child a = pulse().play(far, rig::PulseRig::kSystemSink);
  rig::Child b = pulse().play(near, rig::PulseRig::kMicFeedSink);
  EXPECT_EQ(a.wait(), 0);
  EXPECT_EQ(b.wait(), 0);
  capture::sleep_ms(300);
  const auto stopped = host.call("rec_stop");
  ASSERT_TRUE(stopped.ok()) << stopped.line.dump();
  const json &done = stopped.value();
  const std::string path = started.value();
  EXPECT_EQ(done["path"], path);
  ASSERT_TRUE(done.contains("remotePath")) << done.dump();
  EXPECT_EQ(done["remotePath"], recorder::far_side_name(path));
  EXPECT_TRUE(fs::exists(path));
  ASSERT_TRUE(fs::exists(done["remotePath"].get<std::string>()));
  const double mic_start = done["micStartMs"].get<double>(), remote_start = done["remoteStartMs"].get<double>();
  EXPECT_GT(mic_start, 0);
  EXPECT_GT(remote_start, 0);
  // Each side is stamped with when its first sample was captured: the two need not start together.
  EXPECT_LT(std::abs(mic_start - remote_start), 2000);
  EXPECT_EQ(read_text(recorder::recovery_marker(path)), recorder::starts_marker(mic_start, remote_start));
  const double secs = done["durationSecs"].get<double>();
  EXPECT_GE(secs, secs_between(started.answered, stopped.sent) - 0.3);
  EXPECT_LE(secs, secs_between(started.sent, stopped.answered) + 0.05);

  // The far side holds what the system played.
  const auto remote = rig::read_wav(done["remotePath"]);
  ASSERT_GT(remote.samples.size(), static_cast<size_t>(remote.rate));
  const rig::Loudest loudest = rig::loudest_window(remote.samples, remote.rate / 2, remote.rate / 10);
  EXPECT_GT(loudest.db, -15);
  EXPECT_NEAR(rig::dominant_frequency(remote.samples, remote.rate, loudest.at, remote.rate / 2), 440, 3);
  const auto mic = rig::read_wav(path);
  EXPECT_NEAR(mic.samples.size() / static_cast<double>(mic.rate), secs, 0.05);

  // Meters in a call carry the far side, and they heard it.
  const auto meters = host.events_between("rec-meter", started.sent, stopped.answered);
  EXPECT_NEAR(static_cast<double>(meters.size()), secs * 20, secs * 20 * 0.2);
  double far_peak = 0;
  for (const auto &m : meters) {
    ASSERT_TRUE(m.value["payload"].contains("remotePeak")) << m.value.dump();
    far_peak = std::max(far_peak, m.value["payload"]["remotePeak"].get<double>());
  }
  EXPECT_GT(far_peak, 0.3);
  EXPECT_TRUE(host.events("rec-error").empty());
}

TEST_F(RecordingHost, UnpluggedMicrophoneKeepsTheTake) {
  const std::string module = load({"module-remap-source", "source_name=usbmic", "master=micsink.monitor",
                                   "source_properties=device.description=UsbMic"});
  HostProcess host;
  const auto started = host.call("rec_start", {{"device", "UsbMic"}, {"call", false}});
  ASSERT_TRUE(started.ok()) << started.line.dump();
  capture::sleep_ms(1000);
  const auto unplug_from = Clock::now();
  ASSERT_EQ(pulse().pactl({"unload-module", module}).status, 0);
  const auto unplug_to = Clock::now();
  ASSERT_TRUE(wait_for([&] { return !host.events("rec-error").empty(); }, 15000));
  capture::sleep_ms(1000);  // a second report would come by now
  const auto errors = host.events("rec-error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].value["payload"], "err.micDisconnected");
  // The take stays registered until the user stops it, and keeps what was captured.
  EXPECT_EQ(host.call("mic_monitor_start", {{"device", nullptr}}).error(), "err.recActive");
  const auto stopped = host.call("rec_stop");
  ASSERT_TRUE(stopped.ok()) << stopped.line.dump();
  const double secs = stopped.value()["durationSecs"].get<double>();
  EXPECT_GE(secs, secs_between(started.answered, unplug_from) - 0.3);
  EXPECT_LE(secs, secs_between(started.sent, unplug_to) + 0.05);
  const std::string path = started.value();
  EXPECT_TRUE(fs::exists(recorder::recovery_marker(path)));
  EXPECT_EQ(rig::read_wav(path).samples.size(), static_cast<size_t>(std::lround(secs * 48000)));
}

TEST_F(RecordingHost, SourceThatDeliversNothingRefusesTheStart) {
  const std::string module = load({"module-pipe-source", "source_name=dead", "file=" + fixtures_.file("dead.fifo"),
                                   "format=s16le", "rate=48000", "channels=1",
                                   "source_properties=device.description=DeadMic"});
  HostProcess host;
  const auto started = host.call("rec_start", {{"device", "DeadMic"}, {"call", false}}, 60000);
  EXPECT_EQ(started.error(), "err.noMic") << started.line.dump();
  // It waited for the start report the full time before it gave up.
  EXPECT_GE(secs_between(started.sent, started.answered), 11.5);
  EXPECT_TRUE(take_files().empty());  // no empty take is left behind
  EXPECT_EQ(host.call("rec_stop").error(), "err.generic");
  pulse().pactl({"unload-module", module});
}

TEST_F(RecordingHost, KilledHostLeavesARecoverableTake) {
  std::string path;
  double recorded = 0, recorded_most = 0;
  {
    HostProcess host;
    const auto started = host.call("rec_start", {{"call", false}});
    ASSERT_TRUE(started.ok()) << started.line.dump();
    path = started.value();
    capture::sleep_ms(2000);
    const auto before_kill = Clock::now();
    host.kill9();
    recorded = secs_between(started.answered, before_kill);
    recorded_most = secs_between(started.sent, Clock::now());
  }
  EXPECT_FALSE(fs::exists(recorder::recovery_marker(path)));

  HostProcess host;
  const auto listed = host.call("recoverable_recordings");
  ASSERT_TRUE(listed.ok()) << listed.line.dump();
  ASSERT_EQ(listed.value().size(), 1u) << listed.line.dump();
  const json &take = listed.value()[0];
  EXPECT_EQ(take["path"], path);
  EXPECT_FALSE(take.contains("remotePath"));
  EXPECT_FALSE(take.contains("micStartMs"));
  // Audio still queued for the disk when the process died is lost; a little under the time it ran.
  EXPECT_GE(take["durationSecs"].get<double>(), recorded - 0.5);
  EXPECT_LE(take["durationSecs"].get<double>(), recorded_most + 0.05);
  EXPECT_EQ(read_text(recorder::recovery_marker(path)), "interrupted\n");
  EXPECT_NEAR(rig::read_wav(path).samples.size() / 48000.0, take["durationSecs"].get<double>(), 0.01);

  EXPECT_TRUE(host.call("acknowledge_recovery", {{"path", path}}).ok());
  EXPECT_EQ(host.call("recoverable_recordings").value(), json::array());
  EXPECT_TRUE(fs::exists(path));
  EXPECT_FALSE(fs::exists(recorder::recovery_marker(path)));
}

json device_named(const json &list, const std::string &name) {
  for (const auto &d : list)
    if (d["name"] == name) return d;
  return nullptr;
}

// The mean rmsDb of "mic-level" while a tone plays into the microphone.
double monitored_rms(HostProcess &host, rig::PulseRig &pulse, const std::string &tone) {
  EXPECT_TRUE(host.call("mic_monitor_start", {{"device", nullptr}}).ok());
  rig::Child player = pulse.play(tone, rig::PulseRig::kMicFeedSink);
  capture::sleep_ms(800);
  const auto from = Clock::now();
  capture::sleep_ms(700);
  const auto levels = host.events_between("mic-level", from, Clock::now());
  player.stop();
  host.call("mic_monitor_stop");
  double sum = 0;
  for (const auto &l : levels) sum += l.value["payload"]["rmsDb"].get<double>();
  return levels.empty() ? -200 : sum / levels.size();
}

TEST_F(RecordingHost, DevicesAndGainAgainstPactl) {
  HostProcess host;
  auto listed = host.call("rec_devices");
  ASSERT_TRUE(listed.ok()) << listed.line.dump();
  const json mic = device_named(listed.value(), "TestMic");
  ASSERT_TRUE(mic.is_object()) << listed.line.dump();
  EXPECT_EQ(mic, json::parse(R"({"name":"TestMic","default":true,"sampleRate":48000,"gain":true})"));
  for (const auto &d : listed.value()) EXPECT_EQ(d["name"].get<std::string>().find("Monitor"), std::string::npos);

  const std::string module = load({"module-remap-source", "source_name=mic2", "master=micsink.monitor",
                                   "source_properties=device.description=SecondMic"});
  ASSERT_EQ(pulse().pactl({"set-default-source", "mic2"}).status, 0);
  listed = host.call("rec_devices");
  EXPECT_EQ(device_named(listed.value(), "SecondMic")["default"], true);
  EXPECT_EQ(device_named(listed.value(), "TestMic")["default"], false);
  ASSERT_EQ(pulse().pactl({"set-default-source", "mic"}).status, 0);
  pulse().pactl({"unload-module", module});

  const std::string tone = rectest::tone(fixtures_, 1000, 4, 0.5, "tone.wav");
  const double full = monitored_rms(host, pulse(), tone);
  EXPECT_NEAR(full, -9.03, 1.0);  // a 0.5 sine
  const auto set = host.call("mic_gain_set", {{"device", "TestMic"}, {"value", 0.5}});
  ASSERT_TRUE(set.ok()) << set.line.dump();
  EXPECT_EQ(set.value(), 0.5);
  EXPECT_NE(pulse().pactl({"get-source-volume", "mic"}).out.find(" 50%"), std::string::npos);
  EXPECT_EQ(host.call("mic_gain_get", {{"device", nullptr}}).value(), 0.5);
  // The server's volume curve is cubic: half the slider is about -18 dB.
  EXPECT_NEAR(monitored_rms(host, pulse(), tone) - full, -18.06, 1.0);

  // Out-of-range values are clamped; what pactl sets is what the commands read.
  ASSERT_EQ(pulse().pactl({"set-source-volume", "mic", "25%"}).status, 0);
  EXPECT_EQ(host.call("mic_gain_get", {{"device", "TestMic"}}).value(), 0.25);
  EXPECT_EQ(host.call("mic_gain_set", {{"device", nullptr}, {"value", 1.5}}).value(), 1.0);
  EXPECT_NE(pulse().pactl({"get-source-volume", "mic"}).out.find(" 100%"), std::string::npos);

  EXPECT_EQ(host.call("mic_gain_set", {{"device", "NoSuchMic"}, {"value", 0.5}}).error(), "err.gainUnsupported");
  const auto unknown = host.call("mic_gain_get", {{"device", "NoSuchMic"}});
  ASSERT_TRUE(unknown.ok()) << unknown.line.dump();
  EXPECT_TRUE(unknown.value().is_null());
}

TEST_F(RecordingHost, NoInputDevice) {
  // A server with outputs only: its default source is a monitor, which is no input device.
  rig::PulseRig outputs_only;
  ASSERT_TRUE(outputs_only.ok());
  const auto modules = outputs_only.pactl({"list", "short", "modules"}).out;
  std::istringstream rows(modules);
  for (std::string row; std::getline(rows, row);) {
    if (row.find("module-remap-source") == std::string::npos) continue;
    ASSERT_EQ(outputs_only.pactl({"unload-module", row.substr(0, row.find('\t'))}).status, 0);
  }
  const std::vector<std::pair<std::string, std::string>> servers = {
      {"no sound server", "unix:" + fixtures_.file("nothing-here")},
      {"outputs only", outputs_only.server()},
  };
  for (const auto &[what, server] : servers) {
    SCOPED_TRACE(what);
    HostProcess host({{"PULSE_SERVER", server}});
    EXPECT_EQ(host.call("rec_devices").value(), json::array());
    const auto gain = host.call("mic_gain_get", {{"device", nullptr}});
    ASSERT_TRUE(gain.ok()) << gain.line.dump();
    EXPECT_TRUE(gain.value().is_null());
    EXPECT_EQ(host.call("mic_gain_set", {{"device", nullptr}, {"value", 0.5}}).error(), "err.noMic");
    EXPECT_EQ(host.call("mic_monitor_start", {{"device", nullptr}}).error(), "err.noMic");
    EXPECT_EQ(host.call("rec_start", {{"device", nullptr}, {"call", false}}).error(), "err.noMic");
    EXPECT_TRUE(take_files().empty());
    if (what == "outputs only") {
      // The echo-cancelled microphone has no input either; its plain fallback then refuses as above.
      EXPECT_EQ(host.call("rec_start", {{"call", true}}).error(), "err.noMic");
      EXPECT_TRUE(take_files().empty());
    }
  }
}

}  // namespace

namespace {

// A sound server that stops answering (frozen) holds nothing up: the window's quick commands answer at once
// while the system-audio check waits for it, and that check and a call's start give up within their limit.
TEST_F(RecordingHost, FrozenServerDoesNotHoldUpTheWindow) {
  rig::PulseRig frozen;  // a server of its own, which this process and the host talk to while it lives
  ASSERT_TRUE(frozen.ok());
  HostProcess host;
  ASSERT_TRUE(host.call("save_dir").ok());
  ASSERT_EQ(::kill(frozen.pid(), SIGSTOP), 0);
  struct Thaw {
    pid_t pid;
    ~Thaw() { ::kill(pid, SIGCONT); }
  } thaw{frozen.pid()};

  const auto tap_sent = Clock::now();
  const int tap = host.send("tap_supported");
  capture::sleep_ms(200);
  for (const char *quick : {"save_dir", "storage_info", "recoverable_recordings"}) {
    const auto answer = host.call(quick);
    EXPECT_TRUE(answer.ok()) << quick << ": " << answer.line.dump();
    EXPECT_LT(secs_between(answer.sent, answer.answered), 2.0) << quick;
  }
  const auto supported = host.wait(tap, 30000);
  ASSERT_TRUE(supported.ok()) << supported.line.dump();
  EXPECT_EQ(supported.value(), false);
  EXPECT_LT(secs_between(tap_sent, supported.answered), 12.0);

  const auto call = host.call("rec_start", {{"call", true}}, 60000);
  EXPECT_FALSE(call.ok()) << call.line.dump();
  EXPECT_LT(secs_between(call.sent, call.answered), 20.0);
  EXPECT_TRUE(take_files().empty());
}

// The output device goes away mid-call: the far side can no longer be recorded, and the page is told.
TEST_F(RecordingHost, OutputGoneMidCallIsReported) {
  const std::string sink =
      load({"module-null-sink", "sink_name=headset", "rate=48000", "sink_properties=device.description=Headset"});
  ASSERT_EQ(pulse().pactl({"set-default-sink", "headset"}).status, 0);
  rig::Child keeper = pulse().record(fixtures_.file("keep.wav"), "headset.monitor");
  HostProcess host;
  const auto started = host.call("rec_start", {{"call", true}});
  ASSERT_TRUE(started.ok()) << started.line.dump();
  capture::sleep_ms(1000);
  ASSERT_EQ(pulse().pactl({"unload-module", sink}).status, 0);
  pulse().pactl({"set-default-sink", rig::PulseRig::kSystemSink});
  ASSERT_TRUE(wait_for([&] { return !host.events("rec-error").empty(); }, 15000));
  capture::sleep_ms(500);
  const auto errors = host.events("rec-error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].value["payload"], "err.tapStopped");
  const auto stopped = host.call("rec_stop");
  ASSERT_TRUE(stopped.ok()) << stopped.line.dump();
  EXPECT_TRUE(fs::exists(stopped.value()["remotePath"].get<std::string>()));
  keeper.stop(SIGINT);
}

}  // namespace
