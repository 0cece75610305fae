// The shared helpers: the FFT wrapper and the WAV header reader.
#include "audio/fft.h"
#include "audio/wav.h"
#include "tests/audio/fixtures.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <fstream>
#include <thread>

namespace {

// A cosine of exactly 5 cycles puts all its energy in bin 5 with magnitude n/2. Sizes of 1000 also
// cover lengths that are not powers of two.
TEST(Fft, ToneLandsInItsBinAndInverseScalesByN) {
  for (size_t n : {64u, 1000u, 4096u}) {
    SCOPED_TRACE(n);
    std::vector<float> x(n);
    for (size_t i = 0; i < n; ++i) x[i] = float(std::cos(2 * M_PI * 5 * double(i) / double(n)));
    audio::fft::RealFft transform(n);
    std::vector<std::complex<float>> bins(transform.bins());
    transform.forward(x.data(), bins.data());
    EXPECT_NEAR(std::abs(bins[5]), double(n) / 2, 1e-3 * double(n));
    EXPECT_LT(std::abs(bins[6]), 1e-3 * double(n));
    std::vector<float> back(n);
    transform.inverse(bins.data(), back.data());
    for (size_t i = 0; i < n; ++i) ASSERT_NEAR(back[i] / float(n), x[i], 1e-4);
  }
  // Empty input gives an empty spectrum.
  EXPECT_TRUE(audio::fft::magnitude_spectrum({}).empty());
}

TEST(Fft, PlansMayBeMadeOnManyThreadsAtOnce) {
  std::vector<std::thread> threads;
  std::vector<float> peaks(8);
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int round = 0; round < 20; ++round) {
        // 0.128 s at 8000 Hz is 1024 samples, matching the 1024-point window.
        const auto spectrum = audio::fft::magnitude_spectrum(fixtures::sine(1000, 1.0, 8000, 0.128), audio::fft::hann(1024));
        peaks[size_t(t)] = float(std::max_element(spectrum.begin(), spectrum.end()) - spectrum.begin());
      }
    });
  for (auto &t : threads) t.join();
  for (float p : peaks) EXPECT_EQ(p, 128.0f);  // 1000 Hz at 8000 Hz over 1024 points
}

void write(const std::string &path, const std::vector<uint8_t> &bytes) {
  // The temporary stream closes at the end of the statement, so the file is complete before it is
  // read.
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(bytes.data()),
                                              std::streamsize(bytes.size()));
}

void put32(std::vector<uint8_t> &b, uint32_t v) {
  // Appends the value least significant byte first, so 28 becomes 1C 00 00 00.
  for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
}

TEST(WavHeader, StatedLengthsOfRiffAndRf64) {
  rig::TempDir dir;
  // A canonical 16-bit stereo header stating 1000 frames, with nothing after it.
  const auto canonical = audio::wav::canonical_header(audio::wav::kFormatPcm, 2, 44100, 16, 4000);
  write(dir.file("canonical.wav"), {canonical.begin(), canonical.end()});
  // RF64: the data size lives in the ds64 chunk; an odd-sized chunk before "fmt " is skipped with its pad byte.
  std::vector<uint8_t> rf64 = {'R', 'F', '6', '4', 0xFF, 0xFF, 0xFF, 0xFF, 'W', 'A', 'V', 'E'};
  rf64.insert(rf64.end(), {'d', 's', '6', '4'});
  // The ds64 body is three 64-bit sizes plus a 4-byte table count: 28 bytes.
  put32(rf64, 28);
  // The data size of 6,000,000,000 bytes goes in low word first, then high. At 4 bytes per mono
  // float frame, that is 1,500,000,000 frames.
  for (uint64_t v : {uint64_t(0), uint64_t(6000000000ull), uint64_t(0)}) {
    put32(rf64, uint32_t(v));
    put32(rf64, uint32_t(v >> 32));
  }
  put32(rf64, 0);
  rf64.insert(rf64.end(), {'j', 'u', 'n', 'k'});
  // The chunk states 3 bytes, and the trailing 0 is its pad byte, so 4 bytes must be skipped.
  put32(rf64, 3);
  rf64.insert(rf64.end(), {1, 2, 3, 0});
  const auto fmt = audio::wav::canonical_header(audio::wav::kFormatFloat, 1, 48000, 32, 0);
  // Bytes 12 to 36 of a canonical header are the 8-byte "fmt " chunk header and its 16-byte body.
  rf64.insert(rf64.end(), fmt.begin() + 12, fmt.begin() + 36);
  // A data size of 0xFFFFFFFF defers to the size given in ds64.
  rf64.insert(rf64.end(), {'d', 'a', 't', 'a', 0xFF, 0xFF, 0xFF, 0xFF});
  write(dir.file("big.rf64"), rf64);
  // A streaming writer that never patched its data size.
  auto open_ended = audio::wav::canonical_header(audio::wav::kFormatPcm, 1, 8000, 16, 0xFFFFFFFFu);
  write(dir.file("open.wav"), {open_ended.begin(), open_ended.end()});

  struct Case {
    std::string file;
    bool rf64;
    uint16_t format, channels;
    uint32_t rate;
    std::optional<uint64_t> frames;
  };
  const Case cases[] = {
      {"canonical.wav", false, audio::wav::kFormatPcm, 2, 44100, 1000},
      {"big.rf64", true, audio::wav::kFormatFloat, 1, 48000, 1500000000},
      {"open.wav", false, audio::wav::kFormatPcm, 1, 8000, std::nullopt},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.file);
    const auto info = audio::wav::read_info(dir.file(c.file));
    ASSERT_TRUE(info);
    EXPECT_EQ(info->rf64, c.rf64);
    EXPECT_EQ(info->format, c.format);
    EXPECT_EQ(info->channels, c.channels);
    EXPECT_EQ(info->rate, c.rate);
    EXPECT_EQ(info->frames(), c.frames);
  }
  // An Ogg signature and a file that does not exist must both give no info.
  write(dir.file("not.wav"), {'O', 'g', 'g', 'S', 0, 0, 0, 0, 0, 0, 0, 0});
  EXPECT_FALSE(audio::wav::read_info(dir.file("not.wav")));
  EXPECT_FALSE(audio::wav::read_info(dir.file("missing.wav")));
}

}  // namespace
