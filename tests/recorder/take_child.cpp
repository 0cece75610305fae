// Records one solo take into the data folder given as the first argument, writes the take's path into the file
// given as the second once the take runs, then waits to be killed.
#include "recorder/lifecycle.h"

#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

int main(int argc, char **argv) {
  if (argc < 3) return 2;
  const std::string folder = argv[1];
  recorder::hooks().data_dir = [folder] { return std::optional<std::filesystem::path>(folder); };
  const auto started = recorder::rec_start(std::nullopt, false);
  if (!started.ok()) {
    std::fprintf(stderr, "take_child: %s\n", started.error().c_str());
    return 1;
  }
  std::ofstream(argv[2]) << *started;
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}
