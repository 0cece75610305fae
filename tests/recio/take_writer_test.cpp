// The take file in both layouts: the header while recording and once finished, the data limit, buffered and
// straight-through writing, and a file that is never finished.
#include "recio/take_writer.h"
#include "tests/rig/rig.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

namespace {

using rig::bytes_of;
using rig::le16;
using rig::le32;
using rig::ramp;

struct LayoutCase {
  recio::Layout layout;
  size_t buffer_bytes;
  uint32_t rate;
  size_t header;
  size_t data_size_at;
  uint32_t fmt_size;
  uint16_t format_tag;
};

TEST(TakeWriter, HeaderWhileRecordingAndOnceFinished) {
  const LayoutCase cases[] = {
      {recio::Layout::float44, 0, 48000, 44, 40, 16, 3},
      {recio::Layout::float44, 8192, 44100, 44, 40, 16, 3},
      {recio::Layout::extensible68, 8192, 44100, 68, 64, 40, 0xFFFE},
      {recio::Layout::extensible68, 0, 48000, 68, 64, 40, 0xFFFE},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << "header " << c.header << ", buffer " << c.buffer_bytes);
    rig::TempDir dir;
    const std::string path = dir.file("take.wav");
    auto writer = recio::TakeWriter::create(path, {c.layout, c.rate, c.buffer_bytes, 0});
    ASSERT_TRUE(writer);
    EXPECT_EQ(recio::TakeWriter::header_bytes(c.layout), c.header);
    // Three thousand float samples at 4 bytes each make the 12000 data bytes the size checks below
    // expect. Two appends check that the count adds up across calls.
    const std::vector<float> samples = ramp(3000);
    ASSERT_TRUE(writer->append(samples.data(), 1000));
    ASSERT_TRUE(writer->append(samples.data() + 1000, 2000));
    EXPECT_EQ(writer->samples(), 3000u);
    // While recording both sizes stay 0; without a buffer every sample is already in the file.
    const auto open_bytes = bytes_of(path);
    ASSERT_GE(open_bytes.size(), c.header);
    EXPECT_EQ(le32(open_bytes, 4), 0u);
    EXPECT_EQ(le32(open_bytes, c.data_size_at), 0u);
    // With a buffer the file is shorter, because some samples are still held in memory until
    // finish.
    if (c.buffer_bytes == 0) EXPECT_EQ(open_bytes.size(), c.header + 12000);
    else EXPECT_LT(open_bytes.size(), c.header + 12000);

    ASSERT_TRUE(writer->finish());
    const auto b = bytes_of(path);
    ASSERT_EQ(b.size(), c.header + 12000);
    EXPECT_EQ(std::string(b.begin(), b.begin() + 4), "RIFF");
    // The RIFF size counts everything after its first 8 bytes: for the 44-byte layout that is
    // 12000 + 44 - 8 = 12036.
    EXPECT_EQ(le32(b, 4), 12000 + c.header - 8);
    EXPECT_EQ(std::string(b.begin() + 8, b.begin() + 16), "WAVEfmt ");
    EXPECT_EQ(le32(b, 16), c.fmt_size);
    EXPECT_EQ(le16(b, 20), c.format_tag);
    // The take is mono.
    EXPECT_EQ(le16(b, 22), 1);
    EXPECT_EQ(le32(b, 24), c.rate);
    // The byte rate is the rate times 4 bytes per mono sample, for example 48000 * 4 = 192000.
    EXPECT_EQ(le32(b, 28), c.rate * 4);
    EXPECT_EQ(le16(b, 32), 4);
    EXPECT_EQ(le16(b, 34), 32);
    if (c.layout == recio::Layout::extensible68) {
      // In the 68-byte layout the fmt chunk carries 22 more bytes of extension.
      EXPECT_EQ(le16(b, 36), 22);
      EXPECT_EQ(le16(b, 38), 32);  // valid bits
      EXPECT_EQ(le32(b, 40), 1u);  // channel mask: front left
      const unsigned char float_guid[16] = {0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                            0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71};
      EXPECT_EQ(std::memcmp(b.data() + 44, float_guid, 16), 0);
    }
    // The four bytes before the data size field are the data chunk's id.
    EXPECT_EQ(std::string(b.begin() + c.data_size_at - 4, b.begin() + c.data_size_at), "data");
    EXPECT_EQ(le32(b, c.data_size_at), 12000u);
    // The file is read back through a separate reader, and the samples must match exactly.
    const rig::Wav wav = rig::read_wav(path);
    EXPECT_EQ(wav.rate, static_cast<int>(c.rate));
    EXPECT_EQ(wav.samples, samples);
  }
}

TEST(TakeWriter, RefusesToGrowPastItsLimit) {
  rig::TempDir dir;
  const std::string path = dir.file("big.wav");
  // The limit of 400 data bytes holds 100 four-byte samples.
  auto writer = recio::TakeWriter::create(path, {recio::Layout::extensible68, 48000, 8192, 400});
  ASSERT_TRUE(writer);
  const std::vector<float> samples = ramp(60);
  EXPECT_TRUE(writer->append(samples.data(), 60));
  EXPECT_FALSE(writer->append(samples.data(), 60));  // only 40 of these fit
  // Once the limit is reached, even a single sample is refused.
  EXPECT_FALSE(writer->append(samples.data(), 1));
  // The refused append still kept the 40 samples that fit: 60 + 40 = 100.
  EXPECT_EQ(writer->samples(), 100u);
  ASSERT_TRUE(writer->finish());
  EXPECT_EQ(le32(bytes_of(path), 64), 400u);
  // The limit that keeps the RIFF size within 32 bits.
  EXPECT_EQ(recio::TakeWriter::largest_data(recio::Layout::extensible68), 0xFFFFFFFFull - 60);
  EXPECT_EQ(recio::TakeWriter::largest_data(recio::Layout::float44), 0xFFFFFFFFull - 36);
}

TEST(TakeWriter, UnfinishedFileKeepsZeroSizesAndWhatWasWritten) {
  rig::TempDir dir;
  const std::string path = dir.file("take.wav");
  {
    // With no buffer, every append reaches the file even though finish is never called.
    auto writer = recio::TakeWriter::create(path, {recio::Layout::float44, 44100, 0, 0});
    ASSERT_TRUE(writer);
    const std::vector<float> samples = ramp(10);
    ASSERT_TRUE(writer->append(samples.data(), samples.size()));
  }
  const auto b = bytes_of(path);
  // The 44-byte header plus 10 samples * 4 bytes gives 84.
  ASSERT_EQ(b.size(), 84u);
  EXPECT_EQ(le32(b, 4), 0u);
  EXPECT_EQ(le32(b, 24), 44100u);
  // The data size at offset 40 stays 0, like the RIFF size at offset 4, while the rate written at
  // the start is in place.
  EXPECT_EQ(le32(b, 40), 0u);
}

TEST(TakeWriter, PathsThatCannotBeCreated) {
  rig::TempDir dir;
  // Both calls use default options, and each must return an empty result.
  EXPECT_FALSE(recio::TakeWriter::create(dir.path(), {}));                    // a folder
  EXPECT_FALSE(recio::TakeWriter::create(dir.file("missing/take.wav"), {}));  // no such folder
}

}  // namespace
