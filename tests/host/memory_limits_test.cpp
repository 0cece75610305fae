// A long export under shrinking address-space limits on the command host: at every limit the request is answered
// once (the file, or the key of the stage that ran out), the host ends by itself, and no ".part" file is left.
#include "tests/host/host_process.h"
#include "tests/rig/rig.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using hosttest::HostProcess;
using json = nlohmann::json;

// Bytes of address space a process holds now.
size_t address_space_of(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string word;
  size_t kib = 0;
  while (status >> word)
    if (word == "VmSize:") status >> kib;
  return kib * 1024;
}

std::vector<std::string> files_in(const std::string &folder) {
  std::vector<std::string> out;
  for (const auto &entry : fs::directory_iterator(folder)) out.push_back(entry.path().filename().string());
  return out;
}

TEST(MemoryLimits, ALongExportAlwaysAnswersAndLeavesNoPartFile) {
  rig::TempDir home;
  const std::string take = home.file("take.wav"), out = home.file("out");
  fs::create_directories(out);
  // Eight minutes at 48 kHz: 92 MB as floats, several times that while it is treated and encoded.
  ASSERT_EQ(rig::run({"sox", "-n", "-r", "48000", "-b", "16", "-c", "1", take, "synth", "480", "pinknoise", "vol",
                      "0.3"})
                .status,
            0);
  const std::map<std::string, std::string> env = {{"HOME", home.path()},
                                                  {"XDG_DATA_HOME", home.file("data")},
                                                  {"XDG_CONFIG_HOME", home.file("config")},
                                                  {"CORVOCAST_TEST_HOOKS", "1"}};
  const json request = {{"req",
                         {{"inputPath", take}, {"strength", 0}, {"format", "m4a"}, {"outputDir", out},
                          {"trimStart", nullptr}, {"trimEnd", nullptr}, {"bitrate", 192}}},
                        {"channel", 1}};

  // What the host holds once it answers: the floor every limit below stands on.
  size_t idle = 0;
  {
    HostProcess host(env);
    ASSERT_TRUE(host.call("engine_ready").ok());
    idle = address_space_of(host.pid());
  }
  ASSERT_GT(idle, 0u);

  const size_t mib = size_t(1) << 20;
  int answered_with_file = 0, answered_with_key = 0;
  for (size_t extra : {2048 * mib, 768 * mib, 384 * mib, 256 * mib, 160 * mib, 96 * mib}) {
    const size_t limit = idle + extra;
    SCOPED_TRACE("address space limited to " + std::to_string(limit / mib) + " MiB");
    for (const auto &name : files_in(out)) fs::remove(out + "/" + name);
    {
      HostProcess host(env, {"prlimit", "--as=" + std::to_string(limit), "--"});
      const auto answer = host.call("enhance_audio", request, 600000);
      ASSERT_TRUE(answer.line.is_object()) << "no answer";
      std::printf("limit %zu MiB above idle: %s\n", extra / mib, answer.line.dump().c_str());
      host.close_input();
      EXPECT_EQ(host.wait_exit(60000), 0) << "the host did not end by itself";
      if (answer.ok()) {
        ++answered_with_file;
        EXPECT_TRUE(fs::exists(answer.value()["outputPath"].get<std::string>()));
      } else {
        ++answered_with_key;
        const std::string error = answer.error();
        EXPECT_EQ(error.rfind("err.", 0), 0u) << error;
        EXPECT_NE(error, "err.startFailed");
        EXPECT_EQ(files_in(out), std::vector<std::string>{}) << error;
      }
    }
    for (const auto &name : files_in(out)) EXPECT_EQ(name.find(".part"), std::string::npos) << name;
  }
  // The generous limits export, the tight ones fail: both ways were taken.
  EXPECT_GT(answered_with_file, 0);
  EXPECT_GT(answered_with_key, 0);
}

}  // namespace
