// Take files on disk: header repair, the recovery listing, markers, backups and the save folder. Every WAV file
// here is built byte by byte.
#include "recorder/storage.h"
#include "recorder/takes.h"
#include "tests/rig/rig.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<unsigned char>;

// Writes v as four bytes, lowest first, as WAV headers store them: 4036 (0x0FC4) becomes C4 0F 00
// 00.
void put32(Bytes &b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back((v >> (8 * i)) & 0xFF);
}
// Writes the low byte, then the high byte, so 16 becomes 10 00.
void put16(Bytes &b, uint16_t v) {
  b.push_back(v & 0xFF);
  b.push_back(v >> 8);
}
// Copies exactly four characters and no terminator, so id needs at least four; each tag passed
// here is four letters.
void tag(Bytes &b, const char *id) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<unsigned char>(id[i]));
}

// A native take: 44-byte header with the given sizes, then `frames` float samples, then `extra` stray bytes.
Bytes native_take(uint32_t riff, uint32_t data, size_t frames, uint32_t rate = 48000, const Bytes &before = {},
                  size_t extra = 0) {
  // The header is 12 bytes of RIFF and WAVE, then a 24-byte fmt chunk (format 3 float, one
  // channel, 4 bytes per frame, 32 bits), then any `before` chunks, then the 8-byte data chunk
  // header. With nothing before, the data size sits at byte 40 and samples start at 44. So 1000
  // frames give a 4044-byte file whose correct sizes are riff 4036 and data 4000.
  Bytes b;
  tag(b, "RIFF");
  put32(b, riff);
  tag(b, "WAVE");
  tag(b, "fmt ");
  put32(b, 16);
  put16(b, 3);
  put16(b, 1);
  put32(b, rate);
  put32(b, rate * 4);
  put16(b, 4);
  put16(b, 32);
  // Chunks placed here push the data tag and its size field back by before.size() bytes.
  b.insert(b.end(), before.begin(), before.end());
  tag(b, "data");
  put32(b, data);
  // Samples and stray bytes are all zero. The sizes written above are whatever the caller passed,
  // which lets a case hold wrong or open sizes.
  b.resize(b.size() + frames * 4 + extra, 0);
  return b;
}

// Truncates any existing file at path, so one path can be reused from case to case.
void write_bytes(const std::string &path, const Bytes &b) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(b.data()), b.size());
}
Bytes read_bytes(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}
// Reads a little-endian 32-bit value. The top byte is widened to uint32_t before the 24-bit shift,
// so a byte of 0x80 or more does not shift into an int's sign bit.
uint32_t at32(const Bytes &b, size_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (uint32_t(b[at + 3]) << 24);
}
std::string read_text(const std::string &path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}
bool exists(const std::string &p) { return fs::exists(p); }

// Expected riff is the data size field's offset plus 4, plus the data size, less 8. For the odd
// chunk that is 52 + 4 + 40 - 8 = 88; for 1000 frames with nothing before, 40 + 4 + 4000 - 8 =
// 4036.
TEST(Repair, Table) {
  Bytes odd_chunk;
  tag(odd_chunk, "LIST");
  put32(odd_chunk, 3);
  odd_chunk.insert(odd_chunk.end(), {'a', 'b', 'c', 0});  // three bytes and the pad byte
  Bytes junk;
  tag(junk, "JUNK");
  put32(junk, 5000);
  junk.resize(junk.size() + 5000, 0);
  // A JUNK chunk that puts the data chunk's samples at byte `data_at` (even: the chunk needs no pad byte).
  auto junk_to = [](size_t data_at) {
    Bytes b;
    tag(b, "JUNK");
    // The whole chunk is data_at - 44 bytes, so the data tag lands at data_at - 8 and its size
    // field at data_at - 4. For 4096 that gives size 4044 and the field at 4092, as the case below
    // expects.
    const size_t size = data_at - 44 - 8;
    put32(b, static_cast<uint32_t>(size));
    b.resize(b.size() + size, 0);
    return b;
  };
  const std::string kStarts = R"({"micStartMs":1000.0,"remoteStartMs":1020.0})";
  struct Case {
    const char *name;
    Bytes file;
    std::optional<std::string> marker;  // existing marker
    bool changed;
    uint32_t riff, data;  // expected sizes (checked when changed)
    size_t data_at;
  };
  // With "data size already right" the file stays unchanged although riff is 7. The cut-short
  // frame adds 2 bytes (4046 in all) but data stays 4000, whole frames only. The 5008-byte JUNK
  // puts the data tag at 5044, so nothing is found. junk_to(4096) ends the data chunk header
  // exactly at byte 4096; junk_to(4098) ends it two bytes beyond.
  const std::vector<Case> cases = {
      {"native take with zero sizes", native_take(0, 0, 1000), std::nullopt, true, 4036, 4000, 40},
      {"existing marker is kept", native_take(0, 0, 1000), kStarts, true, 4036, 4000, 40},
      {"data size already right, riff wrong", native_take(7, 4000, 1000), std::nullopt, false, 0, 0, 0},
      {"44 bytes", native_take(0, 0, 0), std::nullopt, false, 0, 0, 0},
      {"chunk of odd size before data", native_take(0, 0, 10, 48000, odd_chunk), std::nullopt, true, 88, 40, 52},
      {"data beyond the first 4096 bytes", native_take(0, 0, 10, 48000, junk), std::nullopt, false, 0, 0, 0},
      {"a frame cut short counts out", native_take(0, 0, 1000, 48000, {}, 2), std::nullopt, true, 4036, 4000, 40},
      {"sizes left open (0xFFFFFFFF)", native_take(0xFFFFFFFF, 0xFFFFFFFF, 1000), std::nullopt, true, 4036, 4000, 40},
      {"data chunk just inside the first 4096 bytes", native_take(0, 0, 10, 48000, junk_to(4096)), std::nullopt, true,
       4096 - 8 + 40, 40, 4092},
      {"data chunk just beyond the first 4096 bytes", native_take(0, 0, 10, 48000, junk_to(4098)), std::nullopt, false,
       0, 0, 0},
  };
  rig::TempDir dir;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.file("take.wav");
    // Every case shares one path, so the previous case's marker is removed before the next file is
    // written.
    std::remove(recorder::recovery_marker(path).c_str());
    write_bytes(path, c.file);
    if (c.marker) std::ofstream(recorder::recovery_marker(path)) << *c.marker;
    const auto r = recorder::repair_interrupted_wav(path);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, c.changed);
    const Bytes after = read_bytes(path);
    // Repair never changes a file's length, even with the two stray bytes of the cut-short frame.
    ASSERT_EQ(after.size(), c.file.size());
    if (c.changed) {
      EXPECT_EQ(at32(after, 4), c.riff);
      EXPECT_EQ(at32(after, c.data_at), c.data);
      // An existing marker is left as it was; otherwise repair writes "interrupted\n".
      EXPECT_EQ(read_text(recorder::recovery_marker(path)), c.marker.value_or("interrupted\n"));
      // Only the two size fields changed.
      Bytes expect = c.file;
      // The expected bytes are the original with only the two size fields taken from the result,
      // so a change anywhere else fails the comparison.
      for (int i = 0; i < 4; ++i) expect[4 + i] = after[4 + i], expect[c.data_at + i] = after[c.data_at + i];
      EXPECT_EQ(after, expect);
    } else {
      EXPECT_EQ(after, c.file);
      // An unchanged file gains no marker, and one that was there stays.
      EXPECT_EQ(exists(recorder::recovery_marker(path)), c.marker.has_value());
    }
  }
  Bytes not_riff = native_take(0, 0, 100);
  not_riff[0] = 'X';
  write_bytes(dir.file("x.wav"), not_riff);
  // The result is dereferenced, so a file that is not RIFF must come back as a successful false,
  // not as an error.
  EXPECT_FALSE(*recorder::repair_interrupted_wav(dir.file("x.wav")));
  // RF64 keeps its sizes elsewhere: no take of ours, left as it is.
  Bytes rf64 = native_take(0, 0, 100);
  std::memcpy(rf64.data(), "RF64", 4);
  write_bytes(dir.file("rf64.wav"), rf64);
  EXPECT_FALSE(*recorder::repair_interrupted_wav(dir.file("rf64.wav")));
  EXPECT_EQ(read_bytes(dir.file("rf64.wav")), rf64);
  // A missing file is an error, not a plain false.
  EXPECT_EQ(recorder::repair_interrupted_wav(dir.file("missing.wav")).error(), "err.openFailed");
}

// Sets both access and modification time to secs with zero nanoseconds; the call's result is not
// checked.
void set_mtime(const std::string &path, time_t secs) {
  timespec times[2] = {{secs, 0}, {secs, 0}};
  ::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

// Points the data-folder hook at a fresh temporary folder and makes its recordings subfolder. The
// previous hook is kept and put back after each test.
class DataFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = recorder::hooks().data_dir;
    recorder::hooks().data_dir = [this] { return std::optional<fs::path>(dir_.path()); };
    fs::create_directories(rec_);
  }
  void TearDown() override { recorder::hooks().data_dir = saved_; }
  std::string at(const std::string &name) const { return rec_ + "/" + name; }
  rig::TempDir dir_;
  // Declared after dir_ because members are built in declaration order; above dir_ it would read a
  // folder not yet made.
  std::string rec_ = dir_.file("recordings");
  std::function<std::optional<fs::path>()> saved_;
};

// Four entries are expected: rec_300 (marker with start times), rec_350 (marker without them),
// rec_100 (zero sizes, repaired and marked) and rec_200 (only its far side repaired). rec_200_mix,
// rec_400.WAV, the finished rec_500 and the busy rec_600 are left out.
TEST_F(DataFolder, RecoveryListing) {
  write_bytes(at("rec_100.wav"), native_take(0, 0, 1000));  // interrupted solo take, no marker
  write_bytes(at("rec_200.wav"), native_take(4036, 4000, 1000));
  write_bytes(at("rec_200_remote.wav"), native_take(0, 0, 500));  // only the far side was interrupted
  write_bytes(at("rec_200_mix.wav"), native_take(0, 0, 100));
  write_bytes(at("rec_300.wav"), native_take(4036 + 4000, 8000, 2000, 16000));
  std::ofstream(at("rec_300.wav.recovery")) << R"({"micStartMs":1700000000000.0,"remoteStartMs":0.0})";
  write_bytes(at("rec_350.wav"), native_take(4036, 4000, 1000));
  std::ofstream(at("rec_350.wav.recovery")) << "finalize-timeout\n";
  write_bytes(at("rec_400.WAV"), native_take(0, 0, 100));
  write_bytes(at("rec_500.wav"), native_take(4036, 4000, 1000));  // finished, no marker: never offered
  write_bytes(at("rec_600.wav"), native_take(0, 0, 1000));       // being recorded now
  // Fixed times make the order certain: rec_300 and rec_350 at 2000 s, rec_100 and rec_200 at 1000
  // s, each pair then ordered by path.
  for (const char *n : {"rec_100.wav", "rec_200.wav", "rec_300.wav", "rec_600.wav"}) set_mtime(at(n), 1000);
  set_mtime(at("rec_300.wav"), 2000);
  set_mtime(at("rec_350.wav"), 2000);
  // rec_600 counts as being recorded. The busy list is emptied again before any assertion can
  // return early.
  recorder::recorder().set_busy_paths({at("rec_600.wav"), at("rec_600_remote.wav")});

  const auto listed = recorder::recoverable_recordings();
  recorder::recorder().set_busy_paths({});
  ASSERT_TRUE(listed.ok());
  const auto &list = *listed;
  ASSERT_EQ(list.size(), 4u) << list.dump();
  // Newest first, equal times in path order. The repair keeps a take's time: rec_100 still shows when it was
  // recorded, not when it was repaired.
  EXPECT_EQ(list[0]["path"], at("rec_300.wav"));
  EXPECT_EQ(list[0]["micStartMs"], 1700000000000.0);
  EXPECT_EQ(list[0]["remoteStartMs"], 0.0);
  // 2000 frames at 16000 Hz give 0.125 s.
  EXPECT_FLOAT_EQ(list[0]["durationSecs"].get<float>(), 0.125f);
  // modifiedMs is the modification time in milliseconds: 2000 s gives 2000000.
  EXPECT_EQ(list[0]["modifiedMs"], 2000000u);
  EXPECT_EQ(list[1]["path"], at("rec_350.wav"));
  EXPECT_FALSE(list[1].contains("micStartMs"));
  EXPECT_EQ(list[2]["path"], at("rec_100.wav"));
  EXPECT_EQ(list[2]["modifiedMs"], 1000000u);
  EXPECT_FLOAT_EQ(list[2]["durationSecs"].get<float>(), 1000.0f / 48000.0f);
  EXPECT_FALSE(list[2].contains("micStartMs"));
  EXPECT_FALSE(list[2].contains("remotePath"));
  // The repair of rec_100 wrote this marker.
  EXPECT_EQ(read_text(at("rec_100.wav.recovery")), "interrupted\n");
  EXPECT_EQ(list[3]["path"], at("rec_200.wav"));
  EXPECT_EQ(list[3]["remotePath"], at("rec_200_remote.wav"));
  EXPECT_EQ(read_text(at("rec_200_remote.wav.recovery")), "interrupted\n");
  // Only the interrupted far side got a marker; the finished main take has none.
  EXPECT_FALSE(exists(at("rec_200.wav.recovery")));
  // The mix, the capitalised file and the take being recorded are untouched.
  EXPECT_EQ(at32(read_bytes(at("rec_200_mix.wav")), 40), 0u);
  EXPECT_EQ(at32(read_bytes(at("rec_400.WAV")), 40), 0u);
  EXPECT_EQ(at32(read_bytes(at("rec_600.wav")), 40), 0u);
  EXPECT_FALSE(exists(at("rec_600.wav.recovery")));

  // Acknowledging removes both markers of the group and nothing else.
  recorder::acknowledge_recovery(at("rec_200.wav"));
  EXPECT_FALSE(exists(at("rec_200_remote.wav.recovery")));
  EXPECT_TRUE(exists(at("rec_200_remote.wav")));
  // Outside the recordings folder, or climbing out of it: nothing happens.
  std::ofstream(dir_.file("elsewhere.wav.recovery")) << "interrupted\n";
  recorder::acknowledge_recovery(dir_.file("elsewhere.wav"));
  // This path names the same outside file through "..".
  recorder::acknowledge_recovery(rec_ + "/../elsewhere.wav");
  EXPECT_TRUE(exists(dir_.file("elsewhere.wav.recovery")));
}

// With no data folder, all four calls fail with err.noHome.
TEST_F(DataFolder, WithoutADataFolder) {
  recorder::hooks().data_dir = [] { return std::optional<fs::path>(); };
  EXPECT_EQ(recorder::recoverable_recordings().error(), "err.noHome");
  EXPECT_EQ(recorder::storage_info().error(), "err.noHome");
  EXPECT_EQ(recorder::clear_recording_backups().error(), "err.noHome");
  EXPECT_EQ(recorder::discard_recording("/x").error(), "err.noHome");
}

TEST_F(DataFolder, KeptTakesAndBackups) {
  for (const char *n : {"rec_1.wav", "rec_1_remote.wav", "rec_1_mix.wav", "rec_2.wav", "rec_2_remote.wav",
                        "rec_2_mix.wav", "notes.txt"})
    write_bytes(at(n), native_take(4036, 4000, 1000));
  std::ofstream(at("rec_2_remote.wav.recovery")) << "interrupted\n";
  std::ofstream(at("rec_9.wav.recovery")) << "interrupted\n";  // orphan: its take is gone

  const struct {
    const char *name;
    bool kept;
  } kept_cases[] = {{"rec_1.wav", false}, {"rec_1_mix.wav", false}, {"rec_2.wav", true},
                    {"rec_2_remote.wav", true}, {"rec_2_mix.wav", true}};
  // One marker on any file of rec_2's group keeps the whole group; rec_1's group has none.
  for (const auto &c : kept_cases) EXPECT_EQ(recorder::take_is_kept(at(c.name)), c.kept) << c.name;

  const auto backups = recorder::recording_backups(rec_);
  std::set<std::string> deletable;
  // Only file names are compared, so the set does not depend on where the temporary folder is.
  for (const auto &[p, size] : backups.deletable) deletable.insert(fs::path(p).filename());
  EXPECT_EQ(deletable, (std::set<std::string>{"rec_1.wav", "rec_1_remote.wav", "rec_1_mix.wav", "rec_9.wav.recovery"}));
  EXPECT_EQ(backups.kept_takes, 1u);
  // rec_2's three WAV files, 3 × 4044 bytes; its marker is not counted here.
  EXPECT_EQ(backups.kept_bytes, 3u * 4044u);

  const auto info = recorder::storage_info();
  ASSERT_TRUE(info.ok());
  // The three kept files plus the 12-byte "interrupted\n" marker. rec_1's files, the orphan marker
  // and notes.txt are not in this figure.
  EXPECT_EQ((*info)["recordingsBytes"], 3u * 4044u + 12u);
  EXPECT_EQ((*info)["keptTakes"], 1u);
  EXPECT_GT((*info)["freeBytes"].get<uint64_t>(), 0u);

  // Clearing is refused while a take starts or records.
  ASSERT_TRUE(recorder::recorder().begin_start());
  EXPECT_EQ(recorder::clear_recording_backups().error(), "err.recActive");
  recorder::recorder().end_start();
  // The refused clear deleted nothing.
  EXPECT_TRUE(exists(at("rec_1.wav")));
  ASSERT_TRUE(recorder::clear_recording_backups().ok());
  for (const char *n : {"rec_1.wav", "rec_1_remote.wav", "rec_1_mix.wav", "rec_9.wav.recovery"})
    EXPECT_FALSE(exists(at(n))) << n;
  // The kept group, its marker and a file that is no take all survive the clear.
  for (const char *n : {"rec_2.wav", "rec_2_remote.wav", "rec_2_mix.wav", "rec_2_remote.wav.recovery", "notes.txt"})
    EXPECT_TRUE(exists(at(n))) << n;
}

TEST_F(DataFolder, DiscardRecordingStaysInsideTheRecordingsFolder) {
  write_bytes(at("rec_5.wav"), native_take(4036, 4000, 1000));
  std::ofstream(at("rec_5.wav.recovery")) << "interrupted\n";
  write_bytes(dir_.file("outside.wav"), native_take(4036, 4000, 10));
  fs::create_directories(rec_ + "/sub");
  // Paths outside the recordings folder return ok yet delete nothing, as the checks below show.
  EXPECT_TRUE(recorder::discard_recording(dir_.file("outside.wav")).ok());
  EXPECT_TRUE(recorder::discard_recording(rec_ + "/sub/../../outside.wav").ok());
  EXPECT_TRUE(recorder::discard_recording(rec_ + "/sub").ok());  // a folder is never deleted
  EXPECT_TRUE(exists(dir_.file("outside.wav")));
  EXPECT_TRUE(exists(rec_ + "/sub"));
  // Discarding a take removes its marker as well.
  EXPECT_TRUE(recorder::discard_recording(at("rec_5.wav")).ok());
  EXPECT_FALSE(exists(at("rec_5.wav")));
  EXPECT_FALSE(exists(at("rec_5.wav.recovery")));
  // A folder link inside the recordings folder leads out of it: nothing behind it is deleted.
  fs::create_directories(dir_.file("elsewhere"));
  write_bytes(dir_.file("elsewhere/rec_6.wav"), native_take(4036, 4000, 10));
  fs::create_directory_symlink(dir_.file("elsewhere"), rec_ + "/linked");
  // The path lies inside the folder by name only; through the link it leads outside.
  EXPECT_TRUE(recorder::discard_recording(rec_ + "/linked/rec_6.wav").ok());
  EXPECT_TRUE(exists(dir_.file("elsewhere/rec_6.wav")));
}

TEST_F(DataFolder, ScanSkipsWhatIsNoRegularFile) {
  // A FIFO named like an interrupted take, with a marker that is a FIFO too: the scan neither waits on them nor
  // offers them, and still offers the real take beside them.
  ASSERT_EQ(::mkfifo(at("rec_7.wav").c_str(), 0600), 0);
  // This marker is a regular file, so for rec_7 only the take itself is not a regular file.
  std::ofstream(at("rec_7.wav.recovery")) << "interrupted\n";
  write_bytes(at("rec_8.wav"), native_take(0, 0, 1000));
  ASSERT_EQ(::mkfifo(at("rec_8.wav.recovery").c_str(), 0600), 0);
  write_bytes(at("rec_9.wav"), native_take(0, 0, 1000));
  // Reading a FIFO blocks until something writes to it, so a scan that opened one would hang; five
  // seconds bounds that.
  const auto began = std::chrono::steady_clock::now();
  const auto listed = recorder::recoverable_recordings();
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(5));
  ASSERT_TRUE(listed.ok());
  std::set<std::string> paths;
  for (const auto &entry : *listed) paths.insert(entry["path"].get<std::string>());
  // rec_7 is left out. rec_8 is still offered though its marker is a FIFO, and rec_9 is offered
  // with no marker at all.
  EXPECT_EQ(paths, (std::set<std::string>{at("rec_8.wav"), at("rec_9.wav")}));
}

TEST_F(DataFolder, FreeSpaceBeforeTheFirstTake) {
  // The data folder does not exist yet: its volume is measured where it will be made.
  recorder::hooks().data_dir = [this] { return std::optional<fs::path>(dir_.file("not/yet")); };
  const auto info = recorder::storage_info();
  ASSERT_TRUE(info.ok()) << info.error();
  // A nonzero figure shows a volume was found although the folder itself does not exist.
  EXPECT_GT((*info)["freeBytes"].get<uint64_t>(), 0u);
}

TEST(Paths, NamesAndFreeSpace) {
  EXPECT_EQ(recorder::far_side_name("/r/rec_1.wav"), "/r/rec_1_remote.wav");
  // The doubled ".wav" is dropped as a whole before "_remote.wav" is added.
  EXPECT_EQ(recorder::far_side_name("/r/rec_1.wav.wav"), "/r/rec_1_remote.wav");
  EXPECT_EQ(recorder::mic_take_name(17), "rec_17.wav");
  EXPECT_EQ(recorder::remote_take_name(17), "rec_17_remote.wav");
  // A path that does not exist gives 0 rather than an error.
  EXPECT_EQ(recorder::free_bytes("/no/such/folder"), 0u);
  EXPECT_GT(recorder::free_bytes("/tmp"), 0u);
}

// The save folder reads the native library's stored choice from the configuration folder and the default from
// HOME; both point into a fresh folder here.
class SaveFolder : public ::testing::Test {
 protected:
  // Each variable's earlier value is kept, or nullopt when it was unset, so TearDown can restore
  // or unset it.
  void SetUp() override {
    for (const char *v : {"HOME", "XDG_CONFIG_HOME", "APP_SANDBOX_CONTAINER_ID"}) {
      const char *old = std::getenv(v);
      saved_.emplace_back(v, old ? std::optional<std::string>(old) : std::nullopt);
    }
    ::setenv("HOME", dir_.file("home").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", dir_.file("config").c_str(), 1);
    ::unsetenv("APP_SANDBOX_CONTAINER_ID");
    // Only the home folder is made here; the configuration folder is not created.
    fs::create_directories(dir_.file("home"));
    cck_savedir_clear();
  }
  void TearDown() override {
    cck_savedir_clear();
    // A variable that had a value gets it back; one that was unset is unset again.
    for (const auto &[k, v] : saved_) v ? ::setenv(k.c_str(), v->c_str(), 1) : ::unsetenv(k.c_str());
  }
  rig::TempDir dir_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(SaveFolder, DefaultChosenAndGone) {
  // The default is Documents/CorvoCast under HOME, and save_dir creates it.
  const std::string def = dir_.file("home") + "/Documents/CorvoCast";
  EXPECT_EQ(*recorder::save_dir(), def);
  EXPECT_TRUE(fs::is_directory(def));
  auto info = *recorder::save_dir_info();
  EXPECT_EQ(info["custom"], false);
  EXPECT_EQ(info["hiddenDefault"], false);
  EXPECT_EQ(info["path"], def);
  ::setenv("APP_SANDBOX_CONTAINER_ID", "x", 1);
  // Setting APP_SANDBOX_CONTAINER_ID alone turns hiddenDefault to true.
  EXPECT_EQ((*recorder::save_dir_info())["hiddenDefault"], true);
  ::unsetenv("APP_SANDBOX_CONTAINER_ID");

  const std::string chosen = dir_.file("episodes");
  // set_save_dir returns the folder it stored.
  ASSERT_EQ(*recorder::set_save_dir(chosen), chosen);
  EXPECT_EQ(*recorder::save_dir(), chosen);
  info = *recorder::save_dir_info();
  EXPECT_EQ(info["custom"], true);
  EXPECT_EQ(info["hiddenDefault"], false);
  EXPECT_TRUE(fs::is_empty(chosen));  // the probe file is gone

  // A chosen folder that can no longer be created falls back to the default.
  ASSERT_TRUE(recorder::set_save_dir(dir_.file("plain")).ok());
  // The chosen folder's path now holds a plain file, so the folder can no longer be created.
  fs::remove_all(dir_.file("plain"));
  std::ofstream(dir_.file("plain")) << "now a file";
  EXPECT_EQ(*recorder::save_dir(), def);
  EXPECT_EQ((*recorder::save_dir_info())["custom"], false);

  recorder::clear_save_dir();
  EXPECT_EQ(*recorder::save_dir(), def);
  ::unsetenv("HOME");
  // Without HOME there is no default left to fall back to.
  EXPECT_EQ(recorder::save_dir().error(), "err.noHome");
}

TEST_F(SaveFolder, EnsureDirNeedsAWritableFolder) {
  // A relative path names a folder under whatever the working folder is: refused, nothing made.
  for (const char *relative : {"episodes", "./episodes", "../episodes", ""}) {
    // The empty string is refused like the relative paths.
    EXPECT_EQ(recorder::ensure_dir(relative).error(), "err.saveFailed") << relative;
    EXPECT_EQ(recorder::set_save_dir(relative).error(), "err.saveFailed") << relative;
  }
  // Checked in the working folder, where a relative "episodes" would have been made.
  EXPECT_FALSE(fs::exists("episodes"));
  std::ofstream(dir_.file("file")) << "x";
  // A folder cannot be made under a regular file.
  EXPECT_EQ(recorder::ensure_dir(dir_.file("file") + "/sub").error(), "err.saveFailed");
  EXPECT_EQ(recorder::set_save_dir(dir_.file("file") + "/sub").error(), "err.saveFailed");
  const std::string ro = dir_.file("ro");
  fs::create_directories(ro);
  // Mounting needs privileges. Without them GTEST_SKIP returns from the test and the rest is
  // skipped.
  if (::mount("tmpfs", ro.c_str(), "tmpfs", MS_RDONLY, "size=1m") != 0) GTEST_SKIP() << "cannot mount tmpfs";
  EXPECT_EQ(recorder::ensure_dir(ro).error(), "err.saveFailed");
  // The refused attempt leaves nothing in the read-only folder.
  EXPECT_TRUE(fs::is_empty(ro));
  ::umount(ro.c_str());
}

}  // namespace
