// The stream clock: scattered latency reports still place the first sample within a millisecond, a stream
// whose latency is never reported falls back to arrival times, and the origin settles after the first seconds.
#include "recio/capture_clock.h"
#include "recio/pulse.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

constexpr double kRate = 48000;
constexpr size_t kFrames = 960;  // 20 ms buffers
constexpr double kOrigin = 1.7e12;

// Feeds `buffers` buffers captured from kOrigin on. Buffer i arrives `delay(i)` ms after its first sample was
// captured and reports `reported(i)` ms of latency (kUnknownLatency when it answers none).
template <typename Delay, typename Reported>
recio::CaptureClock feed(int buffers, Delay delay, Reported reported) {
  recio::CaptureClock clock;
  for (int i = 0; i < buffers; ++i) {
    const double captured = kOrigin + i * kFrames * 1000.0 / kRate;
    const double r = reported(i);
    clock.buffer(kFrames, std::isnan(r) ? recio::kUnknownLatency : static_cast<int64_t>(std::llround(r * 1000)),
                 kRate, captured + delay(i));
  }
  return clock;
}

TEST(CaptureClock, ScatteredReportsStillPlaceTheFirstSample) {
  struct Case {
    const char *what;
    double (*delay)(int);
    double (*reported)(int);
  };
  const Case cases[] = {
      {"exact reports", [](int) { return 30.0; }, [](int) { return 30.0; }},
      // A callback that runs late: the buffer waited longer than the report made at its arrival says.
      {"every third callback late by 25 ms", [](int i) { return i % 3 == 0 ? 55.0 : 30.0; },
       [](int) { return 30.0; }},
      // Reports read between the server's blocks run short or long by up to a block.
      {"reports off by a block both ways", [](int) { return 30.0; },
       [](int i) { return i % 4 == 0 ? 10.0 : i % 4 == 1 ? 50.0 : 30.0; }},
      // An output's monitor hands audio out before it plays: negative latency.
      {"negative latency of a monitor", [](int) { return -12.0; }, [](int) { return -12.0; }},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    const auto clock = feed(200, c.delay, c.reported);
    EXPECT_NEAR(clock.at(0, kRate), kOrigin, 1.0);
    EXPECT_NEAR(clock.at(kRate, kRate), kOrigin + 1000.0, 1.0);  // a second's samples later
    EXPECT_EQ(clock.frames(), 200 * kFrames);
  }
}

TEST(CaptureClock, WithoutReportsArrivalStandsForCaptureAfterASecond) {
  recio::CaptureClock clock;
  const auto nothing = [](int) { return std::nan(""); };
  clock = feed(50, [](int) { return 20.0; }, nothing);  // one second: still unknown
  EXPECT_EQ(clock.at(0, kRate), 0.0);
  clock = feed(120, [](int) { return 20.0; }, nothing);
  // Arrival is a buffer after capture, so the origin lies that much late.
  EXPECT_NEAR(clock.at(0, kRate), kOrigin + 20.0, 1.0);
}

TEST(CaptureClock, SettlesAfterItsFirstSeconds) {
  // Exact for the first seconds, then reports that are far off: the origin no longer moves.
  const auto clock = feed(
      400, [](int) { return 30.0; }, [](int i) { return i < 150 ? 30.0 : 500.0; });
  EXPECT_NEAR(clock.at(0, kRate), kOrigin, 1.0);
}

// A loss's length is measured from the server's timing, which a busy machine puts tens of milliseconds off; the
// audio after it then sits that far from its place, and the origin must not follow it.
TEST(CaptureClock, ALossMeasuredOffDoesNotMoveTheOrigin) {
  struct Case {
    const char *what;
    int lost_after;      // buffers delivered before the loss
    double miscounted;   // ms by which the loss's length is counted short
    double expect_off;   // ms the origin may then lie from where it is
  };
  const Case cases[] = {
      {"a loss after a second, counted exactly", 50, 0, 1},
      {"a loss after a second, counted 45 ms short", 50, 45, 1},
      {"a loss after half a second, counted 45 ms short", 25, 45, 1},
      // Too few estimates before it: the ones after still count, off by the miscount at most.
      {"a loss after the first buffers, counted 45 ms short", 4, 45, 46},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    recio::CaptureClock clock;
    const double lost_ms = 3000;
    for (int i = 0; i < 200; ++i) {
      double captured = kOrigin + i * kFrames * 1000.0 / kRate;
      if (i >= c.lost_after) captured += lost_ms;
      if (i == c.lost_after) clock.skip(static_cast<uint64_t>((lost_ms - c.miscounted) * kRate / 1000));
      clock.buffer(kFrames, 30000, kRate, captured + 30.0);
    }
    EXPECT_NEAR(clock.at(0, kRate), kOrigin, c.expect_off);
  }
}

}  // namespace
