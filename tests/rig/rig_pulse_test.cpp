// The private sound server carries audio the way every capture test expects: what is played into the default
// output is heard on its monitor, and what is played into the microphone feed is heard on the microphone.
#include "tests/rig/rig.h"

#include <gtest/gtest.h>

namespace {

struct Route {
  const char *sink;
  const char *source;
  int tone_hz;
};

class PulseRigTest : public ::testing::TestWithParam<Route> {};

TEST_P(PulseRigTest, ToneIsHeardOnTheSource) {
  const Route route = GetParam();
  rig::PulseRig pulse;
  ASSERT_TRUE(pulse.ok());
  rig::TempDir dir;
  const std::string tone = dir.file("tone.wav"), heard = dir.file("heard.wav");
  ASSERT_EQ(rig::run({"sox", "-n", "-r", "48000", "-c", "1", "-b", "16", tone, "synth", "1.5", "sine",
                      std::to_string(route.tone_hz), "vol", "0.5"}).status, 0);

  rig::Child recorder = pulse.record(heard, route.source);
  // The recorder hears the source before the tone starts, and keeps listening until what the player sent last
  // has come through the server.
  ASSERT_TRUE(rig::PulseRig::wait_recorded(heard, 0.1));
  rig::Child player = pulse.play(tone, route.sink);
  EXPECT_EQ(player.wait(), 0);
  const double played_until = rig::read_wav(heard).samples.size() / 48000.0;
  EXPECT_TRUE(rig::PulseRig::wait_recorded(heard, played_until + 0.3));
  recorder.stop(SIGINT);

  const rig::Wav wav = rig::read_wav(heard);
  ASSERT_EQ(wav.rate, 48000);
  ASSERT_GT(wav.samples.size(), 48000u);
  // Find the loudest second and check it holds the tone.
  const rig::Loudest loudest = rig::loudest_window(wav.samples, 48000, 4800);
  EXPECT_GT(loudest.db, -15.0);  // a 0.5 sine is -9 dBFS; the null sink passes it unchanged
  EXPECT_NEAR(rig::dominant_frequency(wav.samples, wav.rate, loudest.at, 48000), route.tone_hz, 2.0);
}

INSTANTIATE_TEST_SUITE_P(Routes, PulseRigTest,
                         ::testing::Values(Route{"speakers", "speakers.monitor", 440},
                                           Route{"micsink", "mic", 1000}));

TEST(PulseRig, DefaultsAreTheRigDevices) {
  rig::PulseRig pulse;
  ASSERT_TRUE(pulse.ok());
  EXPECT_EQ(pulse.pactl({"get-default-sink"}).out, "speakers\n");
  EXPECT_EQ(pulse.pactl({"get-default-source"}).out, "mic\n");
}

}  // namespace
