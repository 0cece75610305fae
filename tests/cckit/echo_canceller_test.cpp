// Echo cancellation measured on arrays: far-end speech mixed into the microphone with a delay must come out at
// least 20 dB quieter once the canceller has converged, and a near-end talker alone must keep its level.
#include "echo_canceller.h"
#include "rig.h"
#include "speech.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <vector>

namespace {

constexpr int kRate = 48000;
constexpr size_t kSettle = 2 * kRate;  // the canceller gets 2 s to converge

// Runs near/far through the canceller in 20 ms fragments, the far fragment first as the streams deliver them.
std::vector<float> process(const std::vector<float> &near, const std::vector<float> &far, bool with_far = true) {
  std::string error;
  auto canceller = cck::EchoCanceller::create(kRate, &error);
  EXPECT_TRUE(canceller) << error;
  if (!canceller) return {};
  const size_t fragment = kRate / 50;
  std::vector<float> out, scratch(canceller->frame_size() * (cck::EchoCanceller::kMaxWaitFrames + 4));
  for (size_t at = 0; at < near.size(); at += fragment) {
    const size_t n = std::min(fragment, near.size() - at);
    if (with_far) canceller->push_far(far.data() + at, n);
    for (size_t done = 0; done < n; done += canceller->frame_size()) {
      const size_t m = std::min(canceller->frame_size(), n - done);
      const size_t got = canceller->push_near(near.data() + at + done, m, scratch.data(), scratch.size());
      out.insert(out.end(), scratch.begin(), scratch.begin() + static_cast<ptrdiff_t>(got));
    }
  }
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
    ASSERT_GT(out.size(), mic.size() - cck::EchoCanceller::kMaxWaitFrames * kRate / 100 - 1);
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
    const std::vector<float> out = process(near_, silence, with_far);
    ASSERT_GT(out.size(), near_.size() - (cck::EchoCanceller::kMaxWaitFrames + 1) * kRate / 100);
    const size_t from = kRate / 2, count = out.size() - from;
    EXPECT_NEAR(rig::rms_db(out, from, count), rig::rms_db(near_, from, count), 1.0);
  }
}

}  // namespace
