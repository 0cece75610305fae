#include "sidon/blend.h"

#include "audio/fft.h"
#include "audio/biquad.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <complex>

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

// The onset envelope of one signal, value by value and without a copy of it: a first pass finds the mean of the
// raw values, then next() runs the 2 kHz high-pass again and gives each value with the mean removed. Two streams
// can also advance side by side (measure_means, next_pair): each filter waits on its own last output, so two in
// one loop take little longer than one, with every value the same.
class OnsetStream {
 public:
  OnsetStream(const float *x, size_t length, uint32_t rate, size_t hop, bool measure = true)
      : x_(x), hop_(hop), size_(hop ? length / hop : 0), rate_(rate), filter_(high_pass()) {
    if (!measure) return;
    double total = 0.0;
    for (size_t b = 0; b < size_; ++b) total += raw();
    settle(total);
  }
  // The means of two streams of one size made without them.
  static void measure_means(OnsetStream &a, OnsetStream &b) {
    double total_a = 0.0, total_b = 0.0;
    for (size_t k = 0; k < a.size_; ++k) {
      float ra, rb;
      raw_pair(a, b, ra, rb);
      total_a += ra;
      total_b += rb;
    }
    a.settle(total_a);
    b.settle(total_b);
  }
  size_t size() const { return size_; }
  float next() { return raw() - mean_; }
  static void next_pair(OnsetStream &a, OnsetStream &b, float &va, float &vb) {
    raw_pair(a, b, va, vb);
    va -= a.mean_;
    vb -= b.mean_;
  }

 private:
  void settle(double total) {
    if (size_ > 0) mean_ = float(total / double(size_));
    filter_ = high_pass();
    at_ = 0;
  }
  float raw() {
    float sum = 0.0f;
    for (size_t i = 0; i < hop_; ++i) {
      const float y = filter_.step(x_[at_++]);
      sum += y * y;
    }
    return log_mean(sum);
  }
  static void raw_pair(OnsetStream &a, OnsetStream &b, float &ra, float &rb) {
    float sum_a = 0.0f, sum_b = 0.0f;
    for (size_t i = 0; i < a.hop_; ++i) {
      const float ya = a.filter_.step(a.x_[a.at_ + i]), yb = b.filter_.step(b.x_[b.at_ + i]);
      sum_a += ya * ya;
      sum_b += yb * yb;
    }
    a.at_ += a.hop_;
    b.at_ += b.hop_;
    ra = a.log_mean(sum_a);
    rb = b.log_mean(sum_b);
  }
  float log_mean(float sum) const { return std::log(sum / float(hop_) + 1e-10f); }
  // 2 kHz at the signal's rate.
  audio::Biquad<float> high_pass() const { return audio::Biquad<float>::high_pass(12566.371f / float(rate_)); }
  const float *x_;
  size_t hop_, size_;
  uint32_t rate_;
  audio::Biquad<float> filter_;
  float mean_ = 0.0f;
  size_t at_ = 0;
};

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
  OnsetStream stream(x, length, rate, hop);
  std::vector<float> env(stream.size());
  for (float &v : env) v = stream.next();
  return env;
}

namespace detail {

long alignment_shift(const float *E, const float *O, size_t n, uint32_t rate) {
  const Sizes z(n, rate);
  // Coarse: correlate the onset envelopes over ±100 ms in steps of one block. Both envelopes stream: each lag's
  // score adds its terms in the order of E's blocks, and only the 2L + 1 values of O's envelope around the current
  // block are held.
  OnsetStream streamE(E, n, rate, size_t(z.hop), false), streamO(O, n, rate, size_t(z.hop), false);
  OnsetStream::measure_means(streamE, streamO);
  const long L = z.maxlag / z.hop, len = long(streamE.size()), R = 2 * L + 1;
  std::vector<double> scores(size_t(R), 0.0);
  // envO[j] at R − 1 − j mod R and again R further on: the values that rising lags meet (falling j) lie side by
  // side in rising order, so each block's scores are one straight run.
  std::vector<float> envO(static_cast<size_t>(2 * R));
  long made = 0;
  auto keep = [&](float value) {
    const size_t at = size_t(R - 1 - made % R);
    envO[at] = envO[at + size_t(R)] = value;
    ++made;
  };
  while (made < std::min(len, L)) keep(streamO.next());
  for (long i = 0; i < len; ++i) {
    // O's envelope runs L blocks ahead of E's: the two advance together while it has values left.
    float e_value, o_value;
    if (made < len) {
      OnsetStream::next_pair(streamE, streamO, e_value, o_value);
      keep(o_value);
    } else {
      e_value = streamE.next();
    }
    const double e = double(e_value);
    const long lo = std::max(-L, i - len + 1), hi = std::min(L, i);
    const float *from = envO.data() + (R - 1 - (i - lo) % R);
    double *score = scores.data() + (lo + L);
    for (long k = 0; k <= hi - lo; ++k) score[k] += e * double(from[k]);
  }
  long best = 0;
  float best_score = -FLT_MAX;
  for (long l = -L; l <= L; ++l) {
    if (float(scores[size_t(l + L)]) > best_score) {
      best_score = float(scores[size_t(l + L)]);
      best = l;
    }
  }
  const long D = best * z.hop;
  auto clamped = [&](long v) { return std::clamp(v, -z.maxlag, z.maxlag); };
  if (long(n) < 2 * z.margin + z.W + z.seg) return clamped(D);

  // Fine: sample-exact correlation around D, over the loudest 100 ms of each segment of the recording.
  std::vector<long> starts, candidates;
  std::vector<double> energies;
  for (long s = z.margin; s + z.seg + z.margin + z.W <= long(n); s += z.seg) {
    candidates.clear();
    for (long p = s; p == s || p < s + z.seg - z.W; p += z.step) candidates.push_back(p);
    energies.resize(candidates.size());
    window_energies(O, candidates.data(), candidates.size(), z.W, energies.data());
    long chosen = s;
    double chosen_energy = -1.0;
    for (size_t c = 0; c < candidates.size(); ++c) {
      if (energies[c] >= chosen_energy) {  // a later window wins ties
        chosen_energy = energies[c];
        chosen = candidates[c];
      }
    }
    starts.push_back(chosen);
  }
  if (starts.empty()) return clamped(D);
  // Each shift's score adds its terms in the same order as alone; a group of shifts is scored in one pass.
  constexpr long G = 8;
  const long first = std::max(D - z.hop, -z.maxlag), last = std::min(D + z.hop, z.maxlag);
  long shift = D;
  float best_fine = -FLT_MAX;
  for (long d0 = first; d0 <= last; d0 += G) {
    const long m = std::min(G, last - d0 + 1);
    long d[G];
    for (long j = 0; j < G; ++j) d[j] = d0 + std::min(j, m - 1);
    double score[G] = {};
    for (long p : starts)
      for (long i = p; i < p + z.W; ++i) {
        const double e = double(E[i]);
        for (long j = 0; j < G; ++j) score[j] += e * double(O[i - d[j]]);
      }
    for (long j = 0; j < m; ++j) {
      if (float(score[j]) > best_fine) {
        best_fine = float(score[j]);
        shift = d0 + j;
      }
    }
  }
  return shift;
}

float level_gain(const float *E, const float *O, size_t n, uint32_t rate) {
  const size_t frames = std::min<size_t>(n / 1024, 600);
  if (frames == 0) return 1.0f;
  const size_t spacing = (n - 1024) / frames;
  const float bin_hz = float(rate) / 1024.0f;
  const size_t lo = size_t(300.0f / bin_hz), hi = size_t(3000.0f / bin_hz);
  const std::vector<float> window = audio::fft::hann(1024);
  audio::fft::RealFft transform(1024);
  std::vector<float> frame(1024);
  Spectrum spectrumE(513), spectrumO(513);
  std::vector<std::pair<float, float>> cells;  // (|O|², |E|²)
  for (size_t j = 0; j < frames; ++j) {
    const size_t start = j * spacing;
    for (size_t i = 0; i < 1024; ++i) frame[i] = E[start + i] * window[i];
    transform.forward(frame.data(), spectrumE.data());
    for (size_t i = 0; i < 1024; ++i) frame[i] = O[start + i] * window[i];
    transform.forward(frame.data(), spectrumO.data());
    for (size_t k = lo; k < hi && k < 513; ++k) cells.emplace_back(std::norm(spectrumO[k]), std::norm(spectrumE[k]));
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

float bandwidth(const float *O, size_t n, uint32_t rate) {
  float fc = float(rate) / 2.0f;
  if (n < 8192) return fc;
  const size_t frames = std::min<size_t>(n / 4096, 400), spacing = (n - 4096) / frames;
  const std::vector<float> window = audio::fft::hann(4096);
  audio::fft::RealFft transform(4096);
  std::vector<float> frame(4096);
  Spectrum spectrum(2049);
  std::vector<float> P(2049, 0.0f);
  for (size_t j = 0; j < frames; ++j) {
    for (size_t i = 0; i < 4096; ++i) frame[i] = O[j * spacing + i] * window[i];
    transform.forward(frame.data(), spectrum.data());
    for (size_t k = 0; k < 2049; ++k) P[k] += std::norm(spectrum[k]);
  }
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

}  // namespace detail

void guided_blend(std::vector<float> &E, const std::vector<float> &O, uint32_t rate, float amount) {
  const size_t n = std::min(E.size(), O.size());
  if (n < 4096) return;
  const Sizes z(n, rate);

  // A: shift E so that E[j] lines up with O[j].
  if (long(n) >= long(rate) + 2 * z.maxlag) {
    const long S = detail::alignment_shift(E.data(), O.data(), n, rate);
    if (S > 0) {
      std::copy(E.begin() + S, E.begin() + long(n), E.begin());
      std::fill(E.begin() + (long(n) - S), E.begin() + long(n), 0.0f);
    } else if (S < 0) {
      const long k = -S;
      std::copy_backward(E.begin(), E.begin() + (long(n) - k), E.begin() + long(n));
      std::fill(E.begin(), E.begin() + k, 0.0f);
    }
  }

  // B, C, D: level of E against O, the recording's bandwidth, and the crossover weights above it.
  const float inverse_gain = 1.0f / detail::level_gain(E.data(), O.data(), n, rate);
  const float fc = detail::bandwidth(O.data(), n, rate);
  std::vector<float> wO(513, 1.0f), wE(513, 0.0f);
  if (fc < 16000.0f) {
    const float lower = fc / 1.26f;
    for (size_t k = 0; k < 513; ++k) {
      const float f = float(k) * float(rate) / 1024.0f;
      const float x = std::clamp((f - lower) / (fc - lower), 0.0f, 1.0f);
      const float theta = x * float(M_PI) / 2.0f;
      wO[k] = std::cos(theta);
      wE[k] = std::sin(theta);
    }
  }

  // E: streaming masked recombination, 1024-point frames every 256 samples. Frame c is built when frame c + 2 has
  // been analysed; its first 256 samples are then final and go back into E, behind every sample still to be read.
  constexpr size_t N = 1024, H = 256, B = 513, Ring = 5;
  const size_t T = (n + H - 1) / H;
  const std::vector<float> window = audio::fft::hann(N);
  audio::fft::RealFft transform(N);
  std::vector<Spectrum> specO(Ring, Spectrum(B)), specE(Ring, Spectrum(B));
  std::vector<std::vector<float>> powO(Ring, std::vector<float>(B)), powE(Ring, std::vector<float>(B));
  std::vector<float> acc(N, 0.0f), weight(N, 0.0f), frame(N), raw(B), y(N);
  Spectrum Y(B);

  // The mask's depth: the power of each cell's level ratio. Cells at either clamp, and every cell at amount 1,
  // skip the costly power and get exactly what it would give.
  const float floor_gain = std::pow(0.001f, amount);
  auto mask_gain = [amount, floor_gain](float ratio) {
    if (ratio == 1.0f) return 1.0f;
    if (ratio == 0.001f) return floor_gain;
    return amount == 1.0f ? ratio : std::pow(ratio, amount);
  };
  auto smoothed = [&](const Spectrum &s, std::vector<float> &out) {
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
  };
  auto analyse = [&](size_t t) {
    const size_t slot = t % Ring, start = t * H;
    // Whole frames in straight runs; only the last few reach past the end and read zeros there.
    const size_t inside = start + N <= n ? N : n - start;
    const float *o = O.data() + start, *e = E.data() + start;
    for (size_t i = 0; i < inside; ++i) frame[i] = o[i] * window[i];
    std::fill(frame.begin() + long(inside), frame.end(), 0.0f);
    transform.forward(frame.data(), specO[slot].data());
    for (size_t i = 0; i < inside; ++i) frame[i] = e[i] * inverse_gain * window[i];
    std::fill(frame.begin() + long(inside), frame.end(), 0.0f);
    transform.forward(frame.data(), specE[slot].data());
    smoothed(specO[slot], powO[slot]);
    smoothed(specE[slot], powE[slot]);
  };
  std::vector<float> sumO(B), sumE(B), gains(B);
  auto combine = [&](size_t c) {
    const size_t first = c >= 2 ? c - 2 : 0, last = std::min(c + 2, T - 1);
    const size_t slot = c % Ring;
    // Each bin's sums add the frames in time order, as one running sum per bin would.
    std::fill(sumO.begin(), sumO.end(), 0.0f);
    std::fill(sumE.begin(), sumE.end(), 0.0f);
    for (size_t t = first; t <= last; ++t) {
      const float *po = powO[t % Ring].data(), *pe = powE[t % Ring].data();
      for (size_t k = 0; k < B; ++k) {
        sumO[k] += po[k];
        sumE[k] += pe[k];
      }
    }
    for (size_t k = 0; k < B; ++k) gains[k] = mask_gain(std::clamp(sumE[k] / (sumO[k] + 1e-12f), 0.001f, 1.0f));
    const std::complex<float> *so = specO[slot].data(), *se = specE[slot].data();
    for (size_t k = 0; k < B; ++k) Y[k] = so[k] * (gains[k] * wO[k]) + se[k] * wE[k];
    transform.inverse(Y.data(), y.data());
    const size_t start = c * H;
    // The frame wraps around the ring once: two straight runs.
    const size_t wrap = N - start % N;
    auto add = [&](size_t from, size_t to, size_t at) {  // frame samples [from, to) onto the ring from `at`
      float *a = acc.data() + at, *w = weight.data() + at;
      const float *yf = y.data() + from, *wf = window.data() + from;
      for (size_t i = 0; i < to - from; ++i) {
        a[i] += yf[i] / float(N) * wf[i];
        w[i] += wf[i] * wf[i];
      }
    };
    add(0, wrap, start % N);
    add(wrap, N, 0);
    for (size_t i = start; i < std::min(start + H, n); ++i) {
      const size_t at = i % N;
      E[i] = acc[at] / std::max(weight[at], 1e-6f);
      acc[at] = 0.0f;
      weight[at] = 0.0f;
    }
  };
  for (size_t t = 0; t < T; ++t) {
    analyse(t);
    if (t >= 2) combine(t - 2);
  }
  for (size_t c = T >= 2 ? T - 2 : 0; c < T; ++c) combine(c);
}

}  // namespace sidon
