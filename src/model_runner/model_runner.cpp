#include "model_runner/model_runner.h"

#include "model_runner/torch_api.h"
#include "model_runner_build.h"

#include <dlfcn.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>

namespace model_runner {

struct Model::Impl {
  const TorchApi *api = nullptr;
  void *module = nullptr;
  ~Impl() {
    if (module) api->release(module);
  }
};

Model::Model() = default;
Model::~Model() = default;
Model::Model(Model &&) noexcept = default;
Model &Model::operator=(Model &&) noexcept = default;

ComputeUnits compute_units() {
  const char *value = std::getenv("CORVOCAST_COMPUTE");
  if (!value) return ComputeUnits::CpuAndGpu;
  // Exact, case-sensitive words; anything else keeps the default.
  if (std::strcmp(value, "cpu") == 0) return ComputeUnits::CpuOnly;
  if (std::strcmp(value, "all") == 0) return ComputeUnits::All;
  if (std::strcmp(value, "ane") == 0) return ComputeUnits::CpuAndNeuralEngine;
  return ComputeUnits::CpuAndGpu;
}

namespace {

namespace fs = std::filesystem;

// Code is loaded only from a regular file that its owner (this user or root) alone may change, in a folder of
// which the same holds.
bool trusted(const fs::path &path) {
  for (const fs::path &p : {path, path.parent_path()}) {
    struct stat st;
    if (::stat(p.c_str(), &st) != 0) return false;
    if (st.st_uid != 0 && st.st_uid != ::geteuid()) return false;
    if (st.st_mode & (S_IWGRP | S_IWOTH)) return false;
  }
  return true;
}

// Whether `path` lies inside `folder` (both canonical).
bool inside(const fs::path &path, const fs::path &folder) {
  auto p = path.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f, ++p)
    if (p == path.end() || *p != *f) return false;
  return true;
}

// Where the libtorch half lies: for a program inside this build folder, where the build put it; for an installed
// one, <prefix>/<libdir>/corvocast of its own installation.
std::vector<fs::path> module_candidates() {
  std::vector<fs::path> out;
  std::error_code ec;
  const fs::path exe = fs::canonical("/proc/self/exe", ec);
  if (ec) return out;
  const fs::path build_root = fs::weakly_canonical(CORVOCAST_BUILD_ROOT, ec);
  if (!ec && inside(exe, build_root))
    out.push_back(fs::path(CORVOCAST_MODEL_RUNNER_BUILD_DIR) / kTorchModuleFile);
  else
    out.push_back(exe.parent_path().parent_path() / CORVOCAST_INSTALL_LIBDIR / "corvocast" / kTorchModuleFile);
  return out;
}

// Loads the libtorch half once, on the first model load; the process keeps it from then on.
cc::Result<const TorchApi *> torch_api() {
  static std::once_flag once;
  static const TorchApi *api = nullptr;
  static std::string error;
  std::call_once(once, [] {
    error = "the model runner's libtorch module is missing";
    for (const fs::path &candidate : module_candidates()) {
      struct stat st;
      if (::stat(candidate.c_str(), &st) != 0) continue;
      if (!S_ISREG(st.st_mode) || !trusted(candidate)) {
        error = candidate.string() + " may be changed by other users: not loaded";
        continue;
      }
      void *handle = ::dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL);
      if (!handle) {
        const char *why = ::dlerror();
        error = why ? why : "dlopen failed";
        continue;
      }
      // Nothing of the module is called before it has shown to be of this very build.
      const auto *build = static_cast<const char *>(::dlsym(handle, kTorchBuildSymbol));
      using Entry = const TorchApi *(*)();
      auto entry = reinterpret_cast<Entry>(::dlsym(handle, kTorchApiSymbol));
      const TorchApi *found =
          build && std::strcmp(build, CORVOCAST_MODEL_RUNNER_BUILD) == 0 && entry ? entry() : nullptr;
      if (!found) {
        error = candidate.string() + " belongs to another build";
        continue;  // stays mapped: unloading what may have started threads is not safe
      }
      api = found;
      return;
    }
  });
  if (!api) return cc::fail(error);
  return api;
}

}  // namespace

cc::Result<Model> load_model(const std::string &path) {
  (void)compute_units();  // read at every load, as the setting asks; on Linux every value runs on the CPU
  // Only a regular file is read: a FIFO (or a device) named like a model would block the load for good.
  struct stat st;
  const std::string failed = "CoreML kunde inte ladda " + path + ": ";
  if (::stat(path.c_str(), &st) != 0) return cc::fail(failed + std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return cc::fail(failed + "not a regular file");
  const auto api = torch_api();
  if (!api) return cc::fail(failed + api.error());
  auto module = (*api)->load(path);
  if (!module) return cc::fail(failed + module.error());
  auto impl = std::make_unique<Model::Impl>();
  impl->api = *api;
  impl->module = *module;
  Model model;
  model.impl_ = std::move(impl);
  return model;
}

cc::Result<std::vector<float>> run(const Model &model, const char *input_name, const char *output_name,
                                   const std::vector<int64_t> &shape, const std::vector<float> &input,
                                   size_t expected_count) {
  const cc::Failure failed = cc::fail("err.inferenceFailed");
  if (!model.impl()) return failed;
  (void)input_name;  // the models take their one input by position
  auto output = model.impl()->api->forward(model.impl()->module, output_name, shape, input);
  if (!output) return output.failure();
  // A short answer or a non-finite value would turn into silence or noise further on: refuse it here. A longer
  // answer is cut to the expected count.
  if (output->size() < expected_count) return failed;
  output->resize(expected_count);
  for (float v : *output)
    if (!std::isfinite(v)) return failed;
  return output;
}

cc::Result<Sidon> Sidon::load(const std::string &folder) {
  auto predictor = load_model(folder + "/" + kPredictorFile);
  if (!predictor) return predictor.failure();
  auto vocoder = load_model(folder + "/" + kVocoderFile);
  if (!vocoder) return vocoder.failure();
  Sidon pair;
  pair.predictor_ = std::move(*predictor);
  pair.vocoder_ = std::move(*vocoder);
  return pair;
}

cc::Result<std::vector<float>> Sidon::window(const std::vector<float> &features) const {
  const auto hidden =
      run(predictor_, "input_features", "features", {1, kRows, kFeatureWidth}, features, kHiddenValues);
  if (!hidden) return hidden.failure();
  return run(vocoder_, "features", "audio", {1, kRows, kHiddenWidth}, *hidden, kWindowSamples);
}

}  // namespace model_runner
