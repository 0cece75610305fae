// Plosive pops (the bursts of p and b): found where low-frequency energy dominates a 10 ms block, and softened by
// high-passing only those stretches.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace audio {

// A half-open range [start, end) of sample indices.
struct Region {
  size_t start = 0;
  size_t end = 0;
  bool operator==(const Region &) const = default;
};

// Regions in ascending order without overlaps: each plosive block widened by three blocks on either side, touching
// or overlapping regions merged. None for signals shorter than 4 blocks.
std::vector<Region> find_plosives(const std::vector<float> &samples, uint32_t rate);

// Cross-fades each region (raised cosine over its first and last quarter) into a 150 Hz high-passed copy of it.
void deplosive(std::vector<float> &samples, uint32_t rate);

}  // namespace audio
