// Pure parts of the recording module: the downmix, sample conversion, the take header, records and meters.
#include "recorder/downmix.h"
#include "recorder/lifecycle.h"
#include "recorder/monitor.h"
#include "recorder/state.h"
#include "recorder/takes.h"
#include "recorder/wav_file.h"
#include "tests/rig/rig.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>

namespace {

using recorder::Downmix;

// Concatenates rows into one interleaved buffer, one row per frame and one value per channel:
// {{0.5, 0}, {0.1, 0.2}} becomes 0.5, 0, 0.1, 0.2.
std::vector<float> frames(const std::vector<std::vector<float>> &rows) {
  std::vector<float> out;
  for (const auto &r : rows) out.insert(out.end(), r.begin(), r.end());
  return out;
}

// With one channel, samples are copied through unchanged, NaN included, with no gate or averaging.
TEST(Downmix, MonoPassesUnchanged) {
  Downmix d(1);
  std::vector<float> out;
  d.push({0.5f, -0.25f, NAN}, out);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0], 0.5f);
  EXPECT_EQ(out[1], -0.25f);
  EXPECT_TRUE(std::isnan(out[2]));
}

TEST(Downmix, SpeechOnOneChannelComesOutAtFullLevel) {
  Downmix d(2);
  std::vector<float> out;
  // Below the gate: the mean of both channels (half level).
  d.push(frames({{0.004f, 0.0f}}), out);
  // 0.004 is below the gate, so the output is the mean (0.004 + 0) / 2 = 0.002.
  EXPECT_FLOAT_EQ(out.back(), 0.002f);
  // Gated sound on channel 0: channel 0 alone from then on.
  d.push(frames({{0.5f, 0.0f}}), out);
  EXPECT_FLOAT_EQ(out.back(), 0.5f);
  std::vector<float> block;
  // 12000 frames with loud channel 0 and near-silent channel 1 are enough for the downmix to
  // settle, as picked() then holds a value naming channel 0 alone.
  for (int i = 0; i < 12000; ++i) block.insert(block.end(), {0.3f, 0.001f});
  d.push(block, out);
  ASSERT_TRUE(d.picked().has_value());
  EXPECT_EQ(*d.picked(), std::vector<unsigned>{0});
  d.push(frames({{0.2f, 0.9f}}), out);
  EXPECT_FLOAT_EQ(out.back(), 0.2f);  // decided: channel 1 stays out even when it gets loud
}

TEST(Downmix, SameSignalOnBothChannels) {
  Downmix d(2);
  std::vector<float> out;
  d.push(frames({{0.5f, 0.5f}}), out);
  d.push(frames({{0.001f, 0.002f}}), out);  // below the gate: the energies stay equal
  // Equal energy: the later channel wins the tie.
  EXPECT_FLOAT_EQ(out.back(), 0.002f);
  std::vector<float> block;
  for (int i = 0; i < 12000; ++i) block.insert(block.end(), {0.25f, 0.25f});
  d.push(block, out);
  ASSERT_TRUE(d.picked().has_value());
  // Equal energy on both channels makes the settled choice include both of them.
  EXPECT_EQ(d.picked()->size(), 2u);
  d.push(frames({{0.2f, 0.4f}}), out);
  EXPECT_FLOAT_EQ(out.back(), 0.3f);  // the mean of both
}

TEST(Downmix, GateIsInclusive) {
  Downmix at(2), below(2);
  std::vector<float> out;
  at.push(frames({{0.0056f, 0.0f}}), out);
  EXPECT_FLOAT_EQ(out.back(), 0.0056f);  // gated: channel 0 alone
  // nextafter toward zero gives the largest float below 0.0056, so the two downmixes sit exactly
  // one step either side of the gate.
  const float just_below = std::nextafter(0.0056f, 0.0f);
  below.push(frames({{just_below, 0.0f}}), out);
  EXPECT_FLOAT_EQ(out.back(), just_below / 2);  // nothing gated: the mean
}

TEST(Downmix, TrailingPartialFrameIsIgnored) {
  Downmix d(3);
  std::vector<float> out;
  std::vector<float> in(1000, 0.0f);
  d.push(in, out);
  // 1000 samples over 3 channels make 333 whole frames (999 samples), with one output per frame;
  // the last sample is dropped.
  EXPECT_EQ(out.size(), 333u);
}

TEST(SampleConversion, Table) {
  struct Case {
    recorder::SampleFormat format;
    std::vector<unsigned char> bytes;
    float want;
  };
  const Case cases[] = {
      {recorder::SampleFormat::S16, {0x00, 0x80}, -1.0f},
      {recorder::SampleFormat::S16, {0x00, 0x40}, 0.5f},
      {recorder::SampleFormat::U16, {0x00, 0x80}, 0.0f},
      {recorder::SampleFormat::U16, {0x00, 0x00}, -1.0f},
      {recorder::SampleFormat::S32, {0x00, 0x00, 0x00, 0xC0}, -0.5f},
      {recorder::SampleFormat::F32, {0x00, 0x00, 0x80, 0x3E}, 0.25f},
  };
  std::vector<float> out;
  // out is reused, yet must hold exactly one value after each case, so to_float replaces its
  // contents rather than appending.
  for (const auto &c : cases) {
    recorder::to_float(c.format, c.bytes.data(), c.bytes.size(), out);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_FLOAT_EQ(out[0], c.want);
  }
}

TEST(Records, JsonKeysAndFloatForms) {
  recorder::RecDone solo{"/r/rec_1.wav", 2.1f, std::nullopt, 1500, 0};
  // Whole-number floats are printed with ".0" (1500 becomes 1500.0), and a missing remote path
  // leaves out the remotePath key.
  EXPECT_EQ(recorder::to_json(solo).dump(),
            R"({"path":"/r/rec_1.wav","durationSecs":2.1,"micStartMs":1500.0,"remoteStartMs":0.0})");
  recorder::RecDone call{"/r/a.wav", 1.0f, "/r/a_remote.wav", 1, 2};
  EXPECT_TRUE(recorder::to_json(call).contains("remotePath"));
  EXPECT_EQ(recorder::to_json(recorder::Meter{0.05f, 0.5f, std::nullopt}).dump(), R"({"secs":0.05,"peak":0.5})");
  // An absent remote peak leaves out the key, while a present 0 is written as 0.0.
  EXPECT_EQ(recorder::to_json(recorder::Meter{1.0f, 0.25f, 0.0f}).dump(), R"({"secs":1.0,"peak":0.25,"remotePeak":0.0})");
  EXPECT_EQ(recorder::to_json(recorder::MicLevel{-100, -3.01f, false}).dump(),
            R"({"peakDb":-100.0,"rmsDb":-3.01,"live":false})");
}

TEST(Records, LevelsInDecibels) {
  // Silence maps to the -100 floor rather than minus infinity. An amplitude of sqrt(0.5) gives
  // -3.0103, as 20·log10 of the amplitude does.
  EXPECT_FLOAT_EQ(recorder::level_db(0.0f), -100.0f);
  EXPECT_FLOAT_EQ(recorder::level_db(1.0f), 0.0f);
  EXPECT_NEAR(recorder::level_db(std::sqrt(0.5f)), -3.0103f, 1e-3);
}

TEST(Records, StartTimesMarkerText) {
  const struct {
    double mic, remote;
    const char *want;
  } cases[] = {
      {1500, 0, R"({"micStartMs":1500.0,"remoteStartMs":0.0})"},
      {1765650000123.0, 1765650000200.5, R"({"micStartMs":1765650000123.0,"remoteStartMs":1765650000200.5})"},
      {NAN, 1, R"({"micStartMs":null,"remoteStartMs":1.0})"},
  };
  // A NaN start time is written as null, and millisecond epoch values keep every digit without an
  // exponent.
  for (const auto &c : cases) EXPECT_EQ(recorder::starts_marker(c.mic, c.remote), c.want);
  // A take that lost audio lists the stretches filled with silence after the two start times.
  EXPECT_EQ(recorder::starts_marker(1500, 0, {{12.5, 3.875}, {600, 0.25}}),
            R"({"micStartMs":1500.0,"remoteStartMs":0.0,"lostAudio":[{"atSecs":12.5,"secs":3.875},)"
            R"({"atSecs":600.0,"secs":0.25}]})");
}

TEST(Meters, CallbacksKeepTheHighestPeak) {
  // The meters are shared process-wide, so the mic peak is cleared first.
  recorder::store_f32(recorder::MIC_PEAK, 0);
  recorder::vp_meter(1.5f, 0.4f);
  recorder::vp_meter(1.6f, 0.2f);
  recorder::vp_meter(1.7f, NAN);
  EXPECT_FLOAT_EQ(recorder::load_f32(recorder::MIC_SECS), 1.7f);
  // vp_meter keeps the highest of 0.4 and 0.2 and a NaN does not replace it, while the seconds
  // follow the latest call (1.7). take_f32 returns the peak and resets it to 0.
  EXPECT_FLOAT_EQ(recorder::take_f32(recorder::MIC_PEAK), 0.4f);
  EXPECT_FLOAT_EQ(recorder::load_f32(recorder::MIC_PEAK), 0.0f);
  recorder::tap_meter(2.0f);  // stored as it comes; the meter readers cap it at 1
  EXPECT_FLOAT_EQ(recorder::take_f32(recorder::REMOTE_PEAK), 2.0f);
}

TEST(RecorderState, StartingAndFinalisingCountAsActive) {
  auto &r = recorder::recorder();
  EXPECT_FALSE(r.is_active());
  // begin_start succeeds only when no take is starting, running or finalising. The order checked
  // here is begin_start, register_take, end_start, take_out, end_finalise, and the recorder stays
  // active until end_finalise.
  ASSERT_TRUE(r.begin_start());
  EXPECT_TRUE(r.is_active());
  EXPECT_FALSE(r.begin_start());  // a second start is refused while the first runs
  recorder::Active a;
  a.flags = std::make_shared<recorder::TakeFlags>();
  r.register_take(a);
  r.end_start();
  EXPECT_TRUE(r.is_active());
  auto out = r.take_out();
  ASSERT_TRUE(out);
  EXPECT_TRUE(r.is_active());
  // take_out hands the registered take over once; a second call finds none.
  EXPECT_FALSE(r.take_out());
  r.end_finalise();
  EXPECT_FALSE(r.is_active());
}

TEST(RecorderState, EmptyTakeErrors) {
  // The three listed codes gain ".empty", while err.noMic maps to err.emptyAudio.
  EXPECT_EQ(recorder::empty_take_error("err.diskWrite"), "err.diskWrite.empty");
  EXPECT_EQ(recorder::empty_take_error("err.recOverrun"), "err.recOverrun.empty");
  EXPECT_EQ(recorder::empty_take_error("err.micDisconnected"), "err.micDisconnected.empty");
  EXPECT_EQ(recorder::empty_take_error("err.noMic"), "err.emptyAudio");
}

TEST(RecorderState, WithoutATakeStopPauseAndCancelDoNothing) {
  // With no take, rec_stop reports err.generic, and pause and cancel leave the recorder inactive.
  EXPECT_EQ(recorder::rec_stop().error(), "err.generic");
  recorder::rec_pause(true);
  recorder::rec_cancel();
  EXPECT_FALSE(recorder::recorder().is_active());
}

}  // namespace
