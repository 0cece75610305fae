#include "audio/deplosive.h"

#include "audio/biquad.h"
#include "audio/rider.h"

#include <algorithm>
#include <cmath>

namespace audio {

PlosiveFinder::PlosiveFinder(size_t n, uint32_t rate)
    : n_(n), rate_(rate), block_(block_length(rate)), blocks_(n / block_),
      low_coef_(float(1.0 - std::exp(-2.0 * M_PI * 120.0 / rate))),
      high_coef_(float(1.0 - std::exp(-2.0 * M_PI * 300.0 / rate))), low_(blocks_), high_(blocks_) {}

void PlosiveFinder::reached(const float *x, size_t upto) {
  // One-pole low-passes from a zero state: y at 120 Hz is the low band, x − z (z at 300 Hz) the high band.
  const size_t whole = std::min(blocks_, upto / block_);
  for (; k_ < whole; ++k_) {
    double low_sum = 0.0, high_sum = 0.0;
    for (size_t i = k_ * block_; i < (k_ + 1) * block_; ++i) {
      y_ += low_coef_ * (x[i] - y_);
      z_ += high_coef_ * (x[i] - z_);
      const float h = x[i] - z_;
      low_sum += double(y_) * y_;
      high_sum += double(h) * h;
    }
    low_[k_] = float(std::sqrt(low_sum / double(block_)));
    high_[k_] = float(std::sqrt(high_sum / double(block_)));
  }
}

std::vector<Region> PlosiveFinder::regions() const {
  if (blocks_ < 4 || rate_ == 0) return {};
  // Only one rank is read: found without sorting the whole list (the same value a sort gives).
  std::vector<float> sorted(low_);
  const auto at98 = sorted.begin() + long(std::floor(0.98 * double(blocks_)));
  std::nth_element(sorted.begin(), at98, sorted.end());
  const float ref = *at98;

  std::vector<Region> regions;
  for (size_t k = 0; k < blocks_; ++k) {
    if (!(low_[k] > 0.25f * ref && low_[k] > 3.0f * std::max(high_[k], 1e-9f))) continue;
    const Region r{k >= 3 ? (k - 3) * block_ : 0, std::min((k + 4) * block_, n_)};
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
    Biquad<double> filter = high_pass;
    for (size_t i = 0; i < m; ++i) filtered[i] = float(filter.step(x[region.start + i]));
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
      const auto v = float(0.5 - 0.5 * std::cos(M_PI * weight));
      float &sample = x[region.start + i];
      sample = (1.0f - v) * sample + v * filtered[i];
    }
  }
}

}  // namespace audio
