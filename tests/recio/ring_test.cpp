// The ring between an audio thread and its writer: every sample arrives whole and in order across many wraps, a
// push that does not fit is refused whole, and a waiting reader wakes for a push.
#include "recio/ring.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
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

}  // namespace
