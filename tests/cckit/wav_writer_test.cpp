// The native take file and its serial writer: header bytes, sizes patched only at close, write failures raising
// the file's fault bit, and samples handed over by another thread arriving whole and in order. (The writer's
// layouts themselves are tested with the recording I/O layer.)
#include "rec_fault.h"
#include "take_queue.h"
#include "tests/cckit/small_disk.h"
#include "tests/rig/rig.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>
#include <vector>

namespace {

using rig::bytes_of;
using rig::le16;
using rig::le32;
using rig::ramp;

class WavWriterTest : public ::testing::Test {
 protected:
  void SetUp() override { cck::rec_fault_reset(); }
  void TearDown() override { cck::rec_fault_reset(); }
  rig::TempDir dir_;
};

TEST_F(WavWriterTest, HeaderAndSizesOfAThousandFrames) {
  const std::string path = dir_.file("take.wav");
  cck::TakeQueue queue(cck::TakeQueue::create_file(path, 48000), cck::kFaultTapFile);
  const std::vector<float> samples = ramp(1000);
  queue.push(samples.data(), 600);
  queue.push(samples.data() + 600, 400);
  EXPECT_EQ(queue.finish(), 1000u);
  const auto b = bytes_of(path);
  ASSERT_EQ(b.size(), 4044u);
  EXPECT_EQ(std::string(b.begin(), b.begin() + 4), "RIFF");
  EXPECT_EQ(le32(b, 4), 4036u);
  EXPECT_EQ(std::string(b.begin() + 8, b.begin() + 16), "WAVEfmt ");
  EXPECT_EQ(le32(b, 16), 16u);
  EXPECT_EQ(le16(b, 20), 3);  // IEEE float
  EXPECT_EQ(le16(b, 22), 1);
  EXPECT_EQ(le32(b, 24), 48000u);
  EXPECT_EQ(le32(b, 28), 192000u);
  EXPECT_EQ(le16(b, 32), 4);
  EXPECT_EQ(le16(b, 34), 32);
  EXPECT_EQ(std::string(b.begin() + 36, b.begin() + 40), "data");
  EXPECT_EQ(le32(b, 40), 4000u);
  std::vector<float> back(1000);
  std::memcpy(back.data(), b.data() + 44, 4000);
  EXPECT_EQ(back, samples);
  EXPECT_EQ(cck::rec_fault_bits(), 0);
}

TEST_F(WavWriterTest, PathsThatCannotBeCreated) {
  EXPECT_FALSE(cck::TakeQueue::create_file(dir_.path(), 48000));                    // a folder
  EXPECT_FALSE(cck::TakeQueue::create_file(dir_.file("missing/take.wav"), 48000));  // no such folder
  EXPECT_EQ(cck::rec_fault_bits(), 0);
}

TEST_F(WavWriterTest, FullDiskRaisesTheFaultBitAndKeepsWhatWasWritten) {
  SmallDisk disk("16k");
  if (!disk.mounted()) GTEST_SKIP() << "no tmpfs (needs root)";
  const std::string path = disk.file("take.wav");
  cck::TakeQueue queue(cck::TakeQueue::create_file(path, 48000), cck::kFaultTapFile);
  const std::vector<float> block = ramp(1024);
  for (int i = 0; i < 64; ++i) queue.push(block.data(), block.size());
  const uint64_t kept = queue.finish();
  EXPECT_EQ(cck::rec_fault_bits(), cck::kFaultTapFile);
  EXPECT_LT(kept, 64u * 1024u);
  const auto b = bytes_of(path);
  EXPECT_EQ(le32(b, 40), kept * 4);
  EXPECT_EQ(le32(b, 4), kept * 4 + 36);
  EXPECT_GE(b.size(), 44 + kept * 4);

  // Both recorders share the bits: they accumulate until reset.
  cck::rec_fault_raise(cck::kFaultMicFile);
  EXPECT_EQ(cck::rec_fault_bits(), 3);
  cck::rec_fault_reset();
  EXPECT_EQ(cck::rec_fault_bits(), 0);
}

TEST_F(WavWriterTest, QueueWritesEverySampleInOrderFromAnotherThread) {
  const std::string path = dir_.file("take.wav");
  constexpr size_t kCapacity = 4096;
  cck::TakeQueue queue(cck::TakeQueue::create_file(path, 48000), cck::kFaultMicFile, kCapacity);
  const std::vector<float> samples = ramp(200000);
  std::thread producer([&] {
    // Uneven pieces that wrap the ring many times; the producer paces itself so nothing overflows.
    for (size_t at = 0, piece = 1; at < samples.size(); at += piece, piece = piece % 997 + 1) {
      const size_t n = std::min(piece, samples.size() - at);
      while (queue.queued() + n > kCapacity) std::this_thread::yield();
      queue.push(samples.data() + at, n);
    }
  });
  producer.join();
  queue.finish();
  EXPECT_EQ(cck::rec_fault_bits(), 0);
  EXPECT_EQ(rig::read_wav(path).samples, samples);
}

// Seventy losses in one native take, each told behind some of the audio that followed it (as a backlog read after
// a stall tells it): the file holds every sample pushed, silence of each lost length where it was lost, and is
// exactly as long as both together.
TEST_F(WavWriterTest, SeventyLossesKeepTheTakeAsLongAsItRan) {
  const std::string path = dir_.file("take.wav");
  cck::TakeQueue queue(cck::TakeQueue::create_file(path, 48000), cck::kFaultMicFile);
  std::vector<float> expected;
  float next = 1;
  auto push = [&](size_t count) {
    std::vector<float> piece(count);
    for (float &v : piece) v = next++;
    queue.push(piece.data(), piece.size());
    return piece;
  };
  uint64_t lost_total = 0;
  for (size_t gap = 0; gap < 70; ++gap) {
    const auto before = push(500 + gap * 7);
    expected.insert(expected.end(), before.begin(), before.end());
    queue.hold(true);
    const auto backlog = push(300 + gap);
    const auto fresh = push(200);
    const uint64_t frames = 100 + gap * 13;
    const auto at = queue.lost(frames, fresh.size());
    ASSERT_TRUE(at);
    // Where the stretch starts in the take: everything before it, earlier silence included.
    EXPECT_EQ(*at, expected.size() + backlog.size());
    queue.hold(false);
    lost_total += frames;
    expected.insert(expected.end(), backlog.begin(), backlog.end());
    expected.insert(expected.end(), frames, 0.f);
    expected.insert(expected.end(), fresh.begin(), fresh.end());
  }
  EXPECT_EQ(queue.finish(), expected.size());
  EXPECT_EQ(cck::rec_fault_bits(), 0);
  const rig::Wav wav = rig::read_wav(path);
  EXPECT_EQ(wav.samples.size(), expected.size());
  EXPECT_EQ(wav.samples, expected);
  EXPECT_EQ(expected.size(), size_t(next - 1) + lost_total);
}

TEST_F(WavWriterTest, QueueOverflowIsAFaultOfTheFile) {
  const std::string path = dir_.file("take.wav");
  cck::TakeQueue queue(cck::TakeQueue::create_file(path, 48000), cck::kFaultMicFile, 16);
  const std::vector<float> samples = ramp(64);
  queue.push(samples.data(), 8);
  queue.push(samples.data(), 64);  // more than the ring holds: dropped
  queue.finish();
  EXPECT_EQ(cck::rec_fault_bits(), cck::kFaultMicFile);
  const rig::Wav wav = rig::read_wav(path);
  EXPECT_EQ(wav.samples, std::vector<float>(samples.begin(), samples.begin() + 8));
}

TEST_F(WavWriterTest, AbandonedQueueLeavesTheBareHeader) {
  const std::string path = dir_.file("take.wav");
  {
    cck::TakeQueue queue(cck::TakeQueue::create_file(path, 48000), cck::kFaultMicFile);
    queue.abandon();
  }
  const auto b = bytes_of(path);
  ASSERT_EQ(b.size(), 44u);
  EXPECT_EQ(le32(b, 4), 0u);
  EXPECT_EQ(le32(b, 40), 0u);
}

}  // namespace
