// Listening excerpts: the private folder, generations and their clean-up, the takes' level differences, the
// as-recorded excerpt, and reading files back only from the folder.
#include "listen/listen.h"
#include "tests/audio/fixtures.h"

#include "audio/loudness.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>

namespace {

namespace fs = std::filesystem;
using listen::Samples;

std::string file_bytes(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void put_file(const std::string &path, const std::string &text = "x") { std::ofstream(path) << text; }

std::set<std::string> names_in(const std::string &dir) {
  std::set<std::string> names;
  for (const auto &entry : fs::directory_iterator(dir)) names.insert(entry.path().filename().string());
  return names;
}

class Listen : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("XDG_RUNTIME_DIR", runtime_.path().c_str(), 1); }
  void TearDown() override { ::unsetenv("XDG_RUNTIME_DIR"); }

  static Samples voice(double seconds = 2.0) {
    Samples x = fixtures::sine(220, 0.3, 48000, seconds);
    const Samples hiss = fixtures::noise(0.003, 48000, seconds);
    for (size_t i = 0; i < x.size(); ++i) x[i] = x[i] * float(std::fmod(i / 48000.0, 0.5) < 0.4) + hiss[i];
    return x;
  }

  rig::TempDir runtime_;
};

TEST_F(Listen, FolderIsPrivateAndPerProcess) {
  const std::string folder = listen::folder();
  EXPECT_EQ(folder, runtime_.path() + "/corvo_listen_" + std::to_string(::getpid()));
  ASSERT_TRUE(listen::write(voice(), {voice()}, std::nullopt, 0));
  struct stat st {};
  ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(st.st_uid, ::geteuid());

  // A folder of ours left open to others is closed again before anything is written into it.
  ::chmod(folder.c_str(), 0755);
  ASSERT_TRUE(listen::write(voice(), {voice()}, std::nullopt, 0));
  ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // Without a usable runtime folder: a private folder made once in the temporary folder.
  ::setenv("XDG_RUNTIME_DIR", "relative/dir", 1);
  const std::string fallback = listen::folder();
  EXPECT_EQ(fallback.rfind(fs::temp_directory_path().string() + "/corvo_listen_", 0), 0u) << fallback;
  EXPECT_EQ(listen::folder(), fallback);
  ASSERT_EQ(::lstat(fallback.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  fs::remove_all(fallback);
}

TEST_F(Listen, ThreeGenerationsLeaveTheLastTwo) {
  listen::GENERATION = 0;
  const std::string folder = listen::folder();
  fs::create_directories(folder);
  ::chmod(folder.c_str(), 0700);
  // Names that are no generation stay; "+1" is generation 1; overflowing or signed numbers are no generation.
  const std::vector<std::string> strangers = {"notes.wav", "x_1.wav", "_1.wav", "+_1.wav", "++1_a.wav",
                                              "1a_before.wav", "-1_before.wav", "18446744073709551616_a.wav"};
  for (const auto &name : strangers) put_file(folder + "/" + name);
  put_file(folder + "/+1_before.wav");
  put_file(folder + "/0_stop0.wav");

  const std::vector<Samples> stops(4, voice());
  std::vector<std::string> befores;
  for (int round = 1; round <= 3; ++round) {
    auto written = listen::write(voice(), stops, round == 2 ? std::optional<Samples>(voice()) : std::nullopt, 1.5f);
    ASSERT_TRUE(written) << written.error();
    befores.push_back(written.value().before);
    const auto names = names_in(folder);
    EXPECT_EQ(names.count("+1_before.wav"), round < 3 ? 1u : 0u) << round;
    EXPECT_EQ(names.count("0_stop0.wav"), round < 2 ? 1u : 0u) << round;
  }
  std::set<std::string> want(strangers.begin(), strangers.end());
  for (const char *name : {"2_before.wav", "2_stop0.wav", "2_stop25.wav", "2_stop50.wav", "2_stop100.wav",
                           "2_auto.wav", "3_before.wav", "3_stop0.wav", "3_stop25.wav", "3_stop50.wav",
                           "3_stop100.wav"})
    want.insert(name);
  EXPECT_EQ(names_in(folder), want);
  EXPECT_EQ(befores, (std::vector<std::string>{folder + "/1_before.wav", folder + "/2_before.wav",
                                                folder + "/3_before.wav"}));
  for (const auto &name : want) {
    struct stat st {};
    ASSERT_EQ(::stat((folder + "/" + name).c_str(), &st), 0);
    if (name[0] == '2' || name[0] == '3') {
      EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
    }
  }
}

TEST_F(Listen, RecordAndFiles) {
  const Samples before = voice();
  Samples louder = before, levelled = before;
  for (float &v : louder) v *= 2.0f;
  audio::loudnorm(levelled, 48000, -16.0);
  const Samples silence(before.size(), 0.0f);

  auto written = listen::write(before, {levelled, louder, silence}, louder, 12.25f);
  ASSERT_TRUE(written) << written.error();
  const auto &l = written.value();
  const std::string prefix = listen::folder() + "/" + std::to_string(listen::GENERATION.load()) + "_";
  EXPECT_EQ(l.before, prefix + "before.wav");
  ASSERT_EQ(l.stops.size(), 3u);
  EXPECT_EQ(l.stops[0].path, prefix + "stop0.wav");
  EXPECT_EQ(l.stops[1].path, prefix + "stop25.wav");
  EXPECT_EQ(l.stops[2].path, prefix + "stop50.wav");
  ASSERT_TRUE(l.extra);
  EXPECT_EQ(l.extra->path, prefix + "auto.wav");

  // The levelled copy: its gain is the levelling's, its noise equals the reference's.
  ASSERT_TRUE(l.stops[0].gain_db && l.stops[0].noise_db);
  EXPECT_NEAR(*l.stops[0].gain_db, -16.0 - *audio::loudness(before, 48000), 0.01);
  EXPECT_NEAR(*l.stops[0].noise_db, 0.0f, 0.01f);
  ASSERT_TRUE(l.stops[1].gain_db);
  EXPECT_NEAR(*l.stops[1].gain_db, 6.02f, 0.01f);
  // Digital silence has neither a loudness nor a noise floor.
  EXPECT_FALSE(l.stops[2].gain_db);
  EXPECT_FALSE(l.stops[2].noise_db);

  // The files: 16-bit mono at 48 kHz, the unprocessed excerpt as given.
  const auto file = rig::read_wav(l.before);
  EXPECT_EQ(file.rate, 48000);
  EXPECT_EQ(file.channels, 1);
  ASSERT_EQ(file.samples.size(), before.size());
  for (size_t i = 0; i < before.size(); i += 97) EXPECT_NEAR(file.samples[i], before[i], 1e-4) << i;  // 16 bits, read back over 32768
  EXPECT_EQ(rig::read_wav(l.stops[2].path).samples, Samples(before.size(), 0.0f));

  const auto json = listen::to_json(l);
  EXPECT_EQ(json.dump().substr(0, 24), R"({"start":12.25,"before":)");
  std::vector<std::string> keys;
  for (const auto &item : json.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"start", "before", "stops", "auto"}));
  EXPECT_EQ(json["stops"][2].dump(), R"({"path":")" + prefix + R"(stop50.wav","gainDb":null,"noiseDb":null})");
  EXPECT_TRUE(listen::to_json(listen::Listen{}).at("auto").is_null());
}

TEST_F(Listen, WritesThroughNoLink) {
  ASSERT_TRUE(listen::write(voice(), {}, std::nullopt, 0));
  const std::string folder = listen::folder();
  const std::string outside = runtime_.file("outside.wav");
  put_file(outside, "keep me");
  const uint64_t next = listen::GENERATION.load() + 1;
  fs::create_symlink(outside, folder + "/" + std::to_string(next) + "_before.wav");
  auto written = listen::write(voice(), {}, std::nullopt, 0);
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(file_bytes(outside), "keep me");
  EXPECT_FALSE(fs::is_symlink(written.value().before));
  EXPECT_EQ(rig::read_wav(written.value().before).samples.size(), voice().size());

  // The folder itself replaced by a link: nothing is written there.
  const std::string elsewhere = runtime_.file("elsewhere");
  fs::create_directory(elsewhere);
  ::chmod(elsewhere.c_str(), 0700);
  fs::remove_all(folder);
  fs::create_directory_symlink(elsewhere, folder);
  EXPECT_EQ(listen::write(voice(), {}, std::nullopt, 0).error(), "err.saveFailed");
  EXPECT_TRUE(fs::is_empty(elsewhere));
}

TEST_F(Listen, ReadsOnlyTheFolder) {
  auto written = listen::write(voice(), {voice()}, std::nullopt, 0);
  ASSERT_TRUE(written) << written.error();
  const std::string folder = listen::folder();
  const std::string before = written.value().before;

  auto good = listen::read(before);
  ASSERT_TRUE(good) << good.error();
  EXPECT_EQ(good.value(), file_bytes(before));
  EXPECT_EQ(good.value().size(), 44 + 2 * voice().size());
  // A way in that resolves into the folder is the same file.
  EXPECT_TRUE(listen::read(folder + "/../" + fs::path(folder).filename().string() + "/" +
                           fs::path(before).filename().string()));

  const std::string outside = runtime_.file("outside.wav");
  put_file(outside, "secret");
  put_file(folder + "/upper.WAV");
  fs::create_directory(folder + "/sub");
  put_file(folder + "/sub/inner.wav");
  fs::create_symlink(outside, folder + "/link.wav");
  fs::create_directory_symlink(runtime_.path(), folder + "/up");
  const std::vector<std::string> refused = {
      folder + "/upper.WAV",            // the extension is exactly "wav"
      outside,                          // another folder
      folder + "/../outside.wav",       // leaves the folder through ".."
      folder + "/missing.wav",          // nothing there
      folder + "/link.wav",             // a link inside pointing out
      folder + "/up/outside.wav",       // through a linked folder
      folder + "/sub/inner.wav",        // a folder below
      folder,                           // the folder itself
      folder + "/sub",                  // a folder
      "",
      "1_before.wav",                   // relative to elsewhere
  };
  for (const auto &path : refused) EXPECT_EQ(listen::read(path).error(), "err.readFailed") << path;

  // The folder replaced by a link to a folder holding the same name: refused.
  const std::string copy = runtime_.file("copy");
  fs::create_directory(copy);
  ::chmod(copy.c_str(), 0700);
  fs::copy_file(before, copy + "/" + fs::path(before).filename().string());
  fs::remove_all(folder);
  fs::create_directory_symlink(copy, folder);
  EXPECT_EQ(listen::read(before).error(), "err.readFailed");
}

TEST(AsRecorded, PadsOrCutsWithFades) {
  // 1 s at 16 kHz into 1.5 s at 48 kHz: the excerpt keeps its level up to the padding, which is silent.
  const Samples tone = fixtures::sine(300, 0.5, 16000, 1.0);
  const Samples padded = listen::as_recorded(tone, 16000, 72000);
  ASSERT_EQ(padded.size(), 72000u);
  EXPECT_EQ(padded.front(), 0.0f);
  EXPECT_EQ(padded.back(), 0.0f);
  EXPECT_NEAR(fixtures::rms(padded, 2000, 44000), 0.5 / std::sqrt(2.0), 0.01);
  EXPECT_EQ(fixtures::peak(Samples(padded.begin() + 50000, padded.end())), 0.0);

  // A steady level cut short at 48 kHz: linear fades over 720 samples, ending at the new end.
  const Samples steady(96000, 0.5f);
  const Samples cut = listen::as_recorded(steady, 48000, 2000);
  ASSERT_EQ(cut.size(), 2000u);
  for (size_t i : {size_t(0), size_t(1), size_t(360), size_t(719)}) {
    EXPECT_FLOAT_EQ(cut[i], 0.5f * float(i) / 720.0f) << i;
    EXPECT_FLOAT_EQ(cut[1999 - i], 0.5f * float(i) / 720.0f) << i;
  }
  EXPECT_FLOAT_EQ(cut[1000], 0.5f);

  // Shorter than two fades: both apply to the middle.
  const Samples tiny = listen::as_recorded(Samples(100, 1.0f), 48000, 100);
  EXPECT_FLOAT_EQ(tiny[50], (50.0f / 100.0f) * (49.0f / 100.0f));
  EXPECT_TRUE(listen::as_recorded({}, 48000, 0).empty());
}

}  // namespace
