// Export writers and the atomic export: exact WAV bytes, lossless round trips, the AAC file's shape, free names,
// ".part" files that never outlive a failure, cancel or exit, and deletion of this run's exports only.
#include "audio/aac_writer.h"
#include "audio/decode.h"
#include "audio/encode.h"
#include "audio/flac_writer.h"
#include "audio/jobs.h"
#include "audio/loudness.h"
#include "audio/wav_writer.h"
#include "exports/exports.h"
#include "tests/audio/fixtures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <future>
#include <numeric>
#include <set>
#include <thread>
#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

std::vector<uint8_t> read_bytes(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

uint32_t le(const std::vector<uint8_t> &b, size_t at, int bytes) {
  uint32_t v = 0;
  for (int i = 0; i < bytes; ++i) v |= uint32_t(b[at + size_t(i)]) << (8 * i);
  return v;
}

int32_t signed24(uint32_t v) { return int32_t(v << 8) >> 8; }

bool exists(const std::string &path) { return fs::exists(fs::symlink_status(path)); }

std::vector<std::string> parts_in(const std::string &folder) {
  std::vector<std::string> parts;
  for (const auto &entry : fs::directory_iterator(folder))
    if (entry.path().extension() == ".part") parts.push_back(entry.path().string());
  return parts;
}

// The file's top-level boxes in order, each with its offset and size; empty when the layout does not add up.
struct Box {
  std::string type;
  uint64_t at, size;
};
std::vector<Box> top_level_boxes(const std::string &path) {
  const auto bytes = read_bytes(path);
  std::vector<Box> boxes;
  auto be = [&](size_t at, int n) {
    uint64_t v = 0;
    for (int i = 0; i < n; ++i) v = v << 8 | bytes[at + size_t(i)];
    return v;
  };
  for (size_t at = 0; at < bytes.size();) {
    if (bytes.size() - at < 8) return {};
    uint64_t size = be(at, 4);
    const std::string type(bytes.begin() + long(at) + 4, bytes.begin() + long(at) + 8);
    if (size == 1) {
      if (bytes.size() - at < 16) return {};
      size = be(at + 8, 8);
    } else if (size == 0) {
      size = bytes.size() - at;
    }
    if (size < 8 || size > bytes.size() - at) return {};
    boxes.push_back({type, at, size});
    at += size;
  }
  return boxes;
}

std::string box_order(const std::string &path) {
  std::string order;
  for (const auto &box : top_level_boxes(path))
    if (box.type == "ftyp" || box.type == "moov" || box.type == "mdat") order += (order.empty() ? "" : " ") + box.type;
  return order;
}

std::string probe(const std::string &path, const std::string &entries) {
  return rig::run({"ffprobe", "-v", "error", "-show_entries", entries, "-of", "default=nw=1", path}).out;
}

void exit_removes_the_part_being_written();

const std::vector<float> kEdgeSamples = {0.0f, 0.5f, -0.5f, 1.5f, -1.5f, NAN, 1e-7f, -1.0f, 0.25f};

TEST(WavWriters, HeaderFieldsAndSampleConversion) {
  rig::TempDir dir;
  struct Case {
    const char *name;
    int bytes;
    std::vector<int32_t> expected;  // trunc(clamp(x) × full scale), NaN as 0
  };
  const Case cases[] = {
      {"24-bit", 3, {0, 4194303, -4194303, 8388607, -8388607, 0, 0, -8388607, 2097151}},
      {"16-bit", 2, {0, 16383, -16383, 32767, -32767, 0, 0, -32767, 8191}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.file(std::string(c.name) + ".wav");
    const auto status = c.bytes == 3 ? audio::write_wav24(path, kEdgeSamples, 44100)
                                     : audio::write_wav(path, kEdgeSamples, 44100);
    ASSERT_EQ(status.error(), "");
    const auto b = read_bytes(path);
    const uint32_t data_size = uint32_t(kEdgeSamples.size()) * uint32_t(c.bytes);
    ASSERT_EQ(b.size(), 44 + data_size);
    EXPECT_EQ(std::string(b.begin(), b.begin() + 4), "RIFF");
    EXPECT_EQ(le(b, 4, 4), data_size + 36);
    EXPECT_EQ(std::string(b.begin() + 8, b.begin() + 16), "WAVEfmt ");
    const std::pair<size_t, uint32_t> fields[] = {{16, 16}, {20, 1}, {22, 1}, {24, 44100}};
    for (auto [at, value] : fields) EXPECT_EQ(le(b, at, at == 20 || at == 22 ? 2 : 4), value) << at;
    EXPECT_EQ(le(b, 28, 4), 44100u * uint32_t(c.bytes));
    EXPECT_EQ(le(b, 32, 2), uint32_t(c.bytes));
    EXPECT_EQ(le(b, 34, 2), uint32_t(c.bytes * 8));
    EXPECT_EQ(std::string(b.begin() + 36, b.begin() + 40), "data");
    EXPECT_EQ(le(b, 40, 4), data_size);
    for (size_t i = 0; i < c.expected.size(); ++i) {
      const uint32_t raw = le(b, 44 + i * size_t(c.bytes), c.bytes);
      EXPECT_EQ(c.bytes == 3 ? signed24(raw) : int32_t(int16_t(raw)), c.expected[i]) << i;
    }
  }
  EXPECT_EQ(audio::write_wav(dir.file("no/such/folder.wav"), kEdgeSamples, 48000).error(), "err.saveFailed");
  EXPECT_EQ(audio::write_wav24(dir.file("no/such/folder.wav"), kEdgeSamples, 48000).error(), "err.encodeFailed");
}

TEST(LosslessExports, ReadBackBitExact) {
  rig::TempDir dir;
  const auto x = fixtures::noise(0.99, 48000, 3.0, 5);
  struct Case {
    const char *format;
    double full_scale;
  };
  for (const auto &c : {Case{"wav", 8388607.0}, Case{"flac", 8388607.0}}) {
    SCOPED_TRACE(c.format);
    const std::string path = dir.file(std::string("take.") + c.format);
    ASSERT_EQ(audio::encode(x, 48000, path, c.format, 128).error(), "");
    const auto decoded = audio::decode_mono(path);
    ASSERT_TRUE(decoded) << decoded.error();
    ASSERT_EQ(decoded.value().rate, 48000u);
    ASSERT_EQ(decoded.value().samples.size(), x.size());
    for (size_t i = 0; i < x.size(); ++i)
      ASSERT_EQ(decoded.value().samples[i], float(int32_t(x[i] * float(c.full_scale))) / 8388608.0f) << i;
  }
  // The FLAC stream itself: valid by the reference tool, mono, 24-bit, fixed blocks of 4096.
  const std::string flac = dir.file("take.flac");
  EXPECT_EQ(rig::run({"flac", "-t", "-s", flac}).status, 0);
  EXPECT_EQ(rig::run({"metaflac", "--show-min-blocksize", "--show-max-blocksize", "--show-bps", "--show-channels",
                      "--show-sample-rate", "--show-total-samples", flac})
                .out,
            "4096\n4096\n24\n1\n48000\n144000\n");
}

class AacExport : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir = new rig::TempDir();
    speech = rig::read_wav(fixtures::speech_wav(*dir, 48000)).samples;
  }
  static void TearDownTestSuite() { delete dir; }
  static rig::TempDir *dir;
  static std::vector<float> speech;
};
rig::TempDir *AacExport::dir = nullptr;
std::vector<float> AacExport::speech;

TEST_F(AacExport, IsMonoAacInAnM4aFile) {
  const std::string path = dir->file("episode.m4a");
  ASSERT_EQ(audio::encode(speech, 48000, path, "m4a", 128).error(), "");
  EXPECT_EQ(probe(path, "stream=codec_name,channels,sample_rate"), "codec_name=aac\nsample_rate=48000\nchannels=1\n");
  EXPECT_EQ(probe(path, "format_tags=major_brand"), "TAG:major_brand=M4A \n");
  const auto decoded = audio::decode_mono(path);
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_GT(fixtures::best_correlation(speech, decoded.value().samples, 4096), 0.99);
  EXPECT_NEAR(*audio::loudness(decoded.value().samples, 48000), *audio::loudness(speech, 48000), 0.3);
}

TEST_F(AacExport, BitRateIsClampedTo64Through256) {
  auto encoded = [&](const std::string &name, int kbps) {
    const std::string path = dir->file(name);
    EXPECT_EQ(audio::encode(speech, 48000, path, "m4a", kbps).error(), "");
    return read_bytes(path);
  };
  EXPECT_EQ(encoded("32.m4a", 32), encoded("64.m4a", 64));
  EXPECT_EQ(encoded("320.m4a", 320), encoded("256.m4a", 256));
  EXPECT_NE(encoded("128.m4a", 128), encoded("64b.m4a", 64));
}

TEST_F(AacExport, FormatWordIsExactAndFloatsPassUnclipped) {
  const std::string upper = dir->file("upper.flac");
  ASSERT_EQ(audio::encode(speech, 48000, upper, "FLAC", 128).error(), "");
  EXPECT_EQ(probe(upper, "stream=codec_name"), "codec_name=aac\n");
  // Samples beyond ±1 reach the AAC encoder as they are.
  const std::string loud = dir->file("loud.m4a");
  ASSERT_EQ(audio::encode(fixtures::sine(440, 1.5, 48000, 1.0), 48000, loud, "m4a", 128).error(), "");
  EXPECT_GT(fixtures::peak(audio::decode_mono(loud).value().samples), 1.3);
  // An empty signal still makes a complete file, just without audio data.
  const std::string empty = dir->file("empty.m4a");
  ASSERT_EQ(audio::encode({}, 48000, empty, "m4a", 128).error(), "");
  EXPECT_EQ(probe(empty, "format_tags=major_brand"), "TAG:major_brand=M4A \n");
  // A rate the encoder cannot take.
  EXPECT_EQ(audio::encode(speech, 1000, dir->file("odd.m4a"), "m4a", 128).error(), "err.encodeFailed");
}

// The index comes before the audio, so a player that reads the file from its start (the done card's, over the
// media server) has every sample's place before the first audio byte arrives: short and long signals, one encoder
// and pieces side by side, an empty signal, and the atomic export that writes through its ".part" descriptor.
TEST_F(AacExport, IndexComesBeforeTheAudio) {
  const std::vector<float> quiet(size_t(150 * 48000), 0.01f);
  struct Case {
    const char *name;
    const std::vector<float> &signal;
    unsigned parts;
  };
  const std::vector<float> none;
  for (const Case &c : {Case{"short", speech, 1}, Case{"long in pieces", quiet, 3}, Case{"empty", none, 1}}) {
    SCOPED_TRACE(c.name);
    const std::string path = dir->file(std::string(c.name) + ".m4a");
    auto writer = audio::AacWriter::create(path, 48000, 1, 192);
    ASSERT_TRUE(writer) << writer.error();
    ASSERT_EQ((*writer)->encode(c.signal.data(), c.signal.size(), nullptr, nullptr, c.parts).error(), "");
    EXPECT_EQ(box_order(path), "ftyp moov mdat");
    if (c.signal.empty()) continue;
    const auto back = audio::decode_mono(path);
    ASSERT_TRUE(back) << back.error();
    EXPECT_NEAR(double(back->samples.size()), double(c.signal.size()), 4096.0);
  }
  rig::TempDir out;
  const auto written = exports::export_atomic(speech, 48000, out.file("episode.m4a"), "m4a", 192);
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(box_order(*written), "ftyp moov mdat");
  EXPECT_GT(fixtures::best_correlation(speech, audio::decode_mono(*written)->samples, 4096), 0.99);
}

// A long signal encoded in pieces side by side decodes like the same signal through one encoder: as long, as
// loud, as close to the signal in all, and no window of it (least of all where one piece meets the next) much
// further from the signal than the one encoder's worst. Progress ends at the whole signal.
// Error energy of y against x, y being late by `lag`, in the windows of 1024 samples that touch `at`: two before
// it and two from it on.
double error_near(const std::vector<float> &x, const std::vector<float> &y, int lag, size_t at) {
  double sum = 0;
  for (size_t i = at - 2048; i < at + 2048; ++i) {
    const double d = double(y[i + size_t(lag)]) - double(x[i]);
    sum += d * d;
  }
  return sum;
}

double energy_near(const std::vector<float> &x, size_t at) {
  double sum = 0;
  for (size_t i = at - 2048; i < at + 2048; ++i) sum += double(x[i]) * double(x[i]);
  return sum;
}

TEST_F(AacExport, PiecesSideBySideDecodeLikeOneEncoder) {
  // Each piece as short as the writer allows pieces: the joins are what is looked at.
  constexpr size_t kPerPiece = 9 * 48000;
  enum class Kind { Speech, ClickOnJoin, Tone, SpeechAfterSilenceAtJoin };
  struct Case {
    const char *name;
    Kind kind;
  };
  const Case cases[] = {
      {"speech", Kind::Speech},
      {"a click exactly on each join", Kind::ClickOnJoin},
      {"a steady tone", Kind::Tone},
      {"silence, then speech from the join on", Kind::SpeechAfterSilenceAtJoin},
  };
  // The phrase again and again at changing levels, with short pauses, as a take is.
  auto talk = [&](size_t n) {
    std::vector<float> x;
    for (int k = 0; x.size() < n; ++k) {
      const float gain = 0.3f + 0.7f * float(k % 5) / 4.0f;
      for (float v : speech) x.push_back(gain * v);
      x.insert(x.end(), size_t(4800 * (k % 3)), 0.0f);
    }
    x.resize(n);
    return x;
  };
  auto signal = [&](Kind kind, size_t n, const std::vector<size_t> &joins) {
    std::vector<float> x = kind == Kind::Tone ? fixtures::sine(440, 0.5, 48000, double(n) / 48000) : talk(n);
    x.resize(n);
    for (size_t at : joins) {
      if (kind == Kind::ClickOnJoin) x[at] += 0.8f;
      if (kind == Kind::SpeechAfterSilenceAtJoin) {
        // The phrase from its first sound on, so the speech sets in on the join itself.
        std::fill(x.begin() + long(at - 96000), x.begin() + long(at), 0.0f);
        const auto onset = size_t(std::find_if(speech.begin(), speech.end(),
                                               [](float v) { return std::fabs(v) > 0.02f; }) - speech.begin());
        for (size_t i = onset; i < speech.size() && at + i - onset < n; ++i) x[at + i - onset] = speech[i];
      }
    }
    return x;
  };
  auto decoded = [&](const std::vector<float> &x, unsigned parts) {
    const std::string path = dir->file("pieces-" + std::to_string(parts) + ".m4a");
    auto writer = audio::AacWriter::create(path, 48000, 1, 192);
    EXPECT_TRUE(writer) << writer.error();
    size_t heard = 0;
    EXPECT_EQ((*writer)->encode(x.data(), x.size(), [&](size_t n) { heard = n; }, nullptr, parts).error(), "");
    EXPECT_EQ(heard, x.size());
    auto back = audio::decode_mono(path);
    EXPECT_TRUE(back) << back.error();
    return back ? back->samples : std::vector<float>{};
  };

  int lag = -1;  // the decoder's start, as it is for any of our m4a files
  for (const auto &c : cases) {
    for (unsigned parts : {2u, 3u, 8u}) {
      SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(parts) + " pieces");
      const size_t n = parts * kPerPiece;
      const auto joins = audio::AacWriter::joins(n, parts);
      ASSERT_EQ(joins.size(), parts - 1);
      const auto x = signal(c.kind, n, joins);
      const auto one = decoded(x, 1);
      const auto pieces = decoded(x, parts);
      ASSERT_GE(one.size(), x.size());
      ASSERT_EQ(pieces.size(), one.size());
      if (lag < 0) {
        ASSERT_EQ(c.kind, Kind::Speech);
        fixtures::best_correlation(x, one, 4096, &lag);
        ASSERT_GE(lag, 0);
      }
      for (size_t j = 0; j < joins.size(); ++j) {
        SCOPED_TRACE("join " + std::to_string(j + 1) + " at sample " + std::to_string(joins[j]));
        const double ours = error_near(x, pieces, lag, joins[j]), single = error_near(x, one, lag, joins[j]);
        // Settled encoders code the join about as well as one encoder running through it (their rate control
        // wanders apart a little from the lead-in on: 0.87..1.09 here); encoders started cold at the join come
        // out 2.5 to 10^5 times worse.
        EXPECT_GT(energy_near(x, joins[j]), 0.0);
        EXPECT_LE(ours, 1.3 * single + 1e-12) << ours / single << " x one encoder's error";
      }
      EXPECT_NEAR(*audio::loudness(pieces, 48000), *audio::loudness(one, 48000), 0.02);
    }
  }
}

// A long export runs one piece per processor this process may use: pinned to two (as under `taskset -c 0,1`), two.
TEST_F(AacExport, PiecesFollowTheProcessorsThisProcessMayUse) {
  const size_t ten_minutes = 600 * 48000;
  const unsigned all = audio::AacWriter::parts_for(ten_minutes, 48000);
  EXPECT_GE(all, 1u);
  {
    rig::PinnedThread pinned(2);
    if (!pinned.ok()) GTEST_SKIP() << "this process may not run on two processors";
    EXPECT_EQ(audio::AacWriter::parts_for(ten_minutes, 48000), std::min(all, 2u));
    EXPECT_EQ(audio::AacWriter::joins(ten_minutes, audio::AacWriter::parts_for(ten_minutes, 48000)).size(),
              std::min(all, 2u) - 1);
  }
  {
    rig::PinnedThread pinned(1);
    ASSERT_TRUE(pinned.ok());
    EXPECT_EQ(audio::AacWriter::parts_for(ten_minutes, 48000), 1u);
  }
}

TEST(UniquePath, FirstFreeName) {
  rig::TempDir dir;
  auto touch = [&](const std::string &name) { std::ofstream(dir.file(name)) << "x"; };
  touch("Show.m4a");
  touch("Show (2).m4a");
  touch("Bare");
  ASSERT_EQ(::symlink("/nonexistent/target", dir.file("Link.wav").c_str()), 0);
  const std::string bad_stem = std::string("B\xff") + "d.wav";
  touch(bad_stem);
  struct Case {
    std::string wanted, expected;
  };
  const Case cases[] = {
      {dir.file("Free.m4a"), dir.file("Free.m4a")},
      {dir.file("Show.m4a"), dir.file("Show (3).m4a")},
      {dir.file("Bare"), dir.file("Bare (2).m4a")},  // numbered forms gain ".m4a"
      {dir.file("Link.wav"), dir.file("Link (2).wav")},  // a dangling link still takes the name
      {dir.file(bad_stem), dir.file("avsnitt (2).wav")},
      {"relative-free-name.m4a", "relative-free-name.m4a"},
  };
  for (const auto &c : cases) EXPECT_EQ(exports::unique_path(c.wanted), c.expected);
}

// One save's files take one number: whichever of them is taken, the whole set moves on to the first number at
// which every one of its names is free, put after the episode's name.
TEST(NumberedSet, ASaveIsNumberedAsAWhole) {
  rig::TempDir dir;
  auto touch = [&](const std::string &name) { std::ofstream(dir.file(name)) << "x"; };
  const std::string dash = " \xE2\x80\x93 ";
  auto set = [&](const std::string &name) {
    return std::vector<std::string>{dir.file(name + ".m4a"), dir.file(name + dash + "you.m4a"),
                                    dir.file(name + dash + "call.m4a"), "", dir.file(name + " (original).m4a")};
  };
  struct Case {
    const char *what;
    std::vector<std::string> taken;
    std::vector<std::string> wanted, expected;
  };
  const Case cases[] = {
      {"all free", {}, set("Free"), set("Free")},
      {"a second save", {"Show.m4a", "Show" + dash + "you.m4a", "Show" + dash + "call.m4a", "Show (original).m4a"},
       set("Show"), set("Show (2)")},
      {"only a side file left from before", {"Side" + dash + "call.m4a"}, set("Side"), set("Side (2)")},
      {"the second number's side file taken too", {"Two.m4a", "Two (2) (original).m4a"}, set("Two"), set("Two (3)")},
      {"a file named apart", {"Main.m4a"}, {dir.file("Main.m4a"), dir.file("Other.m4a")},
       {dir.file("Main (2).m4a"), dir.file("Other (2).m4a")}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    for (const auto &name : c.taken) touch(name);
    EXPECT_EQ(exports::numbered_set(c.wanted), c.expected);
  }
  EXPECT_EQ(exports::numbered_set({}), std::vector<std::string>{});
}

TEST(ExportAtomic, TakenNameGetsANumberAndNoPartRemains) {
  rig::TempDir dir;
  std::ofstream(dir.file("episode.wav")) << "an earlier export";
  const auto before = exports::exported().size();
  const auto x = fixtures::sine(440, 0.5, 48000, 0.5);
  const auto written = exports::export_atomic(x, 48000, dir.file("episode.wav"), "wav", 128);
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(written.value(), dir.file("episode (2).wav"));
  EXPECT_EQ(read_bytes(dir.file("episode.wav")).size(), 17u);  // never replaced
  EXPECT_EQ(audio::decode_mono(written.value()).value().samples.size(), x.size());
  EXPECT_TRUE(parts_in(dir.path()).empty());
  EXPECT_TRUE(exports::current_parts().empty());
  ASSERT_EQ(exports::exported().size(), before + 1);
  EXPECT_EQ(exports::exported().back(), written.value());
}

TEST(ExportAtomic, FailuresLeaveNothing) {
  rig::TempDir dir;
  const auto before = exports::exported();
  const auto x = fixtures::sine(440, 0.5, 48000, 0.5);
  struct Case {
    const char *name;
    std::string path;
    uint32_t rate;
    std::string format;
    std::string error;
  };
  const Case cases[] = {
      {"missing folder", dir.file("gone/episode.m4a"), 48000, "m4a", "err.encodeFailed"},
      {"missing folder, FLAC", dir.file("gone/episode.flac"), 48000, "flac", "err.encodeFailed"},
      {"missing folder, WAV", dir.file("gone/episode.wav"), 48000, "wav", "err.encodeFailed"},
      {"rate the AAC encoder refuses", dir.file("odd.m4a"), 1000, "m4a", "err.encodeFailed"},
      {"FLAC rate out of range", dir.file("odd.flac"), 1000000, "flac", "err.encodeFailed"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = exports::export_atomic(x, c.rate, c.path, c.format, 128);
    EXPECT_EQ(result.error(), c.error);
    EXPECT_FALSE(exists(c.path));
  }
  EXPECT_TRUE(parts_in(dir.path()).empty());
  EXPECT_EQ(exports::exported(), before);
}

TEST(ExportAtomic, CancelledBeforeOrDuringEncoding) {
  rig::TempDir dir;
  const auto before = exports::exported();
  {
    audio::JobScope job;
    audio::cancel_job();
    EXPECT_EQ(exports::export_atomic({0.1f}, 48000, dir.file("early.m4a"), "m4a", 128).error(), "err.cancelled");
  }
  EXPECT_TRUE(fs::is_empty(dir.path()));

  // A minute of AAC in one piece, and three minutes in pieces on several threads: cancelled as soon as its ".part"
  // file appears, it stops within a chunk.
  for (const double seconds : {60.0, 180.0}) {
    SCOPED_TRACE(seconds);
    const auto long_take = fixtures::noise(0.3, 48000, seconds);
    auto running = std::async(std::launch::async, [&] {
      audio::JobScope job;
      return exports::export_atomic(long_take, 48000, dir.file("long.m4a"), "m4a", 128);
    });
    const std::string part = dir.file("long.m4a.part");
    while (!exists(part) && running.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
    }
    ASSERT_EQ(exports::current_parts(), std::vector<std::string>{part});
    audio::cancel_job();
    EXPECT_EQ(running.get().error(), "err.cancelled");
    EXPECT_FALSE(exists(part));
    EXPECT_FALSE(exists(dir.file("long.m4a")));
    EXPECT_EQ(exports::exported(), before);
    EXPECT_TRUE(exports::current_parts().empty());
  }
}

// Two exports to one name: the second takes the next name and never takes the first one's ".part" off the list
// the exit hook cleans. Each ".part" is written through the descriptor that created it: removed or replaced by a
// link meanwhile, it is never re-created or written through by name.
TEST(ExportAtomic, PartFilesOfOneNameStayListedAndAreWrittenThroughTheirDescriptor) {
  rig::TempDir dir, elsewhere;
  const auto x = fixtures::sine(440, 0.5, 48000, 0.5);
  for (const std::string format : {"m4a", "wav", "flac"}) {
    SCOPED_TRACE(format);
    const std::string wanted = dir.file("ep." + format);
    auto first = exports::create_part(wanted);
    ASSERT_TRUE(first);
    EXPECT_EQ(first.path, wanted + ".part");
    const auto written = exports::export_atomic(x, 48000, wanted, format, 128);
    ASSERT_TRUE(written) << written.error();
    EXPECT_EQ(written.value(), dir.file("ep (2)." + format));
    EXPECT_EQ(exports::current_parts(), std::vector<std::string>{first.path});

    ASSERT_EQ(::unlink(first.path.c_str()), 0);
    const std::string target = elsewhere.file("target." + format);
    std::ofstream(target) << "not ours";
    ASSERT_EQ(::symlink(target.c_str(), first.path.c_str()), 0);
    EXPECT_EQ(audio::encode(x, 48000, first.fd, format, 128).error(), "");
    EXPECT_EQ(read_bytes(target).size(), 8u);  // the link was not written through
    struct stat st;
    ASSERT_EQ(::fstat(first.fd, &st), 0);
    EXPECT_GT(st.st_size, 1000);  // the audio went into the file that was created
    exports::discard_part(first);
    EXPECT_TRUE(exports::current_parts().empty());
  }
}

// The exit hook ends the process: from then on no export creates or moves a file, so it runs in a child process.
TEST(ExportAtomicDeathTest, ExitRemovesThePartBeingWritten) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        exit_removes_the_part_being_written();
        std::exit(::testing::Test::HasFailure() ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

void exit_removes_the_part_being_written() {
  rig::TempDir dir;
  const auto long_take = fixtures::noise(0.3, 48000, 60.0);
  auto running = std::async(std::launch::async, [&] {
    return exports::export_atomic(long_take, 48000, dir.file("quit.m4a"), "m4a", 128);
  });
  const std::string part = dir.file("quit.m4a.part");
  // Wait until the encoder is writing into it (the file header is out).
  auto writing = [&] {
    std::error_code ec;
    const auto size = fs::file_size(part, ec);
    return !ec && size > 0;
  };
  while (!writing() && running.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
  }
  exports::remove_part();
  EXPECT_FALSE(exists(part));
  EXPECT_EQ(running.get().error(), "err.saveFailed");
  EXPECT_TRUE(fs::is_empty(dir.path()));
  // An export that starts after the exit hook writes nothing.
  EXPECT_EQ(exports::export_atomic({0.1f}, 48000, dir.file("late.wav"), "wav", 128).error(), "err.saveFailed");
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(ExportAtomic, ConcurrentExportsNeverShareAFile) {
  rig::TempDir dir;
  const auto x = fixtures::noise(0.5, 48000, 1.0);
  constexpr int kExports = 8;
  std::atomic<bool> go{false};
  std::vector<std::future<cc::Result<std::string>>> running;
  for (int i = 0; i < kExports; ++i)
    running.push_back(std::async(std::launch::async, [&] {
      while (!go) std::this_thread::yield();
      return exports::export_atomic(x, 48000, dir.file("ep.wav"), "wav", 128);
    }));
  go = true;
  std::set<std::string> names;
  for (auto &r : running) {
    auto result = r.get();
    ASSERT_TRUE(result) << result.error();
    names.insert(result.value());
  }
  std::set<std::string> expected = {dir.file("ep.wav")};
  for (int n = 2; n <= kExports; ++n) expected.insert(dir.file("ep (" + std::to_string(n) + ").wav"));
  EXPECT_EQ(names, expected);
  for (const auto &name : names) EXPECT_EQ(audio::decode_mono(name).value().samples.size(), x.size());
  EXPECT_TRUE(parts_in(dir.path()).empty());
}

TEST(DiscardExports, OnlyThisRunsExports) {
  rig::TempDir dir;
  const auto x = fixtures::sine(440, 0.5, 48000, 0.2);
  const std::string first = exports::export_atomic(x, 48000, dir.file("one.wav"), "wav", 128).value();
  const std::string second = exports::export_atomic(x, 48000, dir.file("two.wav"), "wav", 128).value();
  const std::string earlier_run = dir.file("earlier.wav");
  std::ofstream(earlier_run) << "x";
  // Paths compare component by component; unknown paths are left alone.
  exports::discard_exports({dir.path() + "//one.wav", earlier_run, dir.file("never.wav")});
  EXPECT_FALSE(exists(first));
  EXPECT_TRUE(exists(second));
  EXPECT_TRUE(exists(earlier_run));
  const auto listed = exports::exported();
  EXPECT_EQ(std::count(listed.begin(), listed.end(), first), 0);
  // Once discarded, a file of the same name made otherwise is not deleted by a second call.
  std::ofstream(first) << "made by someone else";
  exports::discard_exports({first});
  EXPECT_TRUE(exists(first));
  exports::discard_exports({second});
  EXPECT_FALSE(exists(second));
}

}  // namespace
