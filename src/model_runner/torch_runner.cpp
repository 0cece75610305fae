// The libtorch half of the model runner, built as a module that the runner loads on the first model load.
#include "model_runner/torch_api.h"
#include "processors.h"

#include <torch/script.h>

#include <ATen/Parallel.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace model_runner {
namespace {

// libtorch's intra-op threads: by default every inference takes every core, so an analysis and an export running
// side by side would each spin up a full set. Half the processors this process may use each, unless
// OMP_NUM_THREADS chooses.
void cap_threads() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (std::getenv("OMP_NUM_THREADS")) return;
    const unsigned cores = cc::usable_processors();
    at::set_num_threads(int(std::max(1u, cores / 2)));
  });
}

cc::Result<void *> load(const std::string &path) {
  cap_threads();
  try {
    auto module = std::make_unique<torch::jit::Module>(torch::jit::load(path, torch::kCPU));
    module->eval();
    return static_cast<void *>(module.release());
  } catch (const c10::Error &e) {
    return cc::fail(e.what_without_backtrace());
  } catch (const std::exception &e) {
    return cc::fail(e.what());
  }
}

void release(void *module) { delete static_cast<torch::jit::Module *>(module); }

// The model's answer as flat float32 values; float16 (and any other floating type) is converted.
bool read_f32(const torch::Tensor &tensor, std::vector<float> &out) {
  if (!tensor.is_floating_point()) return false;
  torch::Tensor flat = tensor.to(torch::kCPU, torch::kFloat32).contiguous().reshape({-1});
  const float *data = flat.data_ptr<float>();
  out.assign(data, data + flat.numel());
  return true;
}

cc::Result<std::vector<float>> forward(void *module, const char *output_name, const std::vector<int64_t> &shape,
                                       const std::vector<float> &input) {
  const cc::Failure failed = cc::fail("err.inferenceFailed");
  std::vector<float> output;
  try {
    c10::InferenceMode inference;
    torch::Tensor array = torch::zeros(shape, torch::kFloat32);
    const size_t count = std::min<size_t>(array.numel(), input.size());
    std::memcpy(array.data_ptr<float>(), input.data(), count * sizeof(float));

    // The models take one input: it goes by position, so the argument's name inside the model does not matter.
    c10::IValue answer = static_cast<torch::jit::Module *>(module)->forward({array});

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
  return output;
}

const TorchApi kApi{load, release, forward};

}  // namespace
}  // namespace model_runner

extern "C" __attribute__((visibility("default"))) const model_runner::TorchApi *corvocast_model_runner_api() {
  return &model_runner::kApi;
}
