/*
 * Finds plosive stretches and softens them. Each 10 ms block gets two RMS levels: a low band from
 * a one-pole low-pass at 120 Hz, and a high band that is the signal minus a one-pole low-pass at
 * 300 Hz. The filter state carries from block to block, so blocks can be measured as samples
 * arrive through reached(), or all at once in parallel stretches through reached_in_stretches().
 * regions() reads those levels only after every block is measured. deplosive() then blends each
 * region into a high-passed copy of itself.
 */
#include "audio/deplosive.h"

#include "audio/biquad.h"
#include "audio/rider.h"
#include "side_by_side.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace audio {

// A trailing partial block is never measured, since blocks_ is n / block_. Each coefficient is 1 −
// exp(−2πf/rate): at 48000 Hz, 120 Hz gives about 0.0156.
PlosiveFinder::PlosiveFinder(size_t n, uint32_t rate)
    : n_(n), rate_(rate), block_(block_length(rate)), blocks_(n / block_),
      low_coef_(float(1.0 - std::exp(-2.0 * M_PI * 120.0 / rate))),
      high_coef_(float(1.0 - std::exp(-2.0 * M_PI * 300.0 / rate))), low_(blocks_), high_(blocks_) {}

// One-pole low-passes from a zero state: y at 120 Hz is the low band, x − z (z at 300 Hz) the high band.
void PlosiveFinder::measure(const float *x, size_t k, float &y, float &z) {
  double low_sum = 0.0, high_sum = 0.0;
  for (size_t i = k * block_; i < (k + 1) * block_; ++i) {
    y += low_coef_ * (x[i] - y);
    z += high_coef_ * (x[i] - z);
    const float h = x[i] - z;
    low_sum += double(y) * y;
    high_sum += double(h) * h;
  }
  low_[k] = float(std::sqrt(low_sum / double(block_)));
  high_[k] = float(std::sqrt(high_sum / double(block_)));
}

void PlosiveFinder::reached(const float *x, size_t upto) {
  // Only whole blocks are measured, so a partial block waits for a later call. Clamping to blocks_
  // keeps an upto past n in range.
  const size_t whole = std::min(blocks_, upto / block_);
  for (; k_ < whole; ++k_) measure(x, k_, y_, z_);
}

void PlosiveFinder::reached_in_stretches(const float *x, unsigned parts) {
  // No stretch is left empty. One stretch or none falls back to plain sequential measuring.
  parts = unsigned(std::min<size_t>(parts, blocks_ - k_));
  if (parts <= 1) return reached(x, n_);
  struct Bands {
    float y = 0, z = 0;
    bool operator==(const Bands &other) const { return std::memcmp(this, &other, sizeof other) == 0; }
  };
  std::vector<size_t> first(parts + 1);
  // Stretch boundaries. For example, k_ = 0, blocks_ = 10 and parts = 3 give 0, 3, 6, 10.
  for (unsigned j = 0; j <= parts; ++j) first[j] = k_ + (blocks_ - k_) * j / parts;
  std::vector<Bands> after(blocks_);  // the state after each block, its stretch measured from rest
  (void)cc::run_side_by_side(parts, [&](size_t j) {  // plain arithmetic: cannot fail half-way
    // Only stretch 0 starts from the true state, so its levels are already final.
    Bands s = j == 0 ? Bands{y_, z_} : Bands{};
    for (size_t k = first[j]; k < first[j + 1]; ++k) {
      measure(x, k, s.y, s.z);
      after[k] = s;
    }
  });
  Bands s = after[first[1] - 1];  // the first stretch started from the true state
  for (unsigned j = 1; j < parts; ++j) {
    bool met = false;
    for (size_t k = first[j]; k < first[j + 1] && !met; ++k) {
      measure(x, k, s.y, s.z);
      // The comparison is bitwise. Once the states match, the later blocks measured from rest are
      // exactly what the true state would give, so their stored levels stand.
      met = s == after[k];
    }
    // Without a match, s already holds the true state at the stretch's end.
    if (met) s = after[first[j + 1] - 1];
  }
  y_ = s.y, z_ = s.z;
  k_ = blocks_;
}

std::vector<Region> PlosiveFinder::regions() const {
  if (blocks_ < 4 || rate_ == 0) return {};
  // Only one rank is read: found without sorting the whole list (the same value a sort gives).
  std::vector<float> sorted(low_);
  // Rank floor(0.98·blocks): with 100 blocks, index 98.
  const auto at98 = sorted.begin() + long(std::floor(0.98 * double(blocks_)));
  std::nth_element(sorted.begin(), at98, sorted.end());
  const float ref = *at98;

  std::vector<Region> regions;
  for (size_t k = 0; k < blocks_; ++k) {
    // The 1e-9 floor stops a silent high band from passing any nonzero low level.
    if (!(low_[k] > 0.25f * ref && low_[k] > 3.0f * std::max(high_[k], 1e-9f))) continue;
    // Block k widens to [(k−3)·block, (k+4)·block). With a block of 480 and k = 10, that is [3360,
    // 6720), clipped to n.
    const Region r{k >= 3 ? (k - 3) * block_ : 0, std::min((k + 4) * block_, n_)};
    // Starts only grow, so only the last region can overlap.
    if (!regions.empty() && r.start <= regions.back().end) {
      regions.back().end = std::max(regions.back().end, r.end);
    } else {
      regions.push_back(r);
    }
  }
  return regions;
}

std::vector<Region> find_plosives(const std::vector<float> &x, uint32_t rate) {
  if (x.size() / block_length(rate) < 4 || rate == 0) return {};
  PlosiveFinder finder(x.size(), rate);
  finder.reached(x.data(), x.size());
  return finder.regions();
}

void deplosive(std::vector<float> &x, uint32_t rate) { deplosive(x, rate, find_plosives(x, rate)); }

void deplosive(std::vector<float> &x, uint32_t rate, const std::vector<Region> &regions) {
  if (regions.empty()) return;

  // Second-order RBJ high-pass at 150 Hz, Q 0.707, in double precision, from rest in each region.
  const auto high_pass = Biquad<double>::high_pass(2.0 * M_PI * 150.0 / rate);

  for (const Region &region : regions) {
    const size_t m = region.end - region.start;
    std::vector<float> filtered(m);
    // Copied so that each region's filter starts from rest.
    Biquad<double> filter = high_pass;
    for (size_t i = 0; i < m; ++i) filtered[i] = float(filter.step(x[region.start + i]));
    // Must be at least 1: with m = 3 the ramp is 1, and the division below needs it nonzero.
    const size_t ramp = std::max<size_t>(m / 4, 1);
    for (size_t i = 0; i < m; ++i) {
      double weight;
      if (i < ramp) {
        weight = double(i) / double(ramp);
      } else if (i + ramp < m) {
        weight = 1.0;
      } else {
        weight = double(m - i) / double(ramp);
      }
      weight = std::min(weight, 1.0);
      // Raised cosine: weight 0 keeps the original sample, 0.5 mixes half and half, and 1 takes
      // the filtered copy.
      const auto v = float(0.5 - 0.5 * std::cos(M_PI * weight));
      float &sample = x[region.start + i];
      sample = (1.0f - v) * sample + v * filtered[i];
    }
  }
}

}  // namespace audio
