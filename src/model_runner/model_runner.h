// The model runner: loads the two enhancement models (TorchScript, run on the CPU) and binds them into one call per
// 10-second window. No libtorch type appears here, so only this module compiles against it.
#pragma once

#include "result.h"

#include <memory>
#include <string>
#include <vector>

namespace model_runner {

inline constexpr const char *kPredictorFile = "Sidon-Predictor.pt";
inline constexpr const char *kVocoderFile = "Sidon-Vocoder.pt";

// The window's fixed shapes: 499 rows of 160 stacked features in, 1024 values per row between the models, 960 samples
// at 48 kHz per row out.
inline constexpr int kRows = 499;
inline constexpr int kFeatureWidth = 160;
inline constexpr int kHiddenWidth = 1024;
inline constexpr int kSamplesPerRow = 960;
inline constexpr size_t kFeatureValues = size_t(kRows) * kFeatureWidth;  // 79840
inline constexpr size_t kHiddenValues = size_t(kRows) * kHiddenWidth;    // 510976
inline constexpr size_t kWindowSamples = size_t(kRows) * kSamplesPerRow;  // 479040

// The compute-unit choice of CORVOCAST_COMPUTE. It is kept for its meaning; every choice runs on the CPU here.
enum class ComputeUnits { CpuOnly, CpuAndGpu, All, CpuAndNeuralEngine };
ComputeUnits compute_units();  // read from the environment at every call

// One loaded model.
class Model {
 public:
  Model();
  ~Model();
  Model(Model &&) noexcept;
  Model &operator=(Model &&) noexcept;
  struct Impl;
  Impl *impl() const { return impl_.get(); }

 private:
  std::unique_ptr<Impl> impl_;
  friend cc::Result<Model> load_model(const std::string &path);
};

// Loads a TorchScript model from a regular file (a FIFO or device is refused, never read). Failure: "CoreML kunde
// inte ladda {path}: {reason}" (a message, not a key).
cc::Result<Model> load_model(const std::string &path);

// One prediction: `input` (float32 of `shape`) passed as the model's single argument, by position (`input_name`
// names it for the reader; a model that calls its argument otherwise runs the same); the answer is the returned
// tensor, or the entry `output_name` of a returned dictionary, read flat as float32 (float16 converted).
// At least `expected_count` values are required, of which the first `expected_count` are kept and must be finite;
// anything else is "err.inferenceFailed".
cc::Result<std::vector<float>> run(const Model &model, const char *input_name, const char *output_name,
                                   const std::vector<int64_t> &shape, const std::vector<float> &input,
                                   size_t expected_count);

// The loaded model pair of one treatment.
class Sidon {
 public:
  // Loads "{folder}/Sidon-Predictor.pt", then "{folder}/Sidon-Vocoder.pt"; the first failure is returned.
  static cc::Result<Sidon> load(const std::string &folder);
  // 79840 feature values (shorter input is zero-filled) → 479040 samples at 48 kHz, or "err.inferenceFailed".
  cc::Result<std::vector<float>> window(const std::vector<float> &features) const;
  bool loaded() const { return predictor_.impl() && vocoder_.impl(); }

 private:
  Model predictor_;
  Model vocoder_;
};

}  // namespace model_runner
