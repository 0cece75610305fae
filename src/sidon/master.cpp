#include "sidon/master.h"

#include "audio/biquad.h"
#include "audio/deplosive.h"
#include "audio/loudness.h"
#include "audio/rider.h"
#include "tracks/tracks.h"

#include "side_by_side.h"

#include <algorithm>
#include <atomic>

namespace sidon {

namespace {

constexpr uint32_t kRate = 48000;

// 2nd-order high-pass at 70 Hz (Q ≈ 0.707), coefficients fixed for 48 kHz; direct form I from rest.
audio::Biquad<float> high_pass_70() {
  return audio::Biquad<float>(0.99354076f, -1.9870815f, 0.99354076f, -1.9870399f, 0.98712325f);
}

// Below this the high-pass and the de-plosive's measurement run one after the other on this thread.
constexpr size_t kPipelinedFrom = size_t(1) << 20;

// The 70 Hz high-pass over the signal, and the de-plosive's regions in its output. On a long signal the filter
// runs on a thread of its own, a chunk at a time, and the measurement follows it here: both are serial, and
// neither waits for the other to finish the whole signal.
std::vector<audio::Region> high_pass_and_find_plosives(std::vector<float> &x) {
  const size_t n = x.size();
  audio::Biquad<float> filter = high_pass_70();
  if (n < kPipelinedFrom) {
    filter.process(x.data(), n);
    return audio::find_plosives(x, kRate);
  }
  audio::PlosiveFinder finder(n, kRate);
  constexpr size_t kChunk = size_t(1) << 16;
  std::atomic<size_t> filtered{0};  // samples [0, filtered) are final
  auto run_filter = [&] {
    for (size_t at = 0; at < n; at += kChunk) {
      filter.process(x.data() + at, std::min(kChunk, n - at));
      filtered.store(std::min(n, at + kChunk), std::memory_order_release);
      filtered.notify_one();
    }
  };
  cc::SideBySide side;
  if (!side.start(run_filter)) run_filter();  // no thread to spare: filtered whole first
  for (size_t seen = 0; seen < n;) {
    filtered.wait(seen, std::memory_order_acquire);
    seen = filtered.load(std::memory_order_acquire);
    finder.reached(x.data(), seen);
  }
  (void)side.join();  // the filter is plain arithmetic on memory already there: it cannot fail half-way
  return finder.regions();
}

}  // namespace

void fade_ends(std::vector<float> &samples) {
  tracks::fade_edges(samples, tracks::edge_fade_length(samples.size(), kRate));
}

std::optional<double> master(std::vector<float> &samples, const Progress &progress) {
  progress.report("mastering", 93.0f);
  audio::deplosive(samples, kRate, high_pass_and_find_plosives(samples));
  progress.report("mastering", 96.0f);
  if (!samples.empty()) audio::gain_rider(samples, kRate);
  audio::loudnorm(samples, kRate, -16.0);
  const auto lufs = audio::settle_loudness(samples, kRate, -16.0);
  if (!samples.empty()) fade_ends(samples);
  return lufs;
}

}  // namespace sidon
