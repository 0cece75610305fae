// The boundary between the model runner and its libtorch half, a module loaded on the first model load so that a
// program that never enhances never maps libtorch (155 MiB, seconds to load). Both sides are built together by
// this project, so the table passes C++ values; the module's build identity (kTorchBuildSymbol, compared with the
// loader's own before anything in the module runs) guards against a module of another build.
#pragma once

#include "result.h"

#include <cstdint>
#include <string>
#include <vector>

namespace model_runner {

// The module's file name and the two symbols it exports: its build identity (a C string) and its table.
inline constexpr const char *kTorchModuleFile = "libcorvocast_model_runner.so";
inline constexpr const char *kTorchBuildSymbol = "corvocast_model_runner_build";
inline constexpr const char *kTorchApiSymbol = "corvocast_model_runner_api";

struct TorchApi {
  // Loads a TorchScript file (already checked to be a regular file) for the CPU; the handle, or the reason.
  cc::Result<void *> (*load)(const std::string &path);
  void (*release)(void *module);
  // One forward pass of `input` (float32 of `shape`); the returned tensor, or the entry `output_name` of a
  // returned dictionary, as flat float32 values; "err.inferenceFailed" on any failure.
  cc::Result<std::vector<float>> (*forward)(void *module, const char *output_name, const std::vector<int64_t> &shape,
                                            const std::vector<float> &input);
};

}  // namespace model_runner
