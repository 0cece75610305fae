// libtorch is loaded only when an enhancement first needs the models: a started command host has none of it mapped,
// a strength-0 export maps none, and the first enhancement above 0 loads it.
#include "tests/audio/fixtures.h"
#include "tests/engine/standin_models.h"
#include "tests/host/host_process.h"
#include "tests/rig/rig.h"

#include <gtest/gtest.h>

#include <fstream>

namespace {

using hosttest::HostProcess;
using json = nlohmann::json;

// Whether the process has any part of libtorch mapped.
bool maps_torch(pid_t pid) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  for (std::string line; std::getline(maps, line);)
    if (line.find("libtorch") != std::string::npos) return true;
  return false;
}

TEST(LazyTorch, TheHostMapsLibtorchOnlyOnceAnEnhancementRuns) {
  rig::TempDir home, fixtures, out, models;
  ::setenv("HOME", home.path().c_str(), 1);
  ::setenv("XDG_DATA_HOME", home.file("data").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", home.file("config").c_str(), 1);
  standin::write_pair(models.path(), standin::Predictor::Identity, standin::Vocoder::Tone);
  const std::string take = fixtures.file("take.wav");
  fixtures::write_wav(take, fixtures::sine(220, 0.2, 48000, 3), 48000, 1);

  HostProcess host({{"CORVOCAST_SIDON_DIR", models.path()}, {"OMP_NUM_THREADS", "1"}});
  ASSERT_TRUE(host.call("save_dir").ok());
  EXPECT_FALSE(maps_torch(host.pid()));

  auto plain = host.call("enhance_audio", {{"req", {{"inputPath", take}, {"strength", 0}, {"format", "wav"},
                                                    {"outputDir", out.path()}}},
                                           {"channel", 1}},
                         300000);
  ASSERT_TRUE(plain.ok()) << plain.error();
  EXPECT_FALSE(maps_torch(host.pid()));

  auto enhanced = host.call("enhance_audio", {{"req", {{"inputPath", take}, {"strength", 50}, {"format", "wav"},
                                                       {"outputDir", out.path()}}},
                                              {"channel", 2}},
                            300000);
  ASSERT_TRUE(enhanced.ok()) << enhanced.error();
  EXPECT_TRUE(maps_torch(host.pid()));
}

}  // namespace
