// Where an installed program finds the model runner's libtorch module: in its own installation
// (<prefix>/lib/corvocast beside <prefix>/bin), never in the build folder it was made in, and only a module of its
// own build.
#include "tests/rig/rig.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;

// Runs the probe from an installation under `prefix` and answers what it printed.
std::string probe_in(const std::string &prefix, const std::string &model) {
  fs::create_directories(prefix + "/bin");
  fs::copy_file(MODULE_PROBE, prefix + "/bin/probe", fs::copy_options::overwrite_existing);
  const rig::RunResult run = rig::run({prefix + "/bin/probe", model});
  EXPECT_EQ(run.status, 0);
  return run.out;
}

TEST(ModelRunnerLookup, AnInstalledProgramLoadsOnlyTheModuleOfItsOwnInstallationAndBuild) {
  rig::TempDir dir;
  const std::string model = dir.file("not-a-model.pt");
  std::ofstream(model) << "these bytes are no TorchScript archive";
  const std::string prefix = dir.file("prefix"), modules = prefix + "/" + INSTALL_LIBDIR + "/corvocast";

  // Nothing installed beside it: the module built in this build folder is not taken.
  EXPECT_NE(probe_in(prefix, model).find("libtorch module is missing"), std::string::npos);

  // Another build's module in its place is refused before anything in it runs.
  fs::create_directories(modules);
  fs::copy_file(OTHER_BUILD_MODULE, modules + "/libcorvocast_model_runner.so");
  EXPECT_NE(probe_in(prefix, model).find("belongs to another build"), std::string::npos);

  // Its own build's module is loaded: the model file itself is what fails now.
  fs::copy_file(RUNNER_MODULE, modules + "/libcorvocast_model_runner.so", fs::copy_options::overwrite_existing);
  const std::string answer = probe_in(prefix, model);
  EXPECT_EQ(answer.find("libtorch module is missing"), std::string::npos) << answer;
  EXPECT_EQ(answer.find("belongs to another build"), std::string::npos) << answer;
  EXPECT_NE(answer.find(model), std::string::npos) << answer;
}

}  // namespace
