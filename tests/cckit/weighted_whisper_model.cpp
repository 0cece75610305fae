// Writes the small weighted whisper model (whisper_model.h) made from a whisper.cpp model file, for tests outside
// C++ (the page's end-to-end tests serve it from their model hub stand-in).
// Usage: weighted_whisper_model FIXTURE OUTPUT
#include <cstdio>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

#include "tests/cckit/whisper_model.h"

int main(int argc, char **argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: weighted_whisper_model FIXTURE OUTPUT\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "weighted_whisper_model: cannot read %s\n", argv[1]);
    return 1;
  }
  const std::string fixture((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  try {
    const std::string model = whispertest::weighted_model(fixture);
    const std::string part = std::string(argv[2]) + ".part";
    {
      std::ofstream out(part, std::ios::binary | std::ios::trunc);
      out << model;
      if (!out.flush()) throw std::runtime_error("write failed");
    }
    if (std::rename(part.c_str(), argv[2]) != 0) throw std::runtime_error("rename failed");
  } catch (const std::exception &e) {
    std::fprintf(stderr, "weighted_whisper_model: %s\n", e.what());
    return 1;
  }
  return 0;
}
