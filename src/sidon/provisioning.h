// Finding the enhancement models and keeping the working copy in the data folder that the engine loads from.
#pragma once

#include "result.h"

#include <optional>
#include <string>
#include <system_error>

namespace model_runner {
class Sidon;
}

namespace sidon {

// Both model files (or folders) exist in dir; links are followed.
bool has_models(const std::string &dir);

// The first folder holding both models: CORVOCAST_SIDON_DIR, then share/corvocast/sidon of the installation
// (beside the program's bin folder).
std::optional<std::string> source_dir();

// The working folder: "models" in the application's data folder ($XDG_DATA_HOME or ~/.local/share, then the
// bundle identifier), by the common folder rule; none when neither variable is absolute.
std::optional<std::string> working_dir();

// The folder to load the models from: a complete CORVOCAST_SIDON_DIR as it is, else the working copy, made or
// refreshed first when it is missing, incomplete or older than the installed models.
// Errors: "err.noHome", "err.engineMissing", "err.prepFailed".
cc::Result<std::string> model_dir();

// Recursive copy of a folder: contents and permission bits of files; the first error ends it.
std::error_code copy_dir(const std::string &src, const std::string &dst);

// Whether the engine can run: a complete working copy, else any source folder. Never copies.
bool engine_ready();

// Loads the model pair from model_dir(). When loading from the working copy fails while installed models exist,
// the copy is made once more (it may be damaged without a change of size) and the load retried once.
// Errors: model_dir()'s keys, the model-load message.
cc::Result<model_runner::Sidon> load_models();

// Prepares the model folder and loads the pair once, so the first treatment does not pay for it.
cc::Status prewarm();

}  // namespace sidon
