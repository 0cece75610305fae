// Reading outside text with many keys in one object: cc::parse_json against parsing straight into the ordered
// house type, which looks every key up by walking the members already read.
#include "json.h"

#include <chrono>
#include <cstdio>
#include <string>

namespace {

double seconds_of(const auto &work) {
  const auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main() {
  for (int keys : {1000, 10000, 50000}) {
    std::string text = "{";
    for (int i = 0; i < keys; ++i) text += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":" + std::to_string(i);
    text += "}";
    std::size_t read = 0;
    const double ours = seconds_of([&] { read += cc::parse_json(text).size(); });
    const double direct = seconds_of([&] { read += cc::json::parse(text).size(); });
    std::printf("%6d keys (%7zu bytes): parse_json %.4f s, ordered parse %.4f s, ratio %.3f (%zu read)\n", keys,
                text.size(), ours, direct, ours / direct, read);
  }
  return 0;
}
