#include "model_runner/model_runner.h"

#include <torch/script.h>

#include <ATen/Parallel.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sys/stat.h>
#include <thread>

namespace model_runner {

struct Model::Impl {
  torch::jit::Module module;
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

// libtorch's intra-op threads: by default every inference takes every core, so an analysis and an export running
// side by side would each spin up a full set. Half the cores each, unless OMP_NUM_THREADS chooses.
void cap_threads() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (std::getenv("OMP_NUM_THREADS")) return;
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    at::set_num_threads(int(std::max(1u, cores / 2)));
  });
}

}  // namespace

cc::Result<Model> load_model(const std::string &path) {
  (void)compute_units();  // read at every load, as the setting asks; on Linux every value runs on the CPU
  cap_threads();
  // Only a regular file is read: a FIFO (or a device) named like a model would block the load for good.
  struct stat st;
  const std::string failed = "CoreML kunde inte ladda " + path + ": ";
  if (::stat(path.c_str(), &st) != 0) return cc::fail(failed + std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return cc::fail(failed + "not a regular file");
  try {
    auto impl = std::make_unique<Model::Impl>();
    impl->module = torch::jit::load(path, torch::kCPU);
    impl->module.eval();
    Model model;
    model.impl_ = std::move(impl);
    return model;
  } catch (const c10::Error &e) {
    return cc::fail(failed + e.what_without_backtrace());
  } catch (const std::exception &e) {
    return cc::fail(failed + e.what());
  }
}

namespace {

// The model's answer as flat float32 values; float16 (and any other floating type) is converted.
bool read_f32(const torch::Tensor &tensor, std::vector<float> &out) {
  if (!tensor.is_floating_point()) return false;
  torch::Tensor flat = tensor.to(torch::kCPU, torch::kFloat32).contiguous().reshape({-1});
  const float *data = flat.data_ptr<float>();
  out.assign(data, data + flat.numel());
  return true;
}

}  // namespace

cc::Result<std::vector<float>> run(const Model &model, const char *input_name, const char *output_name,
                                   const std::vector<int64_t> &shape, const std::vector<float> &input,
                                   size_t expected_count) {
  const cc::Failure failed = cc::fail("err.inferenceFailed");
  if (!model.impl()) return failed;
  std::vector<float> output;
  try {
    c10::InferenceMode inference;
    torch::Tensor array = torch::zeros(shape, torch::kFloat32);
    const size_t count = std::min<size_t>(array.numel(), input.size());
    std::memcpy(array.data_ptr<float>(), input.data(), count * sizeof(float));

    // The models take one input: it goes by position, so the argument's name inside the model does not matter.
    (void)input_name;
    c10::IValue answer = model.impl()->module.forward({array});

    torch::Tensor result;
    if (answer.isTensor()) {
      result = answer.toTensor();
    } else if (answer.isGenericDict()) {
      auto dict = answer.toGenericDict();
      auto found = dict.find(std::string(output_name));
      if (found == dict.end() || !found->value().isTensor()) return failed;
      result = found->value().toTensor();
    } else {
      return failed;
    }
    if (!read_f32(result, output)) return failed;
  } catch (const std::exception &) {
    return failed;
  }
  // A short answer or a non-finite value would turn into silence or noise further on: refuse it here. A longer
  // answer is cut to the expected count.
  if (output.size() < expected_count) return failed;
  output.resize(expected_count);
  for (float v : output)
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
