// Decoding: a format matrix generated from one spoken source, the error keys, the stated-length rule, track choice
// and the channel mean; and the waveform overview built on it.
#include "audio/decode.h"
#include "audio/wav.h"
#include "audio/waveform.h"
#include "tests/audio/fixtures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <random>
#include <unistd.h>

namespace {

using fixtures::must_run;

class Sources : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir = new rig::TempDir();
    speech48 = fixtures::speech_wav(*dir, 48000);
    speech44 = fixtures::speech_wav(*dir, 44100);
    speech48_s16 = dir->file("speech48-s16.wav");
    speech44_s16 = dir->file("speech44-s16.wav");
    must_run({"sox", speech48, "-b", "16", speech48_s16});
    must_run({"sox", speech44, "-b", "16", speech44_s16});
  }
  static void TearDownTestSuite() { delete dir; }

  static std::vector<std::string> ffmpeg(const std::vector<std::string> &args) {
    std::vector<std::string> argv = {"ffmpeg", "-nostdin", "-y", "-v", "error"};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }

  static rig::TempDir *dir;
  static std::string speech48, speech44, speech48_s16, speech44_s16;
};

rig::TempDir *Sources::dir = nullptr;
std::string Sources::speech48, Sources::speech44, Sources::speech48_s16, Sources::speech44_s16;

TEST_F(Sources, EveryFormatDecodesAtItsRateAndMatchesTheSource) {
  const std::string cover = dir->file("cover.png");
  must_run(ffmpeg({"-f", "lavfi", "-i", "color=c=red:s=64x64", "-frames:v", "1", cover}));
  const std::string plain_mp3 = dir->file("plain.mp3");
  must_run({"lame", "--quiet", "-b", "128", speech48_s16, plain_mp3});

  struct Case {
    std::string file;
    int rate;
    std::vector<std::string> encode;  // ffmpeg's output options for the 48 kHz speech, or empty
  };
  const std::vector<Case> cases = {
      {"s16.wav", 48000, {"-c:a", "pcm_s16le"}},
      {"s24.wav", 48000, {"-c:a", "pcm_s24le"}},
      {"f32.wav", 48000, {"-c:a", "pcm_f32le"}},
      {"adpcm.wav", 48000, {"-c:a", "adpcm_ms"}},
      {"speech.aiff", 44100, {}},
      {"speech.caf", 48000, {"-c:a", "pcm_s16le"}},
      {"aac.m4a", 48000, {"-c:a", "aac", "-b:a", "128k"}},
      {"alac.m4a", 48000, {"-c:a", "alac"}},
      {"cover.mp3", 48000, {}},
      {"speech.aac", 48000, {"-c:a", "aac", "-f", "adts"}},
      {"speech.ogg", 44100, {}},
      {"speech.webm", 48000, {"-c:a", "libvorbis", "-q:a", "5"}},
      {"speech.flac", 44100, {}},
      {"video-first.mp4", 48000, {}},
  };
  // One ffmpeg makes every file encoded from the 48 kHz speech (a program start is the costly part on a busy
  // machine); the others come from their own tools.
  std::vector<std::string> encode_all = {"-i", speech48};
  for (const auto &c : cases) {
    if (c.encode.empty()) continue;
    encode_all.insert(encode_all.end(), {"-map", "0:a"});
    encode_all.insert(encode_all.end(), c.encode.begin(), c.encode.end());
    encode_all.push_back(dir->file(c.file));
  }
  must_run(ffmpeg(encode_all));
  must_run({"sox", speech44, "-b", "16", dir->file("speech.aiff")});
  must_run(ffmpeg({"-i", plain_mp3, "-i", cover, "-map", "0:a", "-map", "1:v", "-c", "copy", "-id3v2_version", "3",
                   "-disposition:v", "attached_pic", dir->file("cover.mp3")}));
  must_run({"oggenc", "-Q", "-q", "5", "-o", dir->file("speech.ogg"), speech44_s16});
  must_run({"flac", "-s", "-f", "-o", dir->file("speech.flac"), speech44_s16});
  must_run(ffmpeg({"-f", "lavfi", "-i", "color=c=black:s=64x64:r=10", "-i", speech48, "-map", "0:v", "-map", "1:a",
                   "-c:v", "mpeg4", "-c:a", "aac", "-shortest", dir->file("video-first.mp4")}));

  const auto reference48 = rig::read_wav(speech48).samples;
  const auto reference44 = rig::read_wav(speech44).samples;
  ASSERT_GT(reference48.size(), 48000u);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.file);
    const auto decoded = audio::decode_mono(dir->file(c.file));
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_EQ(decoded.value().rate, uint32_t(c.rate));
    const auto &reference = c.rate == 48000 ? reference48 : reference44;
    // Lossy codecs keep their priming samples, so the match is taken at the best lag.
    EXPECT_GT(fixtures::best_correlation(reference, decoded.value().samples, 5000), 0.99);
  }
}

TEST_F(Sources, FailuresAnswerTheirKeys) {
  const std::string random_bytes = dir->file("random.dat");
  {
    std::mt19937 gen(3);
    std::ofstream out(random_bytes, std::ios::binary);
    for (int i = 0; i < 64 * 1024; ++i) out.put(char(gen() & 0xFF));
  }
  const std::string header_only = dir->file("header-only.wav");
  fixtures::write_wav(header_only, {}, 48000, 1, false);

  struct Case {
    std::string path;
    std::string key;
  };
  const std::vector<Case> cases = {
      {dir->file("missing.wav"), "err.openFailed"},
      {dir->path(), "err.openFailed"},
      {random_bytes, "err.badAudio"},
      {header_only, "err.decodeFailed"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.path);
    const auto decoded = audio::decode_mono(c.path);
    EXPECT_FALSE(decoded);
    EXPECT_EQ(decoded.error(), c.key);
  }
}

// A 16-bit mono WAV whose header states `stated` seconds but holds `held` seconds; a data size of 0xFFFFFFFF when
// stated is negative (a writer that never knew its length).
std::string short_wav(const rig::TempDir &dir, const std::string &name, double stated, double held) {
  const int rate = 8000;
  const auto data = fixtures::sine(300, 0.3, rate, held);
  const uint32_t stated_size = stated < 0 ? 0xFFFFFFFFu : uint32_t(std::llround(stated * rate)) * 2;
  auto header = audio::wav::canonical_header(audio::wav::kFormatPcm, 1, rate, 16, stated_size);
  const std::string path = dir.file(name);
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char *>(header.data()), std::streamsize(header.size()));
  for (float x : data) {
    const auto v = int16_t(x * 32767);
    out.write(reinterpret_cast<const char *>(&v), 2);
  }
  return path;
}

TEST_F(Sources, StatedLengthRule) {
  struct Case {
    const char *name;
    double stated, held;
    bool truncated;
  };
  const Case cases[] = {
      {"20-holds-9.wav", 20, 9, true},
      {"20-holds-17.1.wav", 20, 17.1, false},     // 17.1 + 2 ≥ 19
      {"20-holds-16.9.wav", 20, 16.9, true},
      {"10-holds-1.wav", 10, 1, false},           // 10 s or less is never tested
      {"unstated-holds-1.wav", -1, 1, false},     // no stated length, never rejected
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const auto decoded = audio::decode_mono(short_wav(*dir, c.name, c.stated, c.held));
    if (c.truncated) {
      EXPECT_EQ(decoded.error(), "err.truncatedAudio");
    } else {
      ASSERT_TRUE(decoded) << decoded.error();
      EXPECT_NEAR(double(decoded.value().samples.size()) / 8000.0, c.held, 0.001);
    }
  }
}

TEST_F(Sources, TakesLongerThanTwelveHoursAreRefused) {
  // At 10 Hz twelve hours are 432,000 samples: a small file shows the cap.
  const std::string over = dir->file("over-12h.wav");
  const std::string under = dir->file("under-12h.wav");
  fixtures::write_wav(over, std::vector<float>(432001, 0.25f), 10, 1, false);
  fixtures::write_wav(under, std::vector<float>(432000, 0.25f), 10, 1, false);
  EXPECT_EQ(audio::decode_mono(over).error(), "err.badAudio");
  const auto decoded = audio::decode_mono(under);
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_EQ(decoded.value().samples.size(), 432000u);
}

TEST_F(Sources, Rf64StatedLengthIsReadFromItsDs64Chunk) {
  const std::string whole = dir->file("rf64.wav");
  must_run(ffmpeg({"-f", "lavfi", "-i", "sine=f=440:d=20:sample_rate=8000", "-c:a", "pcm_s16le", "-rf64", "always",
                   whole}));
  const auto info = audio::wav::read_info(whole);
  ASSERT_TRUE(info && info->rf64);
  ASSERT_EQ(info->frames().value_or(0), 160000u);
  ASSERT_TRUE(audio::decode_mono(whole));
  ASSERT_EQ(::truncate(whole.c_str(), off_t(info->data_offset + 9 * 8000 * 2)), 0);
  EXPECT_EQ(audio::decode_mono(whole).error(), "err.truncatedAudio");
}

// Overwrites the payload of `count` ADTS frames from frame `first` on with a channel pair element, which a mono
// stream does not have: each of those packets fails to decode.
void corrupt_adts_frames(const std::string &in, const std::string &out, size_t first, size_t count) {
  std::ifstream source(in, std::ios::binary);
  std::vector<uint8_t> b((std::istreambuf_iterator<char>(source)), std::istreambuf_iterator<char>());
  size_t pos = 0;
  for (size_t frame = 0; pos + 7 <= b.size(); ++frame) {
    ASSERT_TRUE(b[pos] == 0xFF && (b[pos + 1] & 0xF0) == 0xF0) << "no ADTS sync at " << pos;
    const size_t header = (b[pos + 1] & 1) ? 7 : 9;
    const size_t length = (size_t(b[pos + 3] & 3) << 11) | (size_t(b[pos + 4]) << 3) | (b[pos + 5] >> 5);
    if (frame >= first && frame < first + count)
      for (size_t k = pos + header; k < pos + length; ++k) b[k] = (k - pos - header) % 2 ? 0xFF : 0x20;
    pos += length;
  }
  std::ofstream(out, std::ios::binary).write(reinterpret_cast<const char *>(b.data()), std::streamsize(b.size()));
}

TEST_F(Sources, SevenBadPacketsInARowAreSkippedTheEighthFails) {
  const std::string clean = dir->file("clean.aac");
  must_run(ffmpeg({"-f", "lavfi", "-i", "sine=f=440:d=2:sample_rate=48000", "-c:a", "aac", "-f", "adts", clean}));
  const auto whole = audio::decode_mono(clean);
  ASSERT_TRUE(whole) << whole.error();
  struct Case {
    size_t bad;
    bool fails;
  };
  for (const auto &c : {Case{7, false}, Case{8, true}}) {
    SCOPED_TRACE(c.bad);
    const std::string damaged = dir->file("damaged-" + std::to_string(c.bad) + ".aac");
    corrupt_adts_frames(clean, damaged, 20, c.bad);
    const auto decoded = audio::decode_mono(damaged);
    if (c.fails) {
      EXPECT_EQ(decoded.error(), "err.badAudio");
    } else {
      ASSERT_TRUE(decoded) << decoded.error();
      EXPECT_LT(decoded.value().samples.size(), whole.value().samples.size());  // the bad packets gave nothing
      EXPECT_GT(decoded.value().samples.size(), whole.value().samples.size() - 8 * 1024);
    }
  }
}

TEST_F(Sources, ChannelsAreAveraged) {
  // Left silent, right a 0.5 tone: the mono signal carries half the right channel's level.
  const auto right = fixtures::sine(1000, 0.5, 48000, 1.0);
  std::vector<float> stereo;
  for (float r : right) {
    stereo.push_back(0.0f);
    stereo.push_back(r);
  }
  const std::string path = dir->file("left-silent.wav");
  fixtures::write_wav(path, stereo, 48000, 2);
  const auto decoded = audio::decode_mono(path);
  ASSERT_TRUE(decoded) << decoded.error();
  ASSERT_EQ(decoded.value().samples.size(), right.size());
  for (size_t i = 0; i < right.size(); i += 97) EXPECT_FLOAT_EQ(decoded.value().samples[i], right[i] / 2);
}

// Plain PCM and float WAV files are read straight from the file; the same samples in a Wave64 file go through
// FFmpeg's packets and decoders. Both must give the very same signal, for every sample format and channel count.
// (70,560 frames: Wave64 pads its data to 8 bytes, which FFmpeg would read as samples.)
TEST_F(Sources, PlainWavReadsExactlyAsFfmpegDecodes) {
  const std::vector<std::string> codecs = {"pcm_u8", "pcm_s16le", "pcm_s24le", "pcm_s32le", "pcm_f32le", "pcm_f64le"};
  const std::vector<int> channel_counts = {1, 2, 6};
  auto stem = [&](const std::string &codec, int channels) {
    return dir->file(codec + "-" + std::to_string(channels));
  };
  // Every pair of files from one run of ffmpeg: the same noise, written once as WAV and once as Wave64.
  std::vector<std::string> make = {"-f", "lavfi", "-i", "anoisesrc=d=1.6:c=pink:a=0.4:r=44100:s=3"};
  for (const auto &codec : codecs)
    for (const int channels : channel_counts)
      for (const char *suffix : {".wav", ".w64"})
        make.insert(make.end(), {"-map", "0:a", "-ac", std::to_string(channels), "-c:a", codec,
                                 stem(codec, channels) + suffix});
  must_run(ffmpeg(make));
  for (const auto &codec : codecs) {
    for (const int channels : channel_counts) {
      SCOPED_TRACE(codec + " × " + std::to_string(channels));
      const auto straight = audio::decode_mono(stem(codec, channels) + ".wav");
      const auto decoded = audio::decode_mono(stem(codec, channels) + ".w64");
      ASSERT_TRUE(straight) << straight.error();
      ASSERT_TRUE(decoded) << decoded.error();
      EXPECT_EQ(straight->rate, 44100u);
      EXPECT_EQ(straight->rate, decoded->rate);
      ASSERT_EQ(straight->samples.size(), decoded->samples.size());
      EXPECT_TRUE(straight->samples == decoded->samples);
    }
  }
}

TEST_F(Sources, Waveform) {
  const std::string ten = dir->file("ten.wav");
  fixtures::write_wav(ten, {0.1f, -0.2f, 0.05f, 0.4f, -0.8f, 0.2f, 0.1f, 0.1f, 0.0f, -0.3f}, 10, 1);
  const std::string silent = dir->file("silent.wav");
  fixtures::write_wav(silent, std::vector<float>(480, 0.0f), 48000, 1);

  struct Case {
    std::string path;
    uint32_t buckets;
    std::vector<float> peaks;
  };
  const std::vector<Case> cases = {
      {ten, 6, {0.25f, 0.5f, 1.0f, 0.125f, 0.375f}},  // pieces of 2: five peaks
      {ten, 0, {1.0f}},                              // 0 counts as 1
      {ten, 4, {0.25f, 1.0f, 0.125f, 0.375f}},       // pieces of 3, the last one shorter
      {ten, 100, {0.125f, 0.25f, 0.0625f, 0.5f, 1.0f, 0.25f, 0.125f, 0.125f, 0.0f, 0.375f}},
      {silent, 3, {0.0f, 0.0f, 0.0f}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.buckets);
    const auto data = audio::compute_waveform(c.path, c.buckets);
    ASSERT_TRUE(data) << data.error();
    ASSERT_EQ(data.value().peaks.size(), c.peaks.size());
    for (size_t i = 0; i < c.peaks.size(); ++i) EXPECT_NEAR(data.value().peaks[i], c.peaks[i], 1e-6);
  }
  const auto answer = audio::waveform_data(ten, 2);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer.value().dump(), R"({"duration":1.0,"peaks":[1.0,0.375]})");
  // 32-bit values travel in their shortest form.
  EXPECT_EQ(audio::to_json({0.1f, {0.3f}}).dump(), R"({"duration":0.1,"peaks":[0.3]})");
  EXPECT_EQ(audio::waveform_data(dir->file("missing.wav"), 10).error(), "err.openFailed");
}

// One sample far beyond full scale in a take of quiet speech (peaks about 0.05) does not flatten the overview:
// from twice full scale to 1e30 the speech keeps its height against full scale (or its own when that sample is
// damage and reads as 0), in every bucket it fills.
TEST_F(Sources, WaveformKeepsSpeechBesideOneHugeSample) {
  const int rate = 8000;
  auto speech = fixtures::sine(220, 0.05, rate, 4.0);
  for (size_t i = 0; i < speech.size(); ++i) speech[i] *= float(0.6 + 0.4 * std::sin(double(i) / rate * 7.0));
  for (const float magnitude : {2.0f, 10.0f, 30.0f, 60.0f, 99.0f, 1e30f}) {
    SCOPED_TRACE(magnitude);
    auto take = speech;
    take[take.size() / 3] = -magnitude;
    const std::string path = dir->file("spike.wav");
    fixtures::write_wav(path, take, rate, 1);
    const auto data = audio::compute_waveform(path, 200);
    ASSERT_TRUE(data) << data.error();
    ASSERT_EQ(data->peaks.size(), 200u);
    size_t visible = 0;
    for (float p : data->peaks) {
      EXPECT_LE(p, 1.0f);
      visible += p >= 0.01f;
    }
    EXPECT_EQ(visible, 200u);
    EXPECT_EQ(*std::max_element(data->peaks.begin(), data->peaks.end()), 1.0f);
  }
}

// Damaged inputs where audio enters: one non-finite sample anywhere decodes as 0 and leaves every other sample as
// it was (stereo and double-precision files too); a file whose header claims far more than it holds is refused as
// truncated without reserving the claim; a FIFO is refused at once instead of waiting for a writer.
TEST_F(Sources, NonFiniteSamplesDecodeAsZero) {
  const int rate = 8000;
  const auto tone = fixtures::sine(300, 0.5, rate, 2.0);
  const size_t n = tone.size();
  struct Case {
    float bad;
    size_t at;
    std::string mono, stereo, f64;
  };
  std::vector<Case> cases;
  std::vector<std::string> to_f64;  // one ffmpeg writes every double-precision copy
  for (const float bad : {NAN, INFINITY, -INFINITY}) {
    for (const size_t at : {size_t(0), n / 2, n - 1}) {
      const std::string name = dir->file("bad-" + std::to_string(cases.size()));
      Case c{bad, at, name + "-mono.wav", name + "-stereo.wav", name + "-f64.wav"};
      auto damaged = tone;
      damaged[at] = bad;
      fixtures::write_wav(c.mono, damaged, rate, 1);
      std::vector<float> pair;  // the bad sample in the left channel only
      for (size_t i = 0; i < n; ++i) pair.insert(pair.end(), {damaged[i], tone[i]});
      fixtures::write_wav(c.stereo, pair, rate, 2);
      to_f64.insert(to_f64.end(), {"-i", c.mono});
      cases.push_back(std::move(c));
    }
  }
  for (size_t i = 0; i < cases.size(); ++i)
    to_f64.insert(to_f64.end(), {"-map", std::to_string(i) + ":a", "-c:a", "pcm_f64le", cases[i].f64});
  must_run(ffmpeg(to_f64));
  for (const auto &c : cases) {
    SCOPED_TRACE(std::to_string(c.bad) + " at " + std::to_string(c.at));
    for (const auto &[path, channels] : {std::pair{c.mono, 1}, std::pair{c.stereo, 2}, std::pair{c.f64, 1}}) {
      SCOPED_TRACE(path);
      const auto decoded = audio::decode_mono(path);
      ASSERT_TRUE(decoded) << decoded.error();
      ASSERT_EQ(decoded.value().samples.size(), n);
      for (size_t i = 0; i < n; ++i) {
        const float want = i == c.at ? (channels == 2 ? tone[i] / 2 : 0.0f) : tone[i];
        ASSERT_FLOAT_EQ(decoded.value().samples[i], want) << i;
      }
    }
    const auto peaks = audio::compute_waveform(c.mono, 100);
    ASSERT_TRUE(peaks);
    EXPECT_GT(*std::min_element(peaks.value().peaks.begin(), peaks.value().peaks.end()), 0.9f);  // not flattened
  }
}

TEST_F(Sources, HeadersThatClaimMoreThanTheFileHolds) {
  // A 2-second FLAC whose STREAMINFO claims 99 hours: refused as truncated, nothing reserved for the claim.
  const std::string flac = dir->file("lying.flac");
  must_run(ffmpeg({"-f", "lavfi", "-i", "sine=f=440:d=2:sample_rate=48000", "-c:a", "flac", flac}));
  {
    std::fstream f(flac, std::ios::in | std::ios::out | std::ios::binary);
    std::vector<char> head(26);
    f.read(head.data(), 26);
    ASSERT_EQ(std::string(head.data(), 4), "fLaC");
    const uint64_t claim = 99ull * 3600 * 48000;  // 36 bits from bit 4 of byte 21
    head[21] = char((uint8_t(head[21]) & 0xF0) | uint8_t(claim >> 32));
    for (int i = 0; i < 4; ++i) head[22 + i] = char(uint8_t(claim >> (24 - 8 * i)));
    f.seekp(0);
    f.write(head.data(), 26);
  }
  EXPECT_EQ(audio::decode_mono(flac).error(), "err.truncatedAudio");
  EXPECT_EQ(audio::compute_waveform(flac, 100).error(), "err.truncatedAudio");

  // An ADPCM WAV cut to a third: its "fact" chunk states the length (its blocks hold ~2000 frames each).
  const std::string adpcm = dir->file("cut-adpcm.wav");
  must_run(ffmpeg({"-f", "lavfi", "-i", "sine=f=440:d=30:sample_rate=16000", "-c:a", "adpcm_ms", adpcm}));
  const auto info = audio::wav::read_info(adpcm);
  ASSERT_TRUE(info && info->fact_frames);
  EXPECT_GE(info->frames().value_or(0), 480000u);  // 30 s, and the padding of the last block
  EXPECT_LT(info->frames().value_or(0), 480000u + 2048);
  ASSERT_TRUE(audio::decode_mono(adpcm));
  ASSERT_EQ(::truncate(adpcm.c_str(), off_t(std::filesystem::file_size(adpcm) / 3)), 0);
  EXPECT_EQ(audio::decode_mono(adpcm).error(), "err.truncatedAudio");
}

TEST_F(Sources, FifoIsRefusedWithoutWaiting) {
  const std::string fifo = dir->file("take.wav.fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(audio::decode_mono(fifo).error(), "err.openFailed");  // returns: no writer is waited for
  ::unlink(fifo.c_str());
}

// The waveform of a long take is taken as the file is read, without keeping the take: its peaks must be exactly
// those of the decoded signal, in every format, for any bucket count, also when the file states a length it does
// not hold, only estimates one, or states none.
TEST_F(Sources, WaveformOfALongTakeMatchesItsDecodedSignal) {
  // 30 s of noise whose level changes every 0.7 s, with one loud sample near the end.
  auto x = fixtures::noise(0.3, 48000, 30.0, 5);
  for (size_t i = 0; i < x.size(); ++i) x[i] *= 0.2f + 0.8f * float((i / 33600) % 5) / 4.0f;
  x[x.size() - 1000] = 0.97f;
  const std::string wav = dir->file("long.wav");
  fixtures::write_wav(wav, x, 48000, 1);
  const std::string m4a = dir->file("long.m4a"), mp3 = dir->file("long.mp3"), flac = dir->file("long.flac");
  must_run(ffmpeg({"-i", wav, "-c:a", "aac", "-b:a", "128k", m4a, "-c:a", "libmp3lame", "-b:a", "128k", mp3, "-c:a",
                   "flac", flac}));
  // A FLAC file whose STREAMINFO states 3 s more than it holds (still within the truncation rule).
  const std::string longer = dir->file("states-longer.flac");
  std::filesystem::copy_file(flac, longer, std::filesystem::copy_options::overwrite_existing);
  {
    std::fstream f(longer, std::ios::in | std::ios::out | std::ios::binary);
    std::vector<char> head(26);
    f.read(head.data(), 26);
    ASSERT_EQ(std::string(head.data(), 4), "fLaC");
    const uint64_t claim = 33ull * 48000;  // 36 bits from bit 4 of byte 21
    head[21] = char((uint8_t(head[21]) & 0xF0) | uint8_t(claim >> 32));
    for (int i = 0; i < 4; ++i) head[22 + i] = char(uint8_t(claim >> (24 - 8 * i)));
    f.seekp(0);
    f.write(head.data(), 26);
  }
  // A WAV file cut short of what its header states.
  const std::string cut = dir->file("cut.wav");
  std::filesystem::copy_file(wav, cut, std::filesystem::copy_options::overwrite_existing);
  ASSERT_EQ(::truncate(cut.c_str(), off_t(std::filesystem::file_size(cut) - 48000 * 4 - 2)), 0);

  // Lengths the container only estimates from the bit rate: an MP3 without its Xing header, at a constant bit rate
  // (the estimate holds) and at a variable one (it misses by far); and a Matroska file written as a live stream,
  // which states no length at all.
  const std::string cbr = dir->file("no-xing-cbr.mp3"), vbr = dir->file("no-xing-vbr.mp3");
  const std::string streamed = dir->file("streamed.mka");
  must_run(ffmpeg({"-i", wav, "-c:a", "libmp3lame", "-b:a", "128k", "-write_xing", "0", cbr, "-c:a", "libmp3lame",
                   "-q:a", "2", "-write_xing", "0", vbr, "-c:a", "flac", "-live", "1", streamed}));

  for (const auto &path : {wav, m4a, mp3, flac, longer, cut, cbr, vbr, streamed}) {
    SCOPED_TRACE(path);
    const auto decoded = audio::decode_mono(path);
    ASSERT_TRUE(decoded) << decoded.error();
    for (uint32_t buckets : {1u, 7u, 1200u, 4801u, 65536u, 4294967295u}) {
      SCOPED_TRACE(buckets);
      const auto data = audio::compute_waveform(path, buckets);
      ASSERT_TRUE(data) << data.error();
      EXPECT_EQ(data->duration, float(decoded->samples.size()) / float(decoded->rate));
      EXPECT_EQ(data->peaks, audio::waveform_peaks(decoded->samples, buckets));
    }
  }
}

TEST_F(Sources, WaveformBucketsAreCapped) {
  const std::string minute = dir->file("minute.wav");
  fixtures::write_wav(minute, fixtures::sine(100, 0.5, 48000, 60), 48000, 1, false);
  const auto data = audio::compute_waveform(minute, 4294967295u);
  ASSERT_TRUE(data) << data.error();
  EXPECT_LE(data.value().peaks.size(), audio::kMaxBuckets);  // whole pieces: a few fewer peaks than buckets
  EXPECT_GT(data.value().peaks.size(), audio::kMaxBuckets - 100);
}

}  // namespace
