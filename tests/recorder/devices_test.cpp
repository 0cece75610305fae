// Input devices, gain and the level monitor against the sound server, checked with pactl.
#include "recorder/devices.h"
#include "recorder/lifecycle.h"
#include "recorder/monitor.h"
#include "tests/recorder/support.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sys/stat.h>

namespace {

using rectest::sleep_ms;

class Devices : public rectest::SoundServerSuite {
 protected:
  void TearDown() override {
    recorder::stop_monitor();
    recorder::rec_cancel();
    pulse_->pactl({"set-source-volume", "mic", "100%"});
    pulse_->pactl({"set-default-source", "mic"});
  }
  rig::TempDir dir_;
  rectest::DataFolderHook data_{dir_.file("data")};
  rectest::Events events_;
};

cc::json find(const cc::json &list, const std::string &name) {
  for (const auto &d : list)
    if (d["name"] == name) return d;
  return nullptr;
}

TEST_F(Devices, ListFollowsTheServer) {
  auto list = recorder::rec_devices();
  const auto mic = find(list, "TestMic");
  ASSERT_TRUE(mic.is_object()) << list.dump();
  EXPECT_EQ(mic["default"], true);
  EXPECT_EQ(mic["sampleRate"], 48000);
  EXPECT_EQ(mic["gain"], true);
  for (const auto &d : list) EXPECT_EQ(d["name"].get<std::string>().find("Monitor"), std::string::npos);

  const auto loaded = pulse_->pactl({"load-module", "module-remap-source", "source_name=mic2",
                                     "master=micsink.monitor", "source_properties=device.description=SecondMic"});
  ASSERT_EQ(loaded.status, 0);
  ASSERT_EQ(pulse_->pactl({"set-default-source", "mic2"}).status, 0);
  list = recorder::rec_devices();
  EXPECT_EQ(find(list, "SecondMic")["default"], true);
  EXPECT_EQ(find(list, "TestMic")["default"], false);
  pulse_->pactl({"unload-module", loaded.out.substr(0, loaded.out.find('\n'))});
}

// A fresh stream on the rig's null sinks gets its first audio only when the sink's current (long) block ends.
bool first_live_level(rectest::Events &events) {
  return rig::wait_until([&] {
    for (const auto &l : events.payloads("mic-level"))
      if (l["live"] == true) return true;
    return false;
  });
}

// Waits for `count` levels of a tone that has begun to play (above the silence floor), leaving out the two that
// may hold its onset; empty when they do not come in time. The tones outlast any such wait.
std::vector<cc::json> tone_levels(rectest::Events &events, size_t count) {
  std::vector<cc::json> steady;
  rig::wait_until([&] {
    const auto levels = events.payloads("mic-level");
    size_t onset = 0;
    while (onset < levels.size() && levels[onset]["rmsDb"].get<double>() < -60) ++onset;
    if (levels.size() < onset + 2 + count) return false;
    steady.assign(levels.begin() + static_cast<long>(onset + 2), levels.begin() + static_cast<long>(onset + 2 + count));
    return true;
  });
  return steady;
}

// The level of a steady tone as the monitor reports it.
double monitored_rms(rig::PulseRig &pulse, rectest::Events &events, const std::string &tone) {
  events.clear();
  EXPECT_TRUE(recorder::mic_monitor_start(std::nullopt).ok());
  EXPECT_TRUE(first_live_level(events));
  events.clear();
  rig::Child player = pulse.play(tone, rig::PulseRig::kMicFeedSink);
  const auto levels = tone_levels(events, 8);
  EXPECT_TRUE(player.running()) << "the tone ended before its levels came in";
  player.stop();
  recorder::stop_monitor();
  if (levels.empty()) return -200;
  double sum = 0;
  for (const auto &l : levels) sum += l["rmsDb"].get<double>();
  return sum / levels.size();
}

TEST_F(Devices, GainAgainstPactl) {
  const std::string tone = rectest::tone(dir_, 1000, 12, 0.5, "tone.wav");
  const double full = monitored_rms(*pulse_, events_, tone);
  EXPECT_NEAR(full, -9.03, 1.0);  // a 0.5 sine

  const auto set = recorder::mic_gain_set("TestMic", 0.5);
  ASSERT_TRUE(set.ok()) << set.error();
  EXPECT_FLOAT_EQ(*set, 0.5f);
  EXPECT_NE(pulse_->pactl({"get-source-volume", "mic"}).out.find(" 50%"), std::string::npos);
  EXPECT_FLOAT_EQ(*recorder::mic_gain_get(std::nullopt), 0.5f);
  // The server's volume curve is cubic: half the slider is about -18 dB.
  EXPECT_NEAR(monitored_rms(*pulse_, events_, tone) - full, -18.06, 1.0);

  EXPECT_FLOAT_EQ(*recorder::mic_gain_set(std::nullopt, 1.5), 1.0f);
  // Boosted above 100 % in the sound settings: the gain reads as full, never above.
  ASSERT_EQ(pulse_->pactl({"set-source-volume", "mic", "150%"}).status, 0);
  EXPECT_FLOAT_EQ(*recorder::mic_gain_get(std::nullopt), 1.0f);
  EXPECT_FLOAT_EQ(*recorder::mic_gain_get("TestMic"), 1.0f);
  EXPECT_FLOAT_EQ(*recorder::mic_gain_set(std::nullopt, -0.2), 0.0f);
  EXPECT_NE(pulse_->pactl({"get-source-volume", "mic"}).out.find(" 0%"), std::string::npos);
  EXPECT_EQ(recorder::mic_gain_set("NoSuchMic", 0.5).error(), "err.gainUnsupported");
  EXPECT_FALSE(recorder::mic_gain_get("NoSuchMic"));
}

TEST_F(Devices, LevelMonitor) {
  const std::string tone = rectest::tone(dir_, 1000, 12, 1.0, "full.wav");
  ASSERT_TRUE(recorder::mic_monitor_start(std::nullopt).ok());
  // Digital silence first: the floor.
  ASSERT_TRUE(first_live_level(events_));
  auto levels = events_.payloads("mic-level");
  ASSERT_FALSE(levels.empty());
  EXPECT_EQ(levels.back()["peakDb"], -100.0);
  EXPECT_EQ(levels.back()["live"], true);
  events_.clear();
  rig::Child player = pulse_->play(tone, rig::PulseRig::kMicFeedSink);
  ASSERT_FALSE(tone_levels(events_, 2).empty());
  // About 15 events a second: never more than one per 66 ms of the wall time measured, and a steady stream (a
  // loaded machine stretches the monitor's sleeps, so fewer is no fault).
  events_.clear();
  const auto t0 = std::chrono::steady_clock::now();
  sleep_ms(1000);
  const size_t counted = events_.count("mic-level");
  const double at_most = rig::seconds_since(t0) / 0.066 + 1;
  EXPECT_LE(static_cast<double>(counted), at_most);
  EXPECT_GE(static_cast<double>(counted), at_most / 3);
  levels = events_.payloads("mic-level");
  EXPECT_TRUE(player.running()) << "the tone ended before its levels came in";
  ASSERT_FALSE(levels.empty());
  EXPECT_NEAR(levels.back()["peakDb"].get<double>(), 0.0, 0.5);
  EXPECT_NEAR(levels.back()["rmsDb"].get<double>(), -3.01, 0.5);

  // A take stops the monitor; the monitor refuses to start during a take. The monitor's last word is the floor.
  ASSERT_TRUE(recorder::rec_start(std::nullopt, false).ok());
  EXPECT_EQ(recorder::mic_monitor_start(std::nullopt).error(), "err.recActive");
  EXPECT_TRUE(rig::wait_until([&] {
    levels = events_.payloads("mic-level");
    return !levels.empty() && levels.back()["live"] == false;
  }));
  ASSERT_FALSE(levels.empty());
  EXPECT_EQ(levels.back(), (cc::json{{"peakDb", -100.0}, {"rmsDb", -100.0}, {"live", false}}));
  recorder::rec_cancel();
  player.stop();
}

TEST_F(Devices, MonitorEndsByItself) {
  recorder::timeouts().monitor_max = std::chrono::seconds(3);
  // A plain recording of the same input shows how much audio the server delivered meanwhile.
  const std::string heard = dir_.file("heard.wav");
  rig::Child beside = pulse_->record(heard, rig::PulseRig::kMicSource);
  ASSERT_TRUE(recorder::mic_monitor_start(std::nullopt).ok());
  ASSERT_TRUE(first_live_level(events_));
  ASSERT_TRUE(rig::wait_until([&] {
    const auto levels = events_.payloads("mic-level");
    return !levels.empty() && levels.back()["live"] == false;
  }));
  const size_t seen = events_.count("mic-level");
  // A running monitor would have reported several times in the next 0.3 s of the input.
  ASSERT_TRUE(rig::PulseRig::wait_recorded_more(heard, 0.3));
  EXPECT_EQ(events_.count("mic-level"), seen);
  beside.stop(SIGINT);
}

TEST_F(Devices, PermissionStates) {
  auto saved = recorder::hooks().mic_status;
  for (const auto &[status, key] : {std::pair{0, "err.micNotAsked"}, {1, "err.micDenied"}, {2, "err.micDenied"}}) {
    recorder::hooks().mic_status = [status = status] { return status; };
    EXPECT_TRUE(recorder::rec_devices().empty());
    EXPECT_FALSE(recorder::mic_gain_get(std::nullopt));
    EXPECT_EQ(recorder::mic_gain_set(std::nullopt, 0.5).error(), key);
    EXPECT_EQ(recorder::mic_monitor_start(std::nullopt).error(), key);
  }
  recorder::hooks().mic_status = saved;
}

TEST_F(Devices, NoSoundServerIsNoMicrophone) {
  const std::string server = std::getenv("PULSE_SERVER");
  ::setenv("PULSE_SERVER", ("unix:" + dir_.file("nothing-here")).c_str(), 1);
  EXPECT_TRUE(recorder::rec_devices().empty());
  EXPECT_FALSE(recorder::mic_gain_get(std::nullopt));
  EXPECT_EQ(recorder::mic_gain_set(std::nullopt, 0.5).error(), "err.noMic");
  EXPECT_EQ(recorder::mic_monitor_start(std::nullopt).error(), "err.noMic");
  EXPECT_EQ(recorder::rec_start(std::nullopt, false).error(), "err.noMic");
  EXPECT_TRUE(std::filesystem::is_empty(data_.recordings()));
  EXPECT_EQ(events_.count("mic-level"), 0u);
  ::setenv("PULSE_SERVER", server.c_str(), 1);
}

TEST_F(Devices, SoundSettingsOpenWithoutAShell) {
  // A stand-in pavucontrol on PATH notes its arguments.
  const std::string bin = dir_.file("bin");
  std::filesystem::create_directories(bin);
  const std::string note = dir_.file("args");
  {
    std::ofstream script(bin + "/pavucontrol");
    script << "#!/bin/sh\necho \"$@\" >> '" << note << "'\n";
  }
  ::chmod((bin + "/pavucontrol").c_str(), 0755);
  const std::string path = std::getenv("PATH");
  ::setenv("PATH", (bin + ":" + path).c_str(), 1);
  EXPECT_TRUE(recorder::open_mic_settings("audio").ok());
  EXPECT_TRUE(recorder::open_mic_settings("Audio").ok());
  EXPECT_TRUE(recorder::open_mic_settings(std::nullopt).ok());
  ::setenv("PATH", path.c_str(), 1);
  std::string text;
  rig::wait_until([&] {
    std::ifstream in(note);
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return std::count(text.begin(), text.end(), '\n') >= 3;
  });
  std::vector<std::string> lines;
  for (size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) lines.push_back(text.substr(at, nl - at));
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{"--tab=2", "--tab=4", "--tab=4"}));
}

TEST_F(Devices, SoundSettingsWithoutAProgramSaySo) {
  // Neither pavucontrol nor the desktop's settings can be found: the page must hear that nothing opened.
  const std::string empty = dir_.file("empty-bin");
  std::filesystem::create_directories(empty);
  const std::string path = std::getenv("PATH");
  ::setenv("PATH", empty.c_str(), 1);
  const auto opened = recorder::open_mic_settings(std::nullopt);
  ::setenv("PATH", path.c_str(), 1);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), "err.noSoundSettings");
}

}  // namespace
