// A run killed while it exports leaves its ".part" behind; the next start of the program removes it, and only it.
#include "exports/exports.h"
#include "tests/audio/fixtures.h"
#include "tests/host/host_process.h"
#include "tests/rig/rig.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using hosttest::HostProcess;
using json = nlohmann::json;

std::vector<std::string> parts_in(const std::string &folder) {
  std::vector<std::string> parts;
  for (const auto &entry : fs::directory_iterator(folder))
    if (entry.path().extension() == ".part") parts.push_back(entry.path().filename().string());
  std::sort(parts.begin(), parts.end());
  return parts;
}

// A run that starts keeping records in `records`, begins an export to `wanted` and then waits to be killed.
class ExportingRun {
 public:
  ExportingRun(const std::string &records, const std::string &wanted) {
    int ready[2];
    if (::pipe(ready) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      exports::keep_part_records(records);
      const exports::PartFile part = exports::create_part(wanted);
      const char byte = part ? 'y' : 'n';
      if (::write(ready[1], &byte, 1) != 1) ::_exit(1);
      for (;;) ::pause();
    }
    ::close(ready[1]);
    char byte = 0;
    started_ = ::read(ready[0], &byte, 1) == 1 && byte == 'y';
    ::close(ready[0]);
  }
  ~ExportingRun() { kill(); }
  bool started() const { return started_; }
  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  bool started_ = false;
};

// A living run of another pid namespace may hold a record under this run's pid: this run must leave it as it is
// (it locks before it empties its record). The run under test is forked before this process keeps records itself.
TEST(PartRecords, ARecordALivingRunHoldsIsNeverEmptied) {
  rig::TempDir dir;
  const std::string records = dir.file("records");
  fs::create_directories(records);
  int go[2], done[2];
  ASSERT_EQ(::pipe(go), 0);
  ASSERT_EQ(::pipe(done), 0);
  const pid_t run = ::fork();
  ASSERT_GE(run, 0);
  if (run == 0) {
    char byte;
    if (::read(go[0], &byte, 1) != 1) ::_exit(1);
    exports::keep_part_records(records);
    if (::write(done[1], "y", 1) != 1) ::_exit(1);
    for (;;) ::pause();
  }
  const std::string record = records + "/" + std::to_string(run) + ".parts", held = dir.file("held.m4a.part");
  std::ofstream(held) << "a living run's export";
  const std::string listed = json::array({{{"path", held}}}).dump();
  const int fd = ::open(record.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, listed.data(), listed.size()), ssize_t(listed.size()));
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  char byte = 0;
  ASSERT_EQ(::write(go[1], "g", 1), 1);
  ASSERT_EQ(::read(done[0], &byte, 1), 1);
  std::ifstream in(record);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), listed);
  EXPECT_TRUE(fs::exists(held));
  ::kill(run, SIGKILL);
  ::waitpid(run, nullptr, 0);
  ::close(fd);
  for (int p : {go[0], go[1], done[0], done[1]}) ::close(p);
}

TEST(PartRecords, OnlyTheFilesOfRunsThatDiedAreRemoved) {
  rig::TempDir dir;
  const std::string records = dir.file("records"), out = dir.file("out");
  fs::create_directories(out);

  ExportingRun killed(records, out + "/killed.m4a"), replaced(records, out + "/replaced.m4a"),
      alive(records, out + "/alive.m4a");
  ASSERT_TRUE(killed.started() && replaced.started() && alive.started());
  killed.kill();
  replaced.kill();
  // The dead run's name now holds another file: not the one it made (which lives on elsewhere).
  fs::rename(out + "/replaced.m4a.part", dir.file("moved away"));
  std::ofstream(out + "/replaced.m4a.part") << "someone else's";
  std::ofstream(out + "/foreign.m4a.part") << "someone else's";

  exports::keep_part_records(records);
  EXPECT_EQ(parts_in(out), (std::vector<std::string>{"alive.m4a.part", "foreign.m4a.part", "replaced.m4a.part"}));

  // Once that run has died too, the next start removes its file; this run's own ".part" stays while it lives.
  alive.kill();
  exports::PartFile own = exports::create_part(out + "/own.m4a");
  ASSERT_TRUE(own);
  exports::keep_part_records(records);
  EXPECT_EQ(parts_in(out), (std::vector<std::string>{"foreign.m4a.part", "own.m4a.part", "replaced.m4a.part"}));
  exports::discard_part(own);
}

class PartialExportHost : public ::testing::Test {
 protected:
  PartialExportHost() {
    ::setenv("HOME", home_.path().c_str(), 1);
    ::setenv("XDG_DATA_HOME", home_.file("data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", home_.file("config").c_str(), 1);
  }
  rig::TempDir home_, fixtures_, out_;
};

TEST_F(PartialExportHost, AStartRemovesWhatAKilledExportLeftAndNothingElse) {
  // Twenty minutes of take: its encoding takes long enough for the kill to land while the ".part" is written.
  const std::string take = fixtures_.file("long.wav");
  auto tone = fixtures::sine(220, 0.2, 16000, 1200);
  fixtures::write_wav(take, tone, 16000, 1);
  tone = {};
  // Another program's file of the same kind, and a ".part" of a name no run of ours wrote.
  const std::string foreign = out_.file("someone else.m4a.part");
  std::ofstream(foreign) << "not ours";

  {
    HostProcess host;
    host.send("export_raw", {{"req", {take, out_.file("episode.m4a"), "m4a", nullptr, nullptr}}, {"channel", 1}});
    // The kill lands once the run's record lists the ".part" (it is written just after the file is made).
    const fs::path records = home_.file("data") + "/app.corvo.corvocast/partial-exports";
    auto listed = [&] {
      std::error_code ec;
      for (const auto &entry : fs::directory_iterator(records, ec)) {
        std::ifstream in(entry.path());
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (text.find("episode.m4a.part") != std::string::npos) return true;
      }
      return false;
    };
    ASSERT_TRUE(rig::wait_until([&] { return fs::exists(out_.file("episode.m4a.part")) && listed(); },
                                std::chrono::seconds(300)));
    host.kill9();
  }
  ASSERT_TRUE(fs::exists(out_.file("episode.m4a.part")));
  ASSERT_FALSE(fs::exists(out_.file("episode.m4a")));

  HostProcess next;
  // Any answer shows the start is over.
  ASSERT_TRUE(next.call("save_dir").ok());
  EXPECT_EQ(parts_in(out_.path()), std::vector<std::string>{"someone else.m4a.part"});

  // The next export takes the wanted name again, not "episode (2).m4a".
  auto again = next.call("export_raw", {{"req", {fixtures_.file("long.wav"), out_.file("episode.m4a"), "m4a", 0, 1}},
                                        {"channel", 2}},
                         300000);
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(again.value(), json({{"outputPath", out_.file("episode.m4a")}}));
}

}  // namespace
