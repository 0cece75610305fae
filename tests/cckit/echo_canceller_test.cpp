// Echo cancellation measured on arrays: far-end speech mixed into the microphone with a delay must come out at
// least 20 dB quieter once the canceller has converged, and the near-end talker must keep its level, alone and
// while the far end talks over it (double talk), with and without an echo path.
#include "echo_canceller.h"
#include "tests/cckit/speech.h"
#include "tests/rig/rig.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <vector>

namespace {

constexpr int kRate = 48000;
constexpr size_t kSettle = 2 * kRate;  // the canceller gets 2 s to converge

// A stream that stops delivering for a while, as a starved sound server does: its audio then comes late, in a
// burst.
struct Stall {
  enum Kind { kNone, kFarLate, kNearLate } kind = kNone;
  size_t at = 0;     // first fragment held back (20 ms each)
  size_t count = 0;  // fragments held back
};

// How the far end's fragments reach the canceller against the microphone's: on time, or each one late by a
// pseudo-random 0 to `jitter_ms` (in order, as a busy machine delivers the two streams); `seed` picks the delays.
struct Delivery {
  bool with_far = true;
  int jitter_ms = 0;
  uint32_t seed = 1;
  Stall stall = {};
};

// Runs near/far through the canceller in 20 ms fragments, the far fragment first as the streams deliver them, then
// flushes it as a take's end does.
std::vector<float> process(const std::vector<float> &near, const std::vector<float> &far, Delivery delivery = {}) {
  auto made = cck::EchoCanceller::create(kRate);
  EXPECT_TRUE(made.ok()) << (made ? "" : made.error());
  if (!made) return {};
  const std::unique_ptr<cck::EchoCanceller> canceller = std::move(*made);
  const size_t fragment = kRate / 50, frame = canceller->frame_size();
  std::vector<float> out, scratch(frame * (cck::EchoCanceller::kMaxWaitFrames + 4));
  auto keep = [&](size_t got) { out.insert(out.end(), scratch.begin(), scratch.begin() + static_cast<ptrdiff_t>(got)); };
  // Fragments not yet delivered: where each starts and the fragment it is due with.
  std::vector<std::pair<size_t, size_t>> far_due, near_due;
  auto deliver_far = [&](size_t upto) {
    while (!far_due.empty() && far_due.front().second <= upto) {
      const size_t from = far_due.front().first;
      if (from < far.size()) canceller->push_far(far.data() + from, std::min(fragment, far.size() - from));
      far_due.erase(far_due.begin());
    }
  };
  auto deliver_near = [&](size_t upto) {
    while (!near_due.empty() && near_due.front().second <= upto) {
      const size_t from = near_due.front().first, n = std::min(fragment, near.size() - from);
      for (size_t done = 0; done < n; done += frame)
        keep(canceller->push_near(near.data() + from + done, std::min(frame, n - done), scratch.data(), scratch.size()));
      near_due.erase(near_due.begin());
    }
  };
  const Stall &stall = delivery.stall;
  uint32_t seed = delivery.seed;
  const size_t max_late = static_cast<size_t>(delivery.jitter_ms) * kRate / 1000 / fragment;
  for (size_t at = 0, index = 0; at < near.size(); at += fragment, ++index) {
    const bool held = index >= stall.at && index < stall.at + stall.count;
    if (delivery.with_far) {
      seed = seed * 1664525u + 1013904223u;
      size_t due = index + (max_late ? (seed >> 16) % (max_late + 1) : 0);
      if (held && stall.kind == Stall::kFarLate) due = stall.at + stall.count;
      far_due.emplace_back(at, std::max(due, far_due.empty() ? due : far_due.back().second));
    }
    near_due.emplace_back(at, held && stall.kind == Stall::kNearLate ? stall.at + stall.count : index);
    deliver_far(index);
    deliver_near(index);
  }
  deliver_far(SIZE_MAX);
  deliver_near(SIZE_MAX);
  keep(canceller->flush(scratch.data(), scratch.size()));
  // Aligned with the input: the canceller's output lags by a fixed number of frames.
  out.erase(out.begin(), out.begin() + static_cast<ptrdiff_t>(std::min(out.size(), cck::kEchoLatencyFrames * frame)));
  return out;
}

class EchoCancellerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new rig::TempDir();
    far_ = rig::read_wav(speech::make(*dir_, "far", "en-us", speech::kFarText)).samples;
    near_ = rig::read_wav(speech::make(*dir_, "near", "en-gb+f3", speech::kNearText)).samples;
  }
  static void TearDownTestSuite() { delete dir_; }
  static rig::TempDir *dir_;
  static std::vector<float> far_, near_;
};

rig::TempDir *EchoCancellerTest::dir_;
std::vector<float> EchoCancellerTest::far_, EchoCancellerTest::near_;

TEST_F(EchoCancellerTest, DelayedEchoIsCancelled) {
  ASSERT_GT(far_.size(), 5u * kRate) << "speech fixture missing";
  for (const int delay_ms : {0, 60, 120}) {
    SCOPED_TRACE("echo delay " + std::to_string(delay_ms) + " ms");
    // The microphone hears the far end later and quieter, as through a room; the reference is the far end itself.
    const size_t delay = static_cast<size_t>(delay_ms) * kRate / 1000;
    std::vector<float> mic(far_.size(), 0.f);
    for (size_t i = delay; i < mic.size(); ++i) mic[i] = 0.5f * far_[i - delay];
    const std::vector<float> out = process(mic, far_);
    ASSERT_EQ(out.size(), mic.size()) << "every sample comes out";
    const size_t count = out.size() - kSettle;
    const double mic_db = rig::rms_db(mic, kSettle, count), out_db = rig::rms_db(out, kSettle, count);
    EXPECT_LT(out_db, mic_db - 20.0) << "mic " << mic_db << " dBFS, processed " << out_db << " dBFS";
    std::printf("echo delay %d ms: %.1f dB less echo\n", delay_ms, mic_db - out_db);
  }
}

TEST_F(EchoCancellerTest, NearTalkerAloneKeepsItsLevel) {
  ASSERT_GT(near_.size(), 3u * kRate) << "speech fixture missing";
  const std::vector<float> silence(near_.size(), 0.f);
  // With a silent far end, and with a far end that never arrives (its stream stalled): the microphone goes on.
  for (const bool with_far : {true, false}) {
    SCOPED_TRACE(with_far ? "silent far end" : "no far end");
    const std::vector<float> out = process(near_, silence, Delivery{with_far});
    ASSERT_EQ(out.size(), near_.size()) << "every sample comes out";
    const size_t from = kRate / 2, count = out.size() - from;
    EXPECT_NEAR(rig::rms_db(out, from, count), rig::rms_db(near_, from, count), 1.0);
  }
}

// 500 ms windows of the near talker (louder than -40 dBFS) that the far end overlaps: the processed level against
// the level of the near talker alone, and the worst difference.
struct WindowLevels {
  int windows = 0;
  double worst_db = 0;
};

WindowLevels near_windows(const std::vector<float> &out, const std::vector<float> &near_alone,
                          const std::vector<float> &far_at_mic, size_t from) {
  const size_t window = kRate / 2;
  WindowLevels levels;
  for (size_t at = from; at + window <= std::min(out.size(), near_alone.size()); at += window) {
    const double near_db = rig::rms_db(near_alone, at, window);
    if (near_db < -40.0 || rig::rms_db(far_at_mic, at, window) < -50.0) continue;
    ++levels.windows;
    const double diff = rig::rms_db(out, at, window) - near_db;
    if (std::fabs(diff) > std::fabs(levels.worst_db)) levels.worst_db = diff;
  }
  return levels;
}

// The near talker placed `offset` samples into a signal of `length`.
std::vector<float> placed(const std::vector<float> &talker, size_t offset, size_t length) {
  std::vector<float> out(length, 0.f);
  for (size_t i = 0; i + offset < length && i < talker.size(); ++i) out[i + offset] = talker[i];
  return out;
}

TEST_F(EchoCancellerTest, DoubleTalkWithoutEchoPathKeepsTheNearTalker) {
  ASSERT_GT(far_.size(), 5u * kRate) << "speech fixture missing";
  // Headphones: the far end plays, but nothing of it reaches the microphone. The far end is speech, and steady
  // noise (a line hum, a busy room on the far side). Which far frames meet which microphone frames differs from
  // call to call and, on a busy machine, from buffer to buffer: the near talker comes in a few to tens of ms
  // later or earlier against the far end, and the far end's buffers arrive late by a varying amount.
  std::vector<float> noise(far_.size() + 2 * kRate);
  uint32_t seed = 12345;
  for (float &x : noise) {
    seed = seed * 1664525u + 1013904223u;
    x = 0.1f * (static_cast<float>(seed >> 8) / 16777216.f - 0.5f);
  }
  std::vector<float> speech = far_;
  speech.resize(noise.size(), 0.f);
  struct Case {
    bool steady;
    int shift_ms, jitter_ms;
  };
  double worst = 0;
  for (const Case c : {Case{false, 0, 0}, Case{false, 7, 0}, Case{false, 23, 0}, Case{false, 41, 0},
                       Case{false, 13, 120}, Case{false, 31, 350}, Case{true, 0, 0}, Case{true, 17, 350}}) {
    const std::string name = std::string(c.steady ? "noise" : "speech") + ", near " + std::to_string(c.shift_ms) +
                             " ms later, far up to " + std::to_string(c.jitter_ms) + " ms late";
    SCOPED_TRACE(name);
    const std::vector<float> &far = c.steady ? noise : speech;
    const std::vector<float> near = placed(near_, kRate + static_cast<size_t>(c.shift_ms) * kRate / 1000, far.size());
    const std::vector<float> out = process(near, far, Delivery{true, c.jitter_ms, 7u + static_cast<uint32_t>(c.shift_ms)});
    const WindowLevels levels = near_windows(out, near, far, kRate);
    EXPECT_GT(levels.windows, 4);
    EXPECT_LT(std::fabs(levels.worst_db), 1.0) << "worst window " << levels.worst_db << " dB";
    const size_t count = std::min(out.size(), near.size()) - kRate;
    EXPECT_NEAR(rig::rms_db(out, kRate, count), rig::rms_db(near, kRate, count), 1.0);
    std::printf("double talk without echo (%s): worst window %.2f dB\n", name.c_str(), levels.worst_db);
    if (std::fabs(levels.worst_db) > std::fabs(worst)) worst = levels.worst_db;
  }
  std::printf("double talk without echo: worst window of all %.2f dB\n", worst);
}

TEST_F(EchoCancellerTest, DoubleTalkWithEchoCancelsTheEchoAndKeepsTheNearTalker) {
  ASSERT_GT(far_.size(), 5u * kRate) << "speech fixture missing";
  // The far end talks on for twice its text; the near talker comes in 4 s after it, over it. The room returns the
  // far end 60 ms later at half its level (-6 dB).
  std::vector<float> far = far_;
  far.insert(far.end(), far_.begin(), far_.end());
  const size_t delay = 60 * kRate / 1000, near_at = 4 * kRate;
  std::vector<float> echo(far.size(), 0.f);
  for (size_t i = delay; i < echo.size(); ++i) echo[i] = 0.5f * far[i - delay];
  const std::vector<float> near = placed(near_, near_at, far.size());
  std::vector<float> mic(far.size());
  for (size_t i = 0; i < mic.size(); ++i) mic[i] = echo[i] + near[i];
  const std::vector<float> out = process(mic, far);
  ASSERT_EQ(out.size(), mic.size()) << "every sample comes out";

  // The echo, in the 500 ms windows after the first 2 s where the near talker is silent.
  const size_t window = kRate / 2;
  double echo_sum = 0, out_sum = 0;
  int echo_windows = 0;
  for (size_t at = kSettle; at + window <= out.size(); at += window) {
    if (rig::rms_db(near, at, window) > -60.0 || rig::rms_db(echo, at, window) < -40.0) continue;
    ++echo_windows;
    echo_sum += std::pow(10.0, rig::rms_db(echo, at, window) / 10);
    out_sum += std::pow(10.0, rig::rms_db(out, at, window) / 10);
  }
  ASSERT_GT(echo_windows, 4);
  const double reduction = 10 * std::log10(echo_sum / std::max(out_sum, 1e-30));
  EXPECT_GT(reduction, 20.0);
  // The near talker over the echo.
  const WindowLevels levels = near_windows(out, near, echo, near_at);
  EXPECT_GT(levels.windows, 4);
  EXPECT_LT(std::fabs(levels.worst_db), 3.0) << "worst window " << levels.worst_db << " dB";
  std::printf("double talk with a 60 ms echo: %.1f dB less echo, near talker worst window %.2f dB\n", reduction,
              levels.worst_db);
}

// The echo reduction over the 500 ms windows from `from` on where the echo is audible, in dB.
double echo_reduction(const std::vector<float> &echo, const std::vector<float> &out, size_t from, int *windows) {
  const size_t window = kRate / 2;
  double echo_sum = 0, out_sum = 0;
  *windows = 0;
  for (size_t at = from; at + window <= std::min(echo.size(), out.size()); at += window) {
    if (rig::rms_db(echo, at, window) < -40.0) continue;
    ++*windows;
    echo_sum += std::pow(10.0, rig::rms_db(echo, at, window) / 10);
    out_sum += std::pow(10.0, rig::rms_db(out, at, window) / 10);
  }
  return 10 * std::log10(echo_sum / std::max(out_sum, 1e-30));
}

TEST_F(EchoCancellerTest, EchoStaysCancelledWhenAStreamStalls) {
  ASSERT_GT(far_.size(), 5u * kRate) << "speech fixture missing";
  // A starved sound server delivers one of the two streams late, in a burst (it loses none of their audio). The
  // echo stays paired with its far end through it: cancelled again at once after the stall, also when the far end
  // came so late that the microphone went on without it.
  std::vector<float> far;
  for (int i = 0; i < 3; ++i) far.insert(far.end(), far_.begin(), far_.end());
  const size_t delay = 60 * kRate / 1000;
  std::vector<float> mic(far.size(), 0.f);
  for (size_t i = delay; i < mic.size(); ++i) mic[i] = 0.5f * far[i - delay];
  const size_t at = 4 * 50;  // fragments: the stall begins 4 s in
  struct Case {
    const char *name;
    Stall::Kind kind;
    size_t fragments;
  };
  for (const Case c : {Case{"no stall", Stall::kNone, 0}, Case{"far end 0.6 s late", Stall::kFarLate, 30},
                       Case{"far end 2.5 s late", Stall::kFarLate, 125},
                       Case{"microphone 1.5 s late", Stall::kNearLate, 75},
                       Case{"microphone 4 s late", Stall::kNearLate, 200}}) {
    SCOPED_TRACE(c.name);
    const std::vector<float> out = process(mic, far, Delivery{true, 0, 1, Stall{c.kind, at, c.fragments}});
    ASSERT_EQ(out.size(), mic.size()) << "every sample comes out";
    const size_t after = (at + c.fragments) * kRate / 50 + kRate / 2;
    int windows = 0;
    const double reduction = echo_reduction(mic, out, after, &windows);
    EXPECT_GT(windows, 10);
    EXPECT_GT(reduction, 20.0);
    std::printf("%s: %.1f dB less echo from 0.5 s after it\n", c.name, reduction);
  }
}

TEST_F(EchoCancellerTest, FarEndThatStartedLongBeforeTheMicrophoneIsLeftBehind) {
  ASSERT_GT(far_.size(), 5u * kRate) << "speech fixture missing";
  // The far end's stream delivers 3.5 s (more than its ring holds) before the microphone's first buffer: none of
  // that reaches the take, and the microphone pairs with the far end from its own start.
  std::vector<float> far;
  for (int i = 0; i < 3; ++i) far.insert(far.end(), far_.begin(), far_.end());
  const size_t delay = 60 * kRate / 1000, fragment = kRate / 50, early = 175 * fragment;
  std::vector<float> mic(far.size() - early, 0.f);
  for (size_t i = 0; i < mic.size(); ++i)
    if (early + i >= delay) mic[i] = 0.5f * far[early + i - delay];
  auto made = cck::EchoCanceller::create(kRate);
  ASSERT_TRUE(made.ok());
  const std::unique_ptr<cck::EchoCanceller> canceller = std::move(*made);
  std::vector<float> out, scratch(canceller->frame_size() * (cck::EchoCanceller::kMaxWaitFrames + 4));
  for (size_t at = 0; at < early; at += fragment) canceller->push_far(far.data() + at, fragment);
  for (size_t at = 0; at + fragment <= mic.size(); at += fragment) {
    canceller->push_far(far.data() + early + at, fragment);
    for (size_t done = 0; done < fragment; done += canceller->frame_size()) {
      const size_t got = canceller->push_near(mic.data() + at + done, canceller->frame_size(), scratch.data(),
                                              scratch.size());
      out.insert(out.end(), scratch.begin(), scratch.begin() + static_cast<ptrdiff_t>(got));
    }
  }
  out.erase(out.begin(), out.begin() + static_cast<ptrdiff_t>(cck::kEchoLatencyFrames * canceller->frame_size()));
  int windows = 0;
  const double reduction = echo_reduction(mic, out, kSettle, &windows);
  EXPECT_GT(windows, 10);
  EXPECT_GT(reduction, 20.0);
  std::printf("far end 3.5 s before the microphone: %.1f dB less echo\n", reduction);
}

}  // namespace
