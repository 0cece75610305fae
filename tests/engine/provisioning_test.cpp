// Finding the models and keeping the working copy: overrides, the installed folder, first-run copy, damaged and
// outdated copies, racing threads, a second instance, and a missing home folder.
#include "sidon/provisioning.h"
#include "tests/engine/standin_models.h"
#include "tests/rig/rig.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

namespace fs = std::filesystem;

namespace {

void write_file(const fs::path &path, const std::string &text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

std::string read_file(const fs::path &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

ino_t inode(const fs::path &path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// The model folder into `dir` (left as it is on failure); answers the error key, "" on success.
std::string model_dir(std::string &dir) {
  auto found = sidon::model_dir();
  if (found) dir = *found;
  return found.error();
}

// A fresh HOME per test and the installed models folder beside this test's own bin folder (this executable has
// that folder to itself).
class Provisioning : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("HOME", home_.path().c_str(), 1);
    ::unsetenv("XDG_DATA_HOME");
    ::unsetenv("CORVOCAST_SIDON_DIR");
    installed_ = fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "share/corvocast/sidon";
    fs::remove_all(installed_);
    working_ = home_.path() + "/.local/share/app.corvo.corvocast/models";
  }
  void TearDown() override { fs::remove_all(installed_); }

  void install(const std::string &predictor = "predictor v1", const std::string &vocoder = "vocoder v1") {
    write_file(installed_ / "Sidon-Predictor.pt", predictor);
    write_file(installed_ / "Sidon-Vocoder.pt", vocoder);
  }

  rig::TempDir home_;
  fs::path installed_;
  fs::path working_;
};

TEST_F(Provisioning, CompleteOverrideIsUsedAsItIs) {
  rig::TempDir override_dir;
  write_file(override_dir.file("Sidon-Predictor.pt"), "p");
  write_file(override_dir.file("Sidon-Vocoder.pt"), "v");
  ::setenv("CORVOCAST_SIDON_DIR", override_dir.path().c_str(), 1);
  install();
  std::string dir;
  EXPECT_EQ(model_dir(dir), "");
  EXPECT_EQ(dir, override_dir.path());
  EXPECT_FALSE(fs::exists(working_)) << "the working folder is neither read nor written";

  // Also without a home folder.
  ::unsetenv("HOME");
  EXPECT_EQ(model_dir(dir), "");
  EXPECT_EQ(dir, override_dir.path());
}

TEST_F(Provisioning, IncompleteOverrideIsIgnored) {
  rig::TempDir override_dir;
  write_file(override_dir.file("Sidon-Predictor.pt"), "p");
  ::setenv("CORVOCAST_SIDON_DIR", override_dir.path().c_str(), 1);
  EXPECT_FALSE(sidon::engine_ready());
  install();
  EXPECT_EQ(sidon::source_dir(), installed_.string());
  std::string dir;
  EXPECT_EQ(model_dir(dir), "");
  EXPECT_EQ(dir, working_.string());
  EXPECT_EQ(read_file(working_ / "Sidon-Predictor.pt"), "predictor v1");
}

TEST_F(Provisioning, OverrideThatIsNotUnicodeIsIgnored) {
  const std::string odd = home_.path() + "/models-\xff";
  write_file(odd + "/Sidon-Predictor.pt", "p");
  write_file(odd + "/Sidon-Vocoder.pt", "v");
  ::setenv("CORVOCAST_SIDON_DIR", odd.c_str(), 1);
  EXPECT_FALSE(sidon::engine_ready());
  std::string dir;
  EXPECT_EQ(model_dir(dir), "err.engineMissing");
}

TEST_F(Provisioning, FirstRunCopiesOnceThenLoadsFromTheCopy) {
  install();
  EXPECT_TRUE(sidon::engine_ready()) << "the installed folder counts before any copy";
  EXPECT_FALSE(fs::exists(working_)) << "engine_ready never copies";

  std::string dir;
  ASSERT_EQ(model_dir(dir), "");
  EXPECT_EQ(dir, working_.string());
  EXPECT_EQ(read_file(working_ / "Sidon-Predictor.pt"), "predictor v1");
  EXPECT_EQ(read_file(working_ / "Sidon-Vocoder.pt"), "vocoder v1");
  for (const auto &entry : fs::directory_iterator(working_.parent_path()))
    EXPECT_EQ(entry.path().filename().string().find(".tmp."), std::string::npos) << entry.path();

  const ino_t copied = inode(working_ / "Sidon-Predictor.pt");
  ASSERT_EQ(model_dir(dir), "");
  EXPECT_EQ(inode(working_ / "Sidon-Predictor.pt"), copied) << "a current copy is not made again";

  // The installed folder going away leaves a working engine.
  fs::remove_all(installed_);
  EXPECT_TRUE(sidon::engine_ready());
  ASSERT_EQ(model_dir(dir), "");
  EXPECT_EQ(dir, working_.string());
}

TEST_F(Provisioning, DamagedOrOutdatedCopiesAreReplaced) {
  struct Case {
    const char *name;
    std::function<void(const fs::path &working)> damage;
  };
  const Case cases[] = {
      {"only the predictor", [](const fs::path &w) { fs::remove(w / "Sidon-Vocoder.pt"); }},
      {"a truncated vocoder", [](const fs::path &w) { fs::resize_file(w / "Sidon-Vocoder.pt", 3); }},
      {"no version stamp", [](const fs::path &w) { fs::remove(w / "models.stamp"); }},
      {"a left-over temporary copy",
       [](const fs::path &w) {
         fs::remove_all(w);
         write_file(w.string() + ".tmp." + std::to_string(::getpid()) + "/junk", "x");
       }},
  };
  for (const Case &c : cases) {
    install();
    std::string dir;
    ASSERT_EQ(model_dir(dir), "") << c.name;
    c.damage(working_);
    ASSERT_EQ(model_dir(dir), "") << c.name;
    EXPECT_EQ(read_file(working_ / "Sidon-Predictor.pt"), "predictor v1") << c.name;
    EXPECT_EQ(read_file(working_ / "Sidon-Vocoder.pt"), "vocoder v1") << c.name;
    EXPECT_FALSE(fs::exists(working_.string() + ".tmp." + std::to_string(::getpid()))) << c.name;
    fs::remove_all(working_);
  }

  // New installed models (an update) refresh the copy.
  install();
  std::string dir;
  ASSERT_EQ(model_dir(dir), "");
  install("predictor v2, larger", "vocoder v2, larger");
  ASSERT_EQ(model_dir(dir), "");
  EXPECT_EQ(read_file(working_ / "Sidon-Predictor.pt"), "predictor v2, larger");
  EXPECT_EQ(read_file(working_ / "Sidon-Vocoder.pt"), "vocoder v2, larger");
}

TEST_F(Provisioning, MissingModelsAndHome) {
  std::string dir;
  EXPECT_FALSE(sidon::engine_ready());
  EXPECT_EQ(model_dir(dir), "err.engineMissing");
  EXPECT_EQ(sidon::prewarm().error(), "err.engineMissing");

  ::unsetenv("HOME");
  EXPECT_EQ(model_dir(dir), "err.noHome");
  EXPECT_FALSE(sidon::engine_ready());
  install();
  EXPECT_EQ(model_dir(dir), "err.noHome");
  EXPECT_TRUE(sidon::engine_ready()) << "the installed folder is found without a home";
}

TEST_F(Provisioning, FailedCopyIsPrepFailed) {
  install();
  // The data folder is a file, so nothing can be created inside it.
  write_file(working_.parent_path(), "not a folder");
  std::string dir;
  EXPECT_EQ(model_dir(dir), "err.prepFailed");
}

TEST_F(Provisioning, EightThreadsShareOneCopy) {
  install(std::string(4 << 20, 'p'), std::string(4 << 20, 'v'));  // large enough for the copies to overlap
  std::vector<std::thread> threads;
  std::vector<std::string> dirs(8), errors(8);
  std::vector<ino_t> inodes(8);
  std::atomic<bool> go{false};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      while (!go) std::this_thread::yield();
      errors[i] = model_dir(dirs[i]);
      inodes[i] = inode(working_ / "Sidon-Vocoder.pt");
    });
  }
  go = true;
  for (auto &t : threads) t.join();
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(errors[i], "") << i;
    EXPECT_EQ(dirs[i], working_.string()) << i;
    EXPECT_EQ(inodes[i], inodes[0]) << "thread " << i << " saw a second copy";
  }
  EXPECT_EQ(fs::file_size(working_ / "Sidon-Vocoder.pt"), size_t(4 << 20));
}

TEST_F(Provisioning, SecondInstanceWaitsForTheCopy) {
  install();
  fs::create_directories(working_.parent_path());
  // Another instance holds the copy lock.
  const std::string lock_path = working_.string() + ".lock";
  const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  std::atomic<bool> done{false};
  std::string dir, error;
  std::atomic<pid_t> tid{0};
  std::thread waiter([&] {
    tid = gettid();
    error = model_dir(dir);
    done = true;
  });
  // Waiting for the file lock: the positive sign that it would have copied by now if the lock let it.
  ASSERT_TRUE(rig::wait_until([&] { return tid.load() != 0; }));
  EXPECT_TRUE(rig::wait_thread_blocked(tid, rig::kFlockCall));
  EXPECT_FALSE(done) << "copied while another instance held the lock";
  ::close(fd);
  waiter.join();
  EXPECT_EQ(error, "");
  EXPECT_TRUE(sidon::has_models(working_.string()));
}

TEST_F(Provisioning, PrewarmLoadsTheCopiedPair) {
  fs::create_directories(installed_);
  standin::write_pair(installed_.string(), standin::Predictor::Identity, standin::Vocoder::Ramp);
  EXPECT_EQ(sidon::prewarm().error(), "");
  EXPECT_TRUE(sidon::has_models(working_.string()));

  // Model files that are no models: the load message names the working copy's predictor.
  rig::TempDir broken;
  write_file(broken.file("Sidon-Predictor.pt"), "not a model");
  write_file(broken.file("Sidon-Vocoder.pt"), "not a model");
  ::setenv("CORVOCAST_SIDON_DIR", broken.path().c_str(), 1);
  const std::string e = sidon::prewarm().error();
  EXPECT_EQ(e.rfind("CoreML kunde inte ladda " + broken.path() + "/Sidon-Predictor.pt: ", 0), 0u) << e;
}

// What a killed host leaves beside the working folder (another process id's temporary copy, or the old copy moved
// aside between the two renames) is removed by the next copy.
TEST_F(Provisioning, CopiesLeftByAKilledHostAreRemoved) {
  install();
  const std::string tmp = working_.string() + ".tmp.999999", old = working_.string() + ".old.999998";
  write_file(tmp + "/Sidon-Predictor.pt", std::string(4096, 'x'));
  write_file(old + "/Sidon-Vocoder.pt", "vocoder v0");
  std::string dir;
  ASSERT_EQ(model_dir(dir), "");
  EXPECT_EQ(dir, working_.string());
  EXPECT_FALSE(fs::exists(tmp));
  EXPECT_FALSE(fs::exists(old));
  EXPECT_TRUE(fs::exists(working_.string() + ".lock"));  // the lock file stays; it holds nothing
}

// A working copy damaged without a change of size still looks current: the failed load copies once more.
TEST_F(Provisioning, CopyThatFailsToLoadIsCopiedAgain) {
  fs::create_directories(installed_);
  standin::write_pair(installed_.string(), standin::Predictor::Identity, standin::Vocoder::Ramp);
  ASSERT_EQ(sidon::prewarm().error(), "");
  const fs::path vocoder = working_ / "Sidon-Vocoder.pt";
  const auto size = fs::file_size(vocoder);
  write_file(vocoder, std::string(size, '\0'));
  ASSERT_EQ(fs::file_size(vocoder), size);
  EXPECT_EQ(sidon::prewarm().error(), "");
  EXPECT_EQ(read_file(vocoder), read_file(installed_ / "Sidon-Vocoder.pt"));

  // Without installed models there is nothing to copy from: the load message stands.
  fs::remove_all(installed_);
  write_file(vocoder, std::string(size, '\0'));
  const std::string e = sidon::prewarm().error();
  EXPECT_EQ(e.rfind("CoreML kunde inte ladda " + vocoder.string() + ": ", 0), 0u) << e;
}

TEST_F(Provisioning, FifoModelFailsTheWarmUpWithoutWaiting) {
  rig::TempDir models;
  standin::write_pair(models.path(), standin::Predictor::Identity, standin::Vocoder::Ramp);
  const std::string vocoder = models.file("Sidon-Vocoder.pt");
  ASSERT_EQ(::unlink(vocoder.c_str()), 0);
  ASSERT_EQ(::mkfifo(vocoder.c_str(), 0600), 0);
  ::setenv("CORVOCAST_SIDON_DIR", models.path().c_str(), 1);
  const std::string e = sidon::prewarm().error();
  EXPECT_EQ(e.rfind("CoreML kunde inte ladda " + vocoder + ": ", 0), 0u) << e;
}

}  // namespace
