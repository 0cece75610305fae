#include "audio/deplosive.h"

#include "audio/biquad.h"
#include "audio/rider.h"

#include <algorithm>
#include <cmath>

namespace audio {

std::vector<Region> find_plosives(const std::vector<float> &x, uint32_t rate) {
  const size_t block = block_length(rate);
  const size_t blocks = x.size() / block;
  if (blocks < 4 || rate == 0) return {};

  // One-pole low-passes from a zero state: y at 120 Hz is the low band, x − z (z at 300 Hz) the high band.
  const auto low_coef = float(1.0 - std::exp(-2.0 * M_PI * 120.0 / rate));
  const auto high_coef = float(1.0 - std::exp(-2.0 * M_PI * 300.0 / rate));
  std::vector<float> low(blocks), high(blocks);
  float y = 0.0f, z = 0.0f;
  for (size_t k = 0; k < blocks; ++k) {
    double low_sum = 0.0, high_sum = 0.0;
    for (size_t i = k * block; i < (k + 1) * block; ++i) {
      y += low_coef * (x[i] - y);
      z += high_coef * (x[i] - z);
      const float h = x[i] - z;
      low_sum += double(y) * y;
      high_sum += double(h) * h;
    }
    low[k] = float(std::sqrt(low_sum / double(block)));
    high[k] = float(std::sqrt(high_sum / double(block)));
  }
  // Only one rank is read: found without sorting the whole list (the same value a sort gives).
  std::vector<float> sorted(low);
  const auto at98 = sorted.begin() + long(std::floor(0.98 * double(blocks)));
  std::nth_element(sorted.begin(), at98, sorted.end());
  const float ref = *at98;

  std::vector<Region> regions;
  for (size_t k = 0; k < blocks; ++k) {
    if (!(low[k] > 0.25f * ref && low[k] > 3.0f * std::max(high[k], 1e-9f))) continue;
    const Region r{k >= 3 ? (k - 3) * block : 0, std::min((k + 4) * block, x.size())};
    if (!regions.empty() && r.start <= regions.back().end) {
      regions.back().end = std::max(regions.back().end, r.end);
    } else {
      regions.push_back(r);
    }
  }
  return regions;
}

void deplosive(std::vector<float> &x, uint32_t rate) {
  const auto regions = find_plosives(x, rate);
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
