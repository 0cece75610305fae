// The model pass's windows with a model that answers sample j = j: where each window's output lands, how seams
// are chosen and crossfaded, the output length, the features each window sees, cancellation and errors; and the
// voice made window by window from the take, against the same voice prepared from the whole take at once.
#include "audio/resample.h"
#include "mel/mel.h"
#include "audio/biquad.h"
#include "sidon/windows.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

namespace {

constexpr size_t kAnswer = 479040;  // 499 rows × 960 samples

std::vector<float> noise(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(-0.5f, 0.5f);
  std::vector<float> x(n);
  for (float &v : x) v = d(rng);
  return x;
}

// Answers sample j = j whatever the features, and keeps what it was given.
struct RampModel {
  std::vector<std::vector<float>> seen;
  sidon::WindowModel model() {
    return [this](const std::vector<float> &features) -> cc::Result<std::vector<float>> {
      seen.push_back(features);
      std::vector<float> audio(kAnswer);
      for (size_t j = 0; j < kAnswer; ++j) audio[j] = float(j);
      return audio;
    };
  }
};

// Expected output of the ramp model given the window starts and joints (output indices).
float expected_at(size_t g, const std::vector<size_t> &starts, const std::vector<size_t> &joints) {
  size_t k = 0;
  while (k + 1 < starts.size() && g >= joints[k + 1]) ++k;
  const float own = float(g - 3 * starts[k]);
  if (k > 0 && g < joints[k] + sidon::kCrossfade) {
    const double theta = double(g - joints[k]) / 960.0 * M_PI / 2.0;
    const float previous = float(g - 3 * starts[k - 1]);
    return float(previous * std::cos(theta) + own * std::sin(theta));
  }
  return own;
}

TEST(Handover, Cases) {
  std::vector<float> x = noise(4000, 1);
  std::fill(x.begin() + 1200, x.begin() + 1520, 0.0f);  // a silent 20 ms at a candidate (1000 + 2·100)
  struct Case {
    const char *name;
    size_t lo, hi, span, expected;
  };
  const Case cases[] = {
      {"quietest span", 1000, 2000, 400, 1200},
      {"lo = hi", 1500, 1500, 320, 1500},
      {"lo > hi", 1800, 1000, 320, 1400},
      {"runs past the end", 3000, 3700, 320, 3350},
        };
  for (const Case &c : cases) EXPECT_EQ(sidon::handover(x, c.lo, c.hi, c.span), c.expected) << c.name;

  // Equal energies: the earliest wins; a NaN span never beats a real one.
  std::vector<float> flat(2000, 0.1f);
  EXPECT_EQ(sidon::handover(flat, 100, 900, 320), 100u);
  flat[100] = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(sidon::handover(flat, 100, 900, 320), 180u);
}

TEST(WindowCount, OneWindowThenOneMorePerHop) {
  struct Case {
    size_t nv, windows;
  };
  const Case cases[] = {{0, 1},      {1, 1},      {16000, 1},  {159680, 1}, {159681, 2},
                        {303360, 2}, {303361, 3}, {447040, 3}, {447041, 4}};
  for (const Case &c : cases) EXPECT_EQ(sidon::window_count(c.nv), c.windows) << c.nv;
}

TEST(RunWindows, SingleWindowIsCutAtThreeTimesTheInput) {
  struct Case {
    size_t nv, out_len;
  };
  // out_len beyond 3·nv (a short resampler answer) leaves silence; below it the output is cut.
  for (Case c : {Case{1000, 3000}, Case{1000, 3100}, Case{159680, 479040}, Case{50000, 149000}}) {
    RampModel ramp;
    size_t reports = 0;
    sidon::WindowHooks hooks{nullptr, [&](size_t done, size_t total) {
                               ++reports;
                               EXPECT_EQ(done, 1u);
                               EXPECT_EQ(total, 1u);
                             }};
    const auto ran = sidon::run_windows(noise(c.nv, 2), c.out_len, ramp.model(), hooks);
    ASSERT_EQ(ran.error(), "");
    const std::vector<float> &out = *ran;
    ASSERT_EQ(out.size(), c.out_len);
    EXPECT_EQ(reports, 1u);
    for (size_t g = 0; g < c.out_len; ++g)
      ASSERT_EQ(out[g], g < 3 * c.nv ? float(g) : 0.0f) << c.nv << " at " << g;
  }
}

TEST(RunWindows, WindowsMeetAtTheQuietestPointOfTheirOverlap) {
  for (size_t nv : {size_t(159681), size_t(400000), size_t(447041)}) {
    std::vector<float> v = noise(nv, unsigned(nv));
    // A silent 20 ms in each overlap's search range, at a candidate position.
    std::vector<size_t> starts{0}, joints{0};
    for (size_t start = 0; start + sidon::kWindowLength < nv; start += sidon::kWindowHop) {
      const size_t quiet = start + sidon::kSeamFrom + 80 * (7 + starts.size() * 11);
      std::fill(v.begin() + long(quiet), v.begin() + long(quiet + 320), 0.0f);
      starts.push_back(start + sidon::kWindowHop);
      joints.push_back(3 * quiet);
    }
    ASSERT_EQ(starts.size(), sidon::window_count(nv));
    const size_t out_len = 3 * nv;
    RampModel ramp;
    std::vector<size_t> progress;
    sidon::WindowHooks hooks{nullptr, [&](size_t done, size_t) { progress.push_back(done); }};
    const auto ran = sidon::run_windows(v, out_len, ramp.model(), hooks);
    ASSERT_EQ(ran.error(), "");
    const std::vector<float> &out = *ran;
    ASSERT_EQ(out.size(), out_len);
    EXPECT_EQ(progress.size(), starts.size());
    for (size_t g = 0; g < out_len; ++g) {
      const float want = expected_at(g, starts, joints);
      ASSERT_NEAR(out[g], want, 1e-6f * std::abs(want) + 1e-3f) << nv << " at " << g;
    }
    // Each window's features are those of its own samples behind 160 zeros, zero-filled to 160000.
    ASSERT_EQ(ramp.seen.size(), starts.size());
    for (size_t k = 0; k < starts.size(); ++k) {
      std::vector<float> input(160000, 0.0f);
      const size_t end = std::min(nv, starts[k] + sidon::kWindowLength);
      std::copy(v.begin() + long(starts[k]), v.begin() + long(end), input.begin() + 160);
      EXPECT_EQ(ramp.seen[k], mel::input_features(input.data(), input.size()).values) << "window " << k;
    }
  }
}

TEST(RunWindows, CancelAndModelErrorsStopTheRun) {
  const std::vector<float> v = noise(400000, 5);
  RampModel ramp;
  size_t tests = 0;
  sidon::WindowHooks cancel_second{[&] { return ++tests == 2; }, nullptr};
  EXPECT_EQ(sidon::run_windows(v, 1200000, ramp.model(), cancel_second).error(), "err.cancelled");
  EXPECT_EQ(ramp.seen.size(), 1u) << "the test runs before every window";

  size_t calls = 0;
  sidon::WindowModel failing = [&](const std::vector<float> &) -> cc::Result<std::vector<float>> {
    if (++calls == 2) return cc::fail("err.inferenceFailed");
    return std::vector<float>();
  };
  EXPECT_EQ(sidon::run_windows(v, 1200000, failing, {}).error(), "err.inferenceFailed");
  EXPECT_EQ(calls, 2u);
}

// The voice the windows read is made piece by piece from the take (normalised, filtered, resampled); every stretch
// a window asks for, and so the whole model output, must equal what preparing the whole take at once gives.
TEST(ModelInput, WindowByWindowEqualsTheWholeTakeAtOnce) {
  // Answers each output sample from the features, so any difference in a window's input shows in the output.
  sidon::WindowModel echo = [](const std::vector<float> &features) -> cc::Result<std::vector<float>> {
    std::vector<float> audio(kAnswer);
    for (size_t j = 0; j < kAnswer; ++j) audio[j] = features[j % features.size()] * float(1 + j % 7);
    return audio;
  };
  for (uint32_t rate : {48000u, 44100u, 22050u, 16000u, 8000u}) {
    std::vector<float> take = noise(size_t(rate) * 31 + 123, rate);  // three windows and part of a fourth
    for (size_t i = 0; i < take.size(); i += 997) take[i] *= 1.7f;  // a peak away from 0.5

    // The whole take at once: peak to 0.9, 50 Hz high-pass, 16 kHz.
    std::vector<float> prepared = take;
    float peak = 1e-9f;
    for (float v : prepared) peak = std::max(peak, std::abs(v));
    for (float &v : prepared) v *= 0.9f / peak;
    audio::Biquad<float>::high_pass(314.15927f / float(rate)).process(prepared.data(), prepared.size());
    const std::vector<float> whole = audio::resample(prepared, rate, 16000);

    sidon::ModelInput windowed(take, rate);
    ASSERT_EQ(windowed.size(), whole.size()) << rate;
    std::vector<float> piece;
    for (size_t start = 0; start < whole.size(); start += sidon::kWindowHop) {
      const size_t end = std::min(whole.size(), start + sidon::kWindowLength);
      windowed.read(start, end, piece);
      ASSERT_TRUE(std::equal(piece.begin(), piece.end(), whole.begin() + long(start), whole.begin() + long(end)))
          << rate << " Hz, window at " << start;
    }

    const size_t out_len = size_t(std::floor(48000.0 / rate * double(take.size())));
    const auto from_whole = sidon::run_windows(whole, out_len, echo, {});
    ASSERT_EQ(from_whole.error(), "");
    sidon::ModelInput fresh(take, rate);
    const auto from_windows = sidon::run_windows(fresh, out_len, echo, {});
    ASSERT_EQ(from_windows.error(), "");
    EXPECT_EQ(*from_windows, *from_whole) << rate;
  }
}

}  // namespace
