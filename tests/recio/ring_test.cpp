// The ring between an audio thread and its writer: every sample arrives whole and in order across many wraps, a
// push that does not fit is refused whole, and a waiting reader wakes for a push.
#include "recio/ring.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <thread>
#include <vector>

namespace {

TEST(SampleRing, EverySampleInOrderFromAnotherThread) {
  constexpr size_t kCapacity = 4096;
  recio::SampleRing ring(kCapacity);
  ASSERT_EQ(ring.capacity(), kCapacity);
  std::vector<float> samples(300000);
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<float>(i);
  std::vector<float> got;
  std::atomic<bool> done{false};
  std::thread reader([&] {
    std::vector<float> piece(1500);
    for (;;) {
      const bool last = done.load();
      while (size_t n = ring.pop(piece.data(), piece.size())) got.insert(got.end(), piece.begin(), piece.begin() + n);
      if (last) return;
      ring.wait(std::chrono::milliseconds(20));
    }
  });
  // Uneven pieces that wrap the ring many times; the producer retries what did not fit.
  for (size_t at = 0, piece = 1; at < samples.size(); piece = piece % 997 + 1) {
    const size_t n = std::min(piece, samples.size() - at);
    while (!ring.push(samples.data() + at, n)) std::this_thread::yield();
    at += n;
  }
  done = true;
  ring.wake();
  reader.join();
  EXPECT_EQ(got, samples);
}

TEST(SampleRing, APushThatDoesNotFitIsRefusedWhole) {
  recio::SampleRing ring(16);
  const std::vector<float> samples(20, 1.0f);
  EXPECT_TRUE(ring.push(samples.data(), 10));
  EXPECT_FALSE(ring.push(samples.data(), 7));  // 6 slots left
  EXPECT_EQ(ring.size(), 10u);
  EXPECT_TRUE(ring.push(samples.data(), 6));
  EXPECT_EQ(ring.size(), 16u);
  std::vector<float> out(32);
  EXPECT_EQ(ring.pop(out.data(), out.size()), 16u);
  EXPECT_EQ(ring.pop(out.data(), out.size()), 0u);
  EXPECT_TRUE(ring.push(samples.data(), 16));
}

TEST(SampleRing, SizedInSecondsOfAudio) {
  EXPECT_GE(recio::SampleRing(recio::SampleRing::capacity_for(48000, 30)).capacity(), 48000u * 30);
  EXPECT_GE(recio::SampleRing(recio::SampleRing::capacity_for(192000, 30)).capacity(), 192000u * 30);
  EXPECT_EQ(recio::SampleRing::capacity_for(44100, 2), 88200u);
}

TEST(SampleRing, AWaitingReaderWakesForAPush) {
  recio::SampleRing ring(64);
  std::atomic<bool> woke{false};
  const auto before = std::chrono::steady_clock::now();
  std::thread reader([&] {
    ring.wait(std::chrono::seconds(60));
    woke = true;
  });
  const float sample = 0.5f;
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ring.push(&sample, 1);
  reader.join();
  EXPECT_TRUE(woke);
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(30));
  // Nothing pushed: the wait ends at its limit.
  const auto quiet = std::chrono::steady_clock::now();
  ring.wait(std::chrono::milliseconds(30));
  EXPECT_GE(std::chrono::steady_clock::now() - quiet, std::chrono::milliseconds(25));
}

// The writer's side on a thread of its own: takes what the filler gives, in pieces of an odd size, until the
// producer has said it is done and nothing is left.
std::thread writer(recio::SampleRing &ring, recio::LostLog &lost, std::vector<float> &got, std::atomic<bool> &done,
                   std::chrono::milliseconds nap) {
  return std::thread([&ring, &lost, &got, &done, nap] {
    recio::LostFiller filler;
    std::vector<float> piece(333);
    for (;;) {
      const bool last = done.load();
      while (size_t n = filler.take(ring, lost, piece.data(), piece.size()))
        got.insert(got.end(), piece.begin(), piece.begin() + n);
      if (last) return;
      ring.wait(nap);
    }
  });
}

// Audio lost before it reached the ring comes out as silence at its place among the samples that did, while a
// producer on another thread keeps pushing and telling: the take keeps every sample's position.
TEST(LostFiller, SilenceWhereAudioWasLostAndEverySampleInOrder) {
  recio::SampleRing ring(4096);
  recio::LostLog lost;
  // Samples are their own index in the take; lost stretches leave their indices to silence.
  struct Gap {
    uint64_t at, frames;
  };
  const std::vector<Gap> gaps{{0, 100}, {5000, 30000}, {5000, 7}, {70000, 1}, {150000, 4000}};
  constexpr uint64_t kEnd = 200000;
  std::vector<float> got;
  std::atomic<bool> done{false};
  std::thread reader = writer(ring, lost, got, done, std::chrono::milliseconds(5));
  uint64_t index = 0, pushed = 0;  // position in the take; samples pushed
  size_t next_gap = 0;
  std::vector<float> expected;
  while (index < kEnd) {
    while (next_gap < gaps.size() && gaps[next_gap].at == pushed) {
      lost.add(pushed, gaps[next_gap].frames);
      expected.insert(expected.end(), gaps[next_gap].frames, 0.f);
      index += gaps[next_gap].frames;
      ++next_gap;
    }
    // Never past a gap still to come.
    uint64_t count = 480;
    if (next_gap < gaps.size()) count = std::min<uint64_t>(count, gaps[next_gap].at - pushed);
    std::vector<float> piece(count);
    for (float &v : piece) v = static_cast<float>(++index);
    while (!ring.push(piece.data(), piece.size())) std::this_thread::yield();
    expected.insert(expected.end(), piece.begin(), piece.end());
    pushed += piece.size();
  }
  done.store(true);
  ring.wake();
  reader.join();
  EXPECT_EQ(lost.total(), 34108u);
  ASSERT_EQ(got.size(), expected.size());
  EXPECT_EQ(got, expected);
}

// A take that loses audio hundreds of times keeps every stretch (the log has no fixed limit), each in its place,
// so the take is exactly as long as the time it ran.
TEST(LostLog, KeepsEveryStretchBeyondItsFirstBlock) {
  recio::LostLog lost;
  constexpr size_t kStretches = 3 * recio::LostLog::kBlock + 70;
  uint64_t total = 0;
  for (size_t i = 0; i < kStretches; ++i) {
    ASSERT_TRUE(lost.add(i * 1000, i + 1));
    total += i + 1;
  }
  ASSERT_EQ(lost.count(), kStretches);
  EXPECT_EQ(lost.total(), total);
  for (size_t i = 0; i < kStretches; ++i) {
    EXPECT_EQ(lost.at(i).at, i * 1000);
    EXPECT_EQ(lost.at(i).frames, i + 1);
  }
  lost.clear();
  EXPECT_EQ(lost.count(), 0u);
  EXPECT_EQ(lost.total(), 0u);
  ASSERT_TRUE(lost.add(5, 5));
  EXPECT_EQ(lost.at(0).at, 5u);
}

// A loss told only after the audio that came behind it (a backlog read after a stall): while the producer holds
// the log the writer takes nothing past the hold, so the silence still goes where the loss was, however the two
// threads interleave. Seventy stalls in one take, each placed somewhere inside its own backlog.
TEST(LostFiller, LossToldBehindItsBacklogGoesWhereItWas) {
  recio::SampleRing ring(1 << 16);
  recio::LostLog lost;
  std::vector<float> got;
  std::atomic<bool> done{false};
  std::thread reader = writer(ring, lost, got, done, std::chrono::milliseconds(2));
  std::vector<float> expected;
  uint64_t pushed = 0;
  float next = 1;
  auto push = [&](size_t count) {
    std::vector<float> piece(count);
    for (float &v : piece) v = next++;
    while (!ring.push(piece.data(), piece.size())) std::this_thread::yield();
    pushed += count;
    return piece;
  };
  std::mt19937 rng(3);
  for (int stall = 0; stall < 70; ++stall) {
    const auto before = push(1 + rng() % 3000);
    expected.insert(expected.end(), before.begin(), before.end());
    lost.hold(pushed);
    const auto backlog = push(1 + rng() % 4000);
    const auto fresh = push(1 + rng() % 2000);
    // Let the reader run into the hold before the loss is told.
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 500));
    const uint64_t frames = 1 + rng() % 5000;
    ASSERT_TRUE(lost.add(pushed - fresh.size(), frames));
    lost.release();
    ring.wake();
    expected.insert(expected.end(), backlog.begin(), backlog.end());
    expected.insert(expected.end(), frames, 0.f);
    expected.insert(expected.end(), fresh.begin(), fresh.end());
  }
  const auto tail = push(100);
  expected.insert(expected.end(), tail.begin(), tail.end());
  done.store(true);
  ring.wake();
  reader.join();
  EXPECT_EQ(lost.count(), 70u);
  ASSERT_EQ(got.size(), expected.size());
  EXPECT_EQ(got, expected);
}

}  // namespace
