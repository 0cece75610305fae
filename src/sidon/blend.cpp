#include "sidon/blend.h"

#include "audio/fft.h"
#include "audio/biquad.h"
#include "processors.h"
#include "side_by_side.h"

#include <algorithm>
#include <array>
#include <cfloat>
#include <cmath>
#include <complex>
#include <memory>

namespace sidon {

namespace {

using Spectrum = std::vector<std::complex<float>>;

struct Sizes {
  long maxlag, hop, W, step, seg, margin;
  Sizes(size_t n, uint32_t rate) {
    maxlag = long(0.1f * float(rate));
    hop = std::max<long>(1, long(rate) / 1000);
    W = long(rate) / 10;
    step = long(rate) / 20;
    seg = std::max<long>(long(rate) / 10, long(n) / 32);
    margin = maxlag + hop;
  }
};

// The onset envelope of one signal made in one pass, fed in order: the log energy of each whole block of hop
// samples after a 2 kHz high-pass; envelope() then removes the mean.
class Onsets {
 public:
  Onsets(size_t length, uint32_t rate, size_t hop)
      : hop_(hop), size_(hop ? length / hop : 0),
        filter_(audio::Biquad<float>::high_pass(12566.371f / float(rate))) {  // 2 kHz at the signal's rate
    raw_.reserve(size_);
  }
  // Samples [from, to) of the signal, x pointing at sample from.
  void feed(const float *x, size_t from, size_t to) {
    const size_t end = std::min(to, size_ * hop_);
    // The filter and the sum in locals, block by block: the recursion then never waits on memory.
    audio::Biquad<float> filter = filter_;
    float sum = sum_;
    for (size_t i = from; i < end;) {
      const size_t stop = std::min(end, i + (hop_ - in_block_));
      in_block_ += stop - i;
      for (; i < stop; ++i) {
        const float y = filter.step(x[i - from]);
        sum += y * y;
      }
      if (in_block_ == hop_) {
        raw_.push_back(std::log(sum / float(hop_) + 1e-10f));
        sum = 0.0f;
        in_block_ = 0;
      }
    }
    filter_ = filter;
    sum_ = sum;
  }
  // The envelope with its mean removed, last value first when reversed.
  std::vector<float> envelope(bool reversed = false) const {
    double total = 0.0;
    for (float v : raw_) total += v;
    const float mean = raw_.empty() ? 0.0f : float(total / double(raw_.size()));
    const size_t m = raw_.size();
    std::vector<float> out(m);
    for (size_t b = 0; b < m; ++b) out[reversed ? m - 1 - b : b] = raw_[b] - mean;
    return out;
  }

 private:
  size_t hop_, size_;
  audio::Biquad<float> filter_;
  std::vector<float> raw_;
  float sum_ = 0.0f;
  size_t in_block_ = 0;
};

// The envelope of a signal in memory.
std::vector<float> envelope_of(const float *x, size_t length, uint32_t rate, size_t hop, bool reversed) {
  Onsets onsets(length, rate, hop);
  onsets.feed(x, 0, length);
  return onsets.envelope(reversed);
}

// Sum of squares over [p, p + W) for each start in `at`, each added in index order as one running sum would;
// several windows at once so their sums overlap in the processor.
void window_energies(const float *x, const long *at, size_t count, long W, double *energy) {
  constexpr size_t G = 4;
  for (size_t g = 0; g < count; g += G) {
    const size_t m = std::min(G, count - g);
    const float *w[G];
    for (size_t j = 0; j < G; ++j) w[j] = x + at[g + std::min(j, m - 1)];
    double sum[G] = {};
    for (long i = 0; i < W; ++i)
      for (size_t j = 0; j < G; ++j) sum[j] += double(w[j][i]) * double(w[j][i]);
    for (size_t j = 0; j < m; ++j) energy[g + j] = sum[j];
  }
}

}  // namespace

std::vector<float> onset_envelope(const float *x, size_t length, uint32_t rate, size_t hop) {
  return envelope_of(x, length, rate, hop, false);
}

namespace {

// Runs piece(0) .. piece(count − 1) on the crew when there is one, else one after another here; false when a
// piece failed.
template <typename Piece>
bool in_pieces(cc::Crew *crew, size_t count, const Piece &piece) {
  if (!crew) {
    for (size_t j = 0; j < count; ++j) piece(j);
    return true;
  }
  return crew->run(count, [&](size_t j, size_t) { piece(j); }).ok();
}

// The coarse alignment: E's onset envelope against the recording's over ±L blocks, whose value j is given at
// reversed[len − 1 − j]. Each lag's score adds its terms in the order of E's blocks; lags rising meet the
// recording's values falling, so in reversed order each block's scores are one straight run. The lags are
// scored in ranges side by side. Sets `ok` false when a range failed.
long coarse_shift(const std::vector<float> &envE, const std::vector<float> &reversed, const Sizes &z,
                  cc::Crew *crew, bool &ok) {
  const long L = z.maxlag / z.hop, len = long(envE.size()), R = 2 * L + 1;
  std::vector<double> scores(size_t(R), 0.0);
  const size_t parts = crew ? std::min<size_t>(crew->width(), size_t(R)) : 1;
  ok = in_pieces(crew, parts, [&](size_t p) {
    const long first = -L + long(size_t(R) * p / parts), last = -L + long(size_t(R) * (p + 1) / parts) - 1;
    for (long i = 0; i < len; ++i) {
      const double e = double(envE[size_t(i)]);
      const long lo = std::max({-L, i - len + 1, first}), hi = std::min({L, i, last});
      if (lo > hi) continue;
      const float *from = reversed.data() + (len - 1 - i + lo);
      double *score = scores.data() + (lo + L);
      for (long k = 0; k <= hi - lo; ++k) score[k] += e * double(from[k]);
    }
  }) && ok;
  long best = 0;
  float best_score = -FLT_MAX;
  for (long l = -L; l <= L; ++l) {
    if (float(scores[size_t(l + L)]) > best_score) {
      best_score = float(scores[size_t(l + L)]);
      best = l;
    }
  }
  return best * z.hop;
}

// The segments whose loudest 100 ms the fine alignment correlates: starts margin, margin + seg, … while a segment
// and its margins fit.
size_t segment_count(size_t n, const Sizes &z) {
  if (long(n) < 2 * z.margin + z.W + z.seg) return 0;
  size_t count = 0;
  for (long s = z.margin; s + z.seg + z.margin + z.W <= long(n); s += z.seg) ++count;
  return count;
}

// The start of the loudest 100 ms of the segment at s, as an offset from s; O points at the recording's sample s.
long loudest_window(const float *O, const Sizes &z) {
  std::vector<long> candidates;
  for (long p = 0; p == 0 || p < z.seg - z.W; p += z.step) candidates.push_back(p);
  std::vector<double> energies(candidates.size());
  window_energies(O, candidates.data(), candidates.size(), z.W, energies.data());
  long chosen = 0;
  double chosen_energy = -1.0;
  for (size_t c = 0; c < candidates.size(); ++c) {
    if (energies[c] >= chosen_energy) {  // a later window wins ties
      chosen_energy = energies[c];
      chosen = candidates[c];
    }
  }
  return chosen;
}

// The fine alignment: sample-exact correlation around D over the chosen windows. around(c) points at the
// recording's sample starts[c] − maxlag, from where W + 2·maxlag samples are readable.
template <typename Around>
long fine_shift(const float *E, long D, const std::vector<long> &starts, const Sizes &z, Around around,
                cc::Crew *crew, bool &ok) {
  // Each shift's score adds its terms in the same order as alone; a group of shifts is scored in one pass, the
  // groups side by side, and the best is then chosen in order.
  constexpr long G = 8;
  const long first = std::max(D - z.hop, -z.maxlag), last = std::min(D + z.hop, z.maxlag);
  const size_t groups = last >= first ? size_t((last - first) / G + 1) : 0;
  std::vector<std::array<double, G>> scores(groups);
  ok = in_pieces(crew, groups, [&](size_t g) {
    const long d0 = first + long(g) * G, m = std::min(G, last - d0 + 1);
    long d[G];
    for (long j = 0; j < G; ++j) d[j] = d0 + std::min(j, m - 1);
    double score[G] = {};
    for (size_t c = 0; c < starts.size(); ++c) {
      const long p = starts[c], base = p - z.maxlag;
      const float *O = around(c);  // O[i - base] is the recording's sample i
      for (long i = p; i < p + z.W; ++i) {
        const double e = double(E[i]);
        for (long j = 0; j < G; ++j) score[j] += e * double(O[i - d[j] - base]);
      }
    }
    std::copy(score, score + G, scores[g].begin());
  }) && ok;
  long shift = D;
  float best_fine = -FLT_MAX;
  for (size_t g = 0; g < groups; ++g) {
    const long d0 = first + long(g) * G, m = std::min(G, last - d0 + 1);
    for (long j = 0; j < m; ++j) {
      if (float(scores[g][size_t(j)]) > best_fine) {
        best_fine = float(scores[g][size_t(j)]);
        shift = d0 + j;
      }
    }
  }
  return shift;
}

// Where level_gain's and bandwidth's frames lie.
struct Frames {
  size_t count = 0, spacing = 0;
  Frames(size_t n, size_t length, size_t most) {
    if (n < length) return;
    count = std::min<size_t>(n / length, most);
    spacing = count ? (n - length) / count : 0;
  }
};
constexpr size_t kLevelFrame = 1024, kLevelFrames = 600, kBandFrame = 4096, kBandFrames = 400;

// |O|² of a windowed 1024-point frame over the bins the level compares (300 Hz to 3 kHz).
struct LevelBins {
  const std::vector<float> window = audio::fft::hann(1024);
  audio::fft::RealFft transform{1024};
  std::vector<float> frame = std::vector<float>(1024);
  Spectrum spectrum = Spectrum(513);
  size_t lo, hi;
  explicit LevelBins(uint32_t rate) {
    const float bin_hz = float(rate) / 1024.0f;
    lo = size_t(300.0f / bin_hz);
    hi = std::min<size_t>(size_t(3000.0f / bin_hz), 513);
  }
  size_t size() const { return hi > lo ? hi - lo : 0; }
  // The windowed frame's spectrum, left in `spectrum`.
  void transform_frame(const float *x) {
    for (size_t i = 0; i < 1024; ++i) frame[i] = x[i] * window[i];
    transform.forward(frame.data(), spectrum.data());
  }
  void powers(const float *x, float *out) {
    transform_frame(x);
    for (size_t k = lo; k < hi; ++k) out[k - lo] = std::norm(spectrum[k]);
  }
};

// E's level against O's over 1024-point frames: frameE(j) points at frame j of E, powersO(j) at the LevelBins
// powers of frame j of O.
template <typename FrameE, typename PowersO>
float level_gain_of(size_t frames, uint32_t rate, FrameE frameE, PowersO powersO) {
  if (frames == 0) return 1.0f;
  LevelBins bins(rate);
  std::vector<std::pair<float, float>> cells;  // (|O|², |E|²)
  for (size_t j = 0; j < frames; ++j) {
    bins.transform_frame(frameE(j));
    const float *po = powersO(j);
    for (size_t k = bins.lo; k < bins.hi; ++k) cells.emplace_back(po[k - bins.lo], std::norm(bins.spectrum[k]));
  }
  // The loudest fifth of the recording's cells: where the voice is, not the room.
  std::sort(cells.begin(), cells.end(), [](const auto &a, const auto &b) { return a.first > b.first; });
  cells.resize(std::max<size_t>(1, cells.size() / 5));
  std::vector<float> ratios;
  for (const auto &[po, pe] : cells)
    if (po > 0.0f) ratios.push_back(pe / po);
  if (ratios.empty()) return 1.0f;
  std::sort(ratios.begin(), ratios.end());
  return std::max(std::sqrt(ratios[ratios.size() / 2]), 1e-6f);
}

// The recording's power spectrum summed over 4096-point frames, frame after frame.
struct BandSum {
  const std::vector<float> window = audio::fft::hann(4096);
  audio::fft::RealFft transform{4096};
  std::vector<float> frame = std::vector<float>(4096);
  Spectrum spectrum = Spectrum(2049);
  std::vector<float> P = std::vector<float>(2049, 0.0f);
  void add(const float *o) {
    for (size_t i = 0; i < 4096; ++i) frame[i] = o[i] * window[i];
    transform.forward(frame.data(), spectrum.data());
    for (size_t k = 0; k < 2049; ++k) P[k] += std::norm(spectrum[k]);
  }
};

// The recording's top frequency from the power summed over `frames` frames.
float bandwidth_from(size_t frames, const std::vector<float> &P, uint32_t rate) {
  float fc = float(rate) / 2.0f;
  if (frames == 0) return fc;
  std::vector<float> speech_band;
  for (size_t k = 0; k < 2049; ++k) {
    const float f = float(k) * float(rate) / 4096.0f;
    if (f >= 1000.0f && f < 4000.0f) speech_band.push_back(P[k]);
  }
  if (speech_band.empty()) return fc;
  std::sort(speech_band.begin(), speech_band.end());
  const float threshold = speech_band[speech_band.size() / 2] * 3.1622778e-05f;  // 45 dB below the median
  for (size_t k = 2049; k-- > 0;) {
    if (P[k] > threshold) return float(k) * float(rate) / 4096.0f;
  }
  return fc;
}

// The frames of a set handed over whole, in order, as the recording passes in blocks: only the frame being
// filled is held (frames may overlap on a short recording).
class FrameStream {
 public:
  FrameStream(const Frames &f, size_t length) : f_(f), length_(length) {}
  // Samples [from, to), x pointing at sample from; take(j, frame) for each frame completed.
  template <typename Take>
  void feed(const float *x, size_t from, size_t to, Take take) {
    while (done_ < f_.count) {
      const size_t start = done_ * f_.spacing;
      if (to <= start) return;
      const size_t lo = std::max(start + tail_.size(), from), hi = std::min(start + length_, to);
      if (lo < hi) tail_.insert(tail_.end(), x + (lo - from), x + (hi - from));
      if (tail_.size() < length_) return;
      take(done_, tail_.data());
      ++done_;
      tail_.erase(tail_.begin(), tail_.begin() + long(std::min(done_ * f_.spacing - start, tail_.size())));
    }
  }

 private:
  Frames f_;
  size_t length_, done_ = 0;
  std::vector<float> tail_;  // the frame being filled, from its start
};

}  // namespace

namespace detail {

long alignment_shift(const float *E, const float *O, size_t n, uint32_t rate) {
  const Sizes z(n, rate);
  bool ok = true;
  const long D = coarse_shift(envelope_of(E, n, rate, size_t(z.hop), false),
                              envelope_of(O, n, rate, size_t(z.hop), true), z, nullptr, ok);
  std::vector<long> starts;
  for (size_t c = 0, count = segment_count(n, z); c < count; ++c) {
    const long s = z.margin + long(c) * z.seg;
    starts.push_back(s + loudest_window(O + s, z));
  }
  if (starts.empty()) return std::clamp(D, -z.maxlag, z.maxlag);
  return fine_shift(E, D, starts, z, [&](size_t c) { return O + (starts[c] - z.maxlag); }, nullptr, ok);
}

float level_gain(const float *E, const float *O, size_t n, uint32_t rate) {
  const Frames f(n, kLevelFrame, kLevelFrames);
  LevelBins bins(rate);
  std::vector<float> powers(bins.size());
  return level_gain_of(f.count, rate, [&](size_t j) { return E + j * f.spacing; }, [&](size_t j) {
    bins.powers(O + j * f.spacing, powers.data());
    return powers.data();
  });
}

float bandwidth(const float *O, size_t n, uint32_t rate) {
  const Frames f(n < 8192 ? 0 : n, kBandFrame, kBandFrames);
  BandSum sum;
  for (size_t j = 0; j < f.count; ++j) sum.add(O + j * f.spacing);
  return bandwidth_from(f.count, sum.P, rate);
}

}  // namespace detail

// What the blend keeps of the recording from its first reading.
struct RecordingSummary::Parts {
  size_t n;
  uint32_t rate;
  Sizes z;
  size_t at = 0;  // samples fed so far

  Onsets onsets;

  // Each segment's loudest window with maxlag samples either side, found while the segment itself is held.
  size_t segments, segment = 0;
  std::vector<float> held;  // the recording from held_from on
  size_t held_from;
  std::vector<long> starts;
  std::vector<float> around;  // (W + 2·maxlag) samples per start

  // What level_gain and bandwidth read of the recording, taken frame by frame as it passes: the level's bins of
  // each 1024-point frame, and the 4096-point frames' summed power.
  Frames level, band;
  FrameStream level_stream, band_stream;
  LevelBins level_bins;
  std::vector<float> level_powers;  // level_bins.size() per frame
  BandSum band_sum;

  // The onsets on a thread of their own beside the rest, for blocks long enough to be worth waking it.
  static constexpr size_t kSideBySideFrom = size_t(1) << 14;
  cc::Crew crew{std::min(2u, cc::side_by_side_width())};
  bool failed = false;  // a piece of a block failed: the summary is incomplete

  Parts(size_t n, uint32_t rate)
      : n(n), rate(rate), z(n, rate),
        onsets(n, rate, size_t(z.hop)), segments(segment_count(n, z)), held_from(size_t(z.margin - z.maxlag)),
        level(n, kLevelFrame, kLevelFrames), band(n < 8192 ? 0 : n, kBandFrame, kBandFrames),
        level_stream(level, kLevelFrame), band_stream(band, kBandFrame), level_bins(rate),
        level_powers(level.count * level_bins.size()) {
    around.reserve(segments * size_t(z.W + 2 * z.maxlag));
  }

  void loudest(const float *x, size_t from, size_t to) {
    while (segment < segments) {
      const long s = z.margin + long(segment) * z.seg;
      const size_t need = size_t(s + z.seg + z.maxlag);
      const size_t have = held_from + held.size();
      const float *segment_at;  // the recording's sample held_from
      if (held.empty() && held_from >= from && need <= to) {
        segment_at = x + (held_from - from);  // the whole segment is in this block: read it where it is
      } else {
        const size_t lo = std::max(have, from), hi = std::min(need, to);
        if (lo < hi) held.insert(held.end(), x + (lo - from), x + (hi - from));
        if (held_from + held.size() < need) return;
        segment_at = held.data();
      }
      const long p = s + loudest_window(segment_at + (size_t(s) - held_from), z);
      starts.push_back(p);
      const float *first = segment_at + (size_t(p - z.maxlag) - held_from);
      around.insert(around.end(), first, first + (z.W + 2 * z.maxlag));
      ++segment;
      const size_t next = size_t(s + z.seg - z.maxlag);
      held.erase(held.begin(), held.begin() + long(std::min(next - held_from, held.size())));
      held_from = next;
    }
    if (!held.empty()) std::vector<float>().swap(held);
  }

  void feed(const float *x, size_t count) {
    const size_t from = at, to = std::min(n, at + count);
    if (to <= from) return;
    auto rest = [&] {
      loudest(x, from, to);
      level_stream.feed(x, from, to, [&](size_t j, const float *frame) {
        level_bins.powers(frame, level_powers.data() + j * level_bins.size());
      });
      band_stream.feed(x, from, to, [&](size_t, const float *frame) { band_sum.add(frame); });
    };
    if (to - from < kSideBySideFrom || crew.width() < 2) {
      onsets.feed(x, from, to);
      rest();
    } else if (!crew.run(2, [&](size_t piece, size_t) { piece == 0 ? onsets.feed(x, from, to) : rest(); })) {
      failed = true;
    }
    at = to;
  }
};

RecordingSummary::RecordingSummary(size_t n, uint32_t rate) : parts_(std::make_unique<Parts>(n, rate)) {}
RecordingSummary::~RecordingSummary() = default;
void RecordingSummary::feed(const float *x, size_t count) { parts_->feed(x, count); }

// The mask's depth: the power of each cell's level ratio. Cells at either clamp, and every cell at amount 1,
// skip the costly power and get exactly what it would give.
struct MaskGain {
  float amount, floor_gain;
  float operator()(float ratio) const {
    if (ratio == 1.0f) return 1.0f;
    if (ratio == 0.001f) return floor_gain;
    return amount == 1.0f ? ratio : std::pow(ratio, amount);
  }
};

// E: the masked recombination, 1024-point frames every 256 samples. Frame c is built when frame c + 2 has been
// analysed; its first 256 samples are then final and go back into E, behind every sample still to be read.
//
// The frames come in runs of up to Run at a time, each stage side by side over the run on a crew kept for the
// whole blend: every frame of the run is analysed (beside the writing of the frames built by the run before), then
// every frame whose neighbours are all analysed is built. Each result is computed by the same operations in the
// same order as one frame after another would, so the output does not depend on how many threads share the work
// or how the recording arrives.
struct StreamedBlend::State {
  static constexpr size_t N = 1024, H = 256, B = 513;
  std::vector<float> &E;
  size_t n, T;
  float inverse_gain = 1.0f;
  std::vector<float> wO, wE;
  float amount, floor_gain;

  std::vector<float> held;  // the recording from held_from on: what the frames still to analyse read
  size_t held_from = 0, fed = 0, next = 0;  // next: the frame to analyse next
  size_t built = 0, written = 0;             // frames built, frames whose samples are back in E
  bool failed;  // the summary or a round here lost a piece: E is left half rewritten

  const std::vector<float> window = audio::fft::hann(N);
  // What one thread needs of its own.
  struct Scratch {
    audio::fft::RealFft transform{N};
    std::vector<float> frame = std::vector<float>(N), raw = std::vector<float>(B), sumO = std::vector<float>(B),
                       sumE = std::vector<float>(B), gains = std::vector<float>(B);
    Spectrum Y = Spectrum(B);
  };
  // Its rounds are short and many: beside busy work a helper waits for a processor in each, so the crew takes only
  // the processors nobody else is waiting for.
  cc::Crew crew{std::min(cc::side_by_side_width(), cc::spare_processors())};
  const size_t Run = 32 * crew.width();  // frames per run
  // Frame t's spectra, smoothed powers and built samples sit in slot t % Slots: a run reaches back to the frames the
  // first frame it builds reads (two before it for the powers, three for the samples it overlaps).
  const size_t Slots = Run + 5;
  std::vector<Scratch> scratch = std::vector<Scratch>(crew.width());  // one per thread
  // Left unset: every slot is written before it is read, and its pages are then first touched by the threads that
  // analyse and build, side by side, instead of all by this one up front.
  const std::unique_ptr<float[]> spectra = std::make_unique_for_overwrite<float[]>(Slots * 4 * B),
                                 powers = std::make_unique_for_overwrite<float[]>(Slots * 2 * B),
                                 samples = std::make_unique_for_overwrite<float[]>(Slots * N);
  std::complex<float> *specO(size_t t) { return reinterpret_cast<std::complex<float> *>(&spectra[t % Slots * 4 * B]); }
  std::complex<float> *specE(size_t t) { return specO(t) + B; }
  float *powO(size_t t) { return &powers[t % Slots * 2 * B]; }
  float *powE(size_t t) { return powO(t) + B; }
  float *ys(size_t t) { return &samples[t % Slots * N]; }

  State(std::vector<float> &E, const RecordingSummary::Parts &o, float amount)
      : E(E), n(o.n), T((o.n + H - 1) / H), wO(B, 1.0f), wE(B, 0.0f), amount(amount),
        floor_gain(std::pow(0.001f, amount)), failed(o.failed) {
    const uint32_t rate = o.rate;
    align(o);
    // C: the recording's bandwidth.
    const float fc = bandwidth_from(o.band.count, o.band_sum.P, rate);
    // D: the crossover weights above the bandwidth.
    if (fc < 16000.0f) {
      const float lower = fc / 1.26f;
      for (size_t k = 0; k < B; ++k) {
        const float f = float(k) * float(rate) / 1024.0f;
        const float x = std::clamp((f - lower) / (fc - lower), 0.0f, 1.0f);
        const float theta = x * float(M_PI) / 2.0f;
        wO[k] = std::cos(theta);
        wE[k] = std::sin(theta);
      }
    }
  }

  // A: shift E so that E[j] lines up with O[j]; B: the level of E against O.
  void align(const RecordingSummary::Parts &o) {
    const uint32_t rate = o.rate;
    const Sizes &z = o.z;
    if (long(n) >= long(rate) + 2 * z.maxlag) {
      bool ok = true;
      const long D = coarse_shift(envelope_of(E.data(), n, rate, size_t(z.hop), false), o.onsets.envelope(true), z,
                                  &crew, ok);
      const long S = o.starts.empty() ? std::clamp(D, -z.maxlag, z.maxlag)
                                      : fine_shift(
                                            E.data(), D, o.starts, z,
                                            [&](size_t c) { return o.around.data() + c * size_t(z.W + 2 * z.maxlag); },
                                            &crew, ok);
      if (!ok) failed = true;
      if (S > 0) {
        std::copy(E.begin() + S, E.begin() + long(n), E.begin());
        std::fill(E.begin() + (long(n) - S), E.begin() + long(n), 0.0f);
      } else if (S < 0) {
        const long k = -S;
        std::copy_backward(E.begin(), E.begin() + (long(n) - k), E.begin() + long(n));
        std::fill(E.begin(), E.begin() + k, 0.0f);
      }
    }
    inverse_gain = 1.0f / level_gain_of(o.level.count, rate, [&](size_t j) { return E.data() + j * o.level.spacing; },
                                        [&](size_t j) { return o.level_powers.data() + j * o.level_bins.size(); });
  }

  // One round side by side: each job's frames [from, to) in pieces of a few frames, a piece calling
  // (this->*each)(t, scratch) for its frames in order with the scratch of the thread that runs it.
  struct Job {
    size_t from, to;
    void (State::*each)(size_t, Scratch &);
  };
  void side_by_side(std::initializer_list<Job> jobs) {
    if (failed) return;
    constexpr size_t kPiece = 8;  // frames: small enough that a held-back thread delays the round little
    size_t total = 0;
    for (const Job &job : jobs) total += job.to > job.from ? (job.to - job.from + kPiece - 1) / kPiece : 0;
    const cc::Status done = crew.run(total, [&](size_t j, size_t seat) {
      for (const Job &job : jobs) {
        const size_t pieces = job.to > job.from ? (job.to - job.from + kPiece - 1) / kPiece : 0;
        if (j >= pieces) {
          j -= pieces;
          continue;
        }
        for (size_t t = job.from + j * kPiece, end = std::min(job.to, t + kPiece); t < end; ++t)
          (this->*job.each)(t, scratch[seat]);
        return;
      }
    });
    if (!done) failed = true;
  }

  static void smoothed(const std::complex<float> *s, std::vector<float> &raw, float *out) {
    for (size_t k = 0; k < B; ++k) raw[k] = std::norm(s[k]);
    auto edge = [&](size_t k) {
      const size_t a = k >= 2 ? k - 2 : 0, b = std::min(k + 2, B - 1);
      float sum = 0.0f;
      for (size_t i = a; i <= b; ++i) sum += raw[i];
      out[k] = sum / float(b - a + 1);
    };
    edge(0);
    edge(1);
    // Inside, five neighbours added in the same order, bin after bin.
    for (size_t k = 2; k + 2 < B; ++k)
      out[k] = ((((raw[k - 2] + raw[k - 1]) + raw[k]) + raw[k + 1]) + raw[k + 2]) / 5.0f;
    edge(B - 2);
    edge(B - 1);
  }

  void analyse(size_t t, Scratch &s) {
    const size_t start = t * H;
    std::vector<float> &frame = s.frame;
    // Whole frames in straight runs; only the last few reach past the end and read zeros there.
    const size_t inside = start + N <= n ? N : n - start;
    const float *o = held.data() + (start - held_from), *e = E.data() + start;
    for (size_t i = 0; i < inside; ++i) frame[i] = o[i] * window[i];
    std::fill(frame.begin() + long(inside), frame.end(), 0.0f);
    s.transform.forward(frame.data(), specO(t));
    const float g = inverse_gain;  // a local: the stores below cannot then touch it
    for (size_t i = 0; i < inside; ++i) frame[i] = e[i] * g * window[i];
    std::fill(frame.begin() + long(inside), frame.end(), 0.0f);
    s.transform.forward(frame.data(), specE(t));
    smoothed(specO(t), s.raw, powO(t));
    smoothed(specE(t), s.raw, powE(t));
  }

  // Frame c's masked recombination, its samples (scaled by N) into its slot.
  void build(size_t c, Scratch &s) {
    const size_t first = c >= 2 ? c - 2 : 0, last = std::min(c + 2, T - 1);
    float *sumO = s.sumO.data(), *sumE = s.sumE.data(), *gains = s.gains.data();
    // Each bin's sums add the frames in time order, as one running sum per bin would.
    std::fill(s.sumO.begin(), s.sumO.end(), 0.0f);
    std::fill(s.sumE.begin(), s.sumE.end(), 0.0f);
    for (size_t t = first; t <= last; ++t) {
      const float *po = powO(t), *pe = powE(t);
      for (size_t k = 0; k < B; ++k) {
        sumO[k] += po[k];
        sumE[k] += pe[k];
      }
    }
    const MaskGain mask{amount, floor_gain};  // a copy: the stores below cannot then touch it
    for (size_t k = 0; k < B; ++k) gains[k] = mask(std::clamp(sumE[k] / (sumO[k] + 1e-12f), 0.001f, 1.0f));
    const std::complex<float> *so = specO(c), *se = specE(c);
    const float *wo = wO.data(), *we = wE.data();
    std::complex<float> *Y = s.Y.data();
    for (size_t k = 0; k < B; ++k) Y[k] = so[k] * (gains[k] * wo[k]) + se[k] * we[k];
    s.transform.inverse(Y, ys(c));
  }

  // E's samples [cH, cH + H): the windowed frames that overlap them (c − 3 to c) added in time order from zero,
  // over the sum of their squared windows.
  void write(size_t c, Scratch &) {
    float acc[H], weight[H];
    std::fill(acc, acc + H, 0.0f);
    std::fill(weight, weight + H, 0.0f);
    for (size_t f = c >= 3 ? c - 3 : 0; f <= c; ++f) {
      const size_t offset = (c - f) * H;
      const float *yf = ys(f) + offset, *wf = window.data() + offset;
      for (size_t i = 0; i < H; ++i) {
        acc[i] += yf[i] / float(N) * wf[i];
        weight[i] += wf[i] * wf[i];
      }
    }
    const size_t start = c * H, m = std::min(start + H, n) - start;
    float *out = E.data() + start;
    for (size_t i = 0; i < m; ++i) out[i] = acc[i] / std::max(weight[i], 1e-6f);
  }

  void feed(const float *x, size_t count) {
    const size_t to = std::min(n, fed + count);
    if (to > fed) held.insert(held.end(), x, x + (to - fed));
    fed = std::max(fed, to);
    // Every frame whose samples have all come is analysed, beside the writing of the frames built last time (they
    // end before the samples these frames read begin); then every frame whose neighbours are analysed is built.
    // What no later frame reads is let go.
    for (;;) {
      size_t end = next;
      while (end < T && end - next < Run && std::min(n, end * H + N) <= fed) ++end;
      if (end == next) break;
      side_by_side({{next, end, &State::analyse}, {written, built, &State::write}});
      written = built;
      next = end;
      side_by_side({{built, std::max(built, next >= 2 ? next - 2 : 0), &State::build}});
      built = std::max(built, next >= 2 ? next - 2 : 0);
    }
    const size_t keep = std::min(next * H, fed);
    held.erase(held.begin(), held.begin() + long(keep - held_from));
    held_from = keep;
  }

  bool finish() {
    if (fed < n) return false;
    side_by_side({{written, built, &State::write}, {built, T, &State::build}});
    side_by_side({{built, T, &State::write}});
    written = built = T;
    return !failed;
  }
};

StreamedBlend::StreamedBlend(std::vector<float> &E, const RecordingSummary &summary, float amount)
    : state_(std::make_unique<State>(E, *summary.parts_, amount)) {}
StreamedBlend::~StreamedBlend() = default;
void StreamedBlend::feed(const float *x, size_t count) { state_->feed(x, count); }
bool StreamedBlend::finish() { return state_->finish(); }

void guided_blend(std::vector<float> &E, const std::vector<float> &O, uint32_t rate, float amount) {
  const size_t n = std::min(E.size(), O.size());
  if (n < 4096) return;
  RecordingSummary summary(n, rate);
  summary.feed(O.data(), n);
  StreamedBlend blend(E, summary, amount);
  // The recording again in blocks, as a caller that does not hold it would give it (as many 64 Ki-sample blocks at
  // once as the engine's conversion makes side by side).
  const size_t kBlock = (size_t(1) << 16) * cc::side_by_side_width();
  for (size_t at = 0; at < n; at += kBlock) blend.feed(O.data() + at, std::min(kBlock, n - at));
  blend.finish();
}

}  // namespace sidon
