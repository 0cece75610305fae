// Loads one model through the model runner and prints why it failed (or "loaded"): a program the lookup test places
// in an installation of its own, outside the build folder.
#include "model_runner/model_runner.h"

#include <cstdio>

int main(int argc, char **argv) {
  if (argc < 2) return 2;
  const auto model = model_runner::load_model(argv[1]);
  std::printf("%s\n", model ? "loaded" : model.error().c_str());
  return 0;
}
