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

// find_plosives fed as the samples become final, in order (a filter ahead of it on another thread): the same
// regions once every sample has been reached.
class PlosiveFinder {
 public:
  PlosiveFinder(size_t n, uint32_t rate);
  // Samples [0, upto) of the n are final: measures the whole blocks among them not measured yet.
  void reached(const float *samples, size_t upto);
  // All n samples are final: measures every block not measured yet in up to `parts` stretches side by side, bit
  // for bit as reached() would. Each stretch is first measured with its band filters from rest; then, in order,
  // the true filter state entering each stretch is followed, block by block, only until it equals the state the
  // stretch measured from rest had after the same block (checked, not assumed: at worst to the stretch's end).
  void reached_in_stretches(const float *samples, unsigned parts);
  // After every sample was reached.
  std::vector<Region> regions() const;
  // Each block's level in the low and in the high band.
  const std::vector<float> &low_levels() const { return low_; }
  const std::vector<float> &high_levels() const { return high_; }

 private:
  // Block k from the band filters' state (y, z), which it leaves as after the block.
  void measure(const float *samples, size_t k, float &y, float &z);

  size_t n_;
  uint32_t rate_;
  size_t block_, blocks_;
  float low_coef_, high_coef_;
  std::vector<float> low_, high_;  // each block's level in the low and the high band
  float y_ = 0.0f, z_ = 0.0f;
  size_t k_ = 0;  // blocks measured so far
};

// Cross-fades each region (raised cosine over its first and last quarter) into a 150 Hz high-passed copy of it.
void deplosive(std::vector<float> &samples, uint32_t rate);
// The same with the regions already found.
void deplosive(std::vector<float> &samples, uint32_t rate, const std::vector<Region> &regions);

}  // namespace audio
