#include "diarize.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <numeric>

namespace cck {

namespace {

// Analysis runs at 8 kHz: voice identity lives below 4 kHz and it halves the work.
constexpr int kRate = 8000;
constexpr int kFrame = 200;  // 25 ms, also the hop: frames do not overlap
constexpr int kFft = 256;
constexpr int kMel = 20;
constexpr int kCeps = 12;            // c1..c12; c0 (loudness) is left out
constexpr int kPitchSpan = 320;      // 40 ms of signal per pitch estimate
constexpr int kMinLag = kRate / 400; // 400 Hz
constexpr int kMaxLag = kRate / 70;  // 70 Hz
constexpr int kDims = 2 * kCeps + 1;
constexpr double kPi = 3.14159265358979323846;

using Feature = std::array<double, kDims>;

std::vector<float> to_8k(const float *samples, size_t count, int rate) {
  std::vector<float> out;
  if (rate <= 0) return out;
  const double step = double(rate) / kRate;
  const size_t n = size_t(double(count) / step);
  out.resize(n);
  // Box filter over the source samples of each output sample, then pick: enough against aliasing for features.
  const int span = std::max(1, int(std::lround(step)));
  for (size_t i = 0; i < n; ++i) {
    const size_t at = size_t(double(i) * step);
    double sum = 0;
    int used = 0;
    for (int k = 0; k < span && at + size_t(k) < count; ++k, ++used) sum += samples[at + size_t(k)];
    out[i] = used ? float(sum / used) : 0.0f;
  }
  return out;
}

void fft(std::vector<std::complex<double>> &a) {
  const size_t n = a.size();
  for (size_t i = 1, j = 0; i < n; ++i) {
    size_t bit = n >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) std::swap(a[i], a[j]);
  }
  for (size_t len = 2; len <= n; len <<= 1) {
    const double angle = -2 * kPi / double(len);
    const std::complex<double> wlen(std::cos(angle), std::sin(angle));
    for (size_t i = 0; i < n; i += len) {
      std::complex<double> w(1);
      for (size_t j = 0; j < len / 2; ++j) {
        const auto u = a[i + j], v = a[i + j + len / 2] * w;
        a[i + j] = u + v;
        a[i + j + len / 2] = u - v;
        w *= wlen;
      }
    }
  }
}

struct MelBank {
  std::vector<std::vector<std::pair<int, double>>> filters;  // (bin, weight)
  std::vector<double> window;
  std::array<std::array<double, kMel>, kCeps> dct{};
  MelBank() {
    auto mel = [](double hz) { return 2595 * std::log10(1 + hz / 700); };
    auto hz = [](double m) { return 700 * (std::pow(10, m / 2595) - 1); };
    const double lo = mel(80), hi = mel(3800);
    std::vector<double> edges(kMel + 2);
    for (int i = 0; i < kMel + 2; ++i) edges[size_t(i)] = hz(lo + (hi - lo) * i / (kMel + 1)) * kFft / kRate;
    filters.resize(kMel);
    for (int m = 0; m < kMel; ++m) {
      const double a = edges[size_t(m)], b = edges[size_t(m) + 1], c = edges[size_t(m) + 2];
      for (int bin = int(std::floor(a)); bin <= int(std::ceil(c)) && bin <= kFft / 2; ++bin) {
        const double w = bin < b ? (bin - a) / (b - a) : (c - bin) / (c - b);
        if (w > 0) filters[size_t(m)].push_back({bin, w});
      }
    }
    window.resize(kFrame);
    for (int i = 0; i < kFrame; ++i) window[size_t(i)] = 0.54 - 0.46 * std::cos(2 * kPi * i / (kFrame - 1));
    for (int k = 0; k < kCeps; ++k)
      for (int m = 0; m < kMel; ++m) dct[size_t(k)][size_t(m)] = std::cos(kPi * (k + 1) * (m + 0.5) / kMel);
  }
};

const MelBank &mel_bank() {
  static const MelBank bank;
  return bank;
}

struct FrameInfo {
  double energy_db = -120;
  bool voiced = false;
  double pitch = 0;  // log2 Hz, 0 = none
  std::array<double, kCeps> ceps{};
};

void describe(const float *x, size_t available, FrameInfo &info, std::vector<std::complex<double>> &buffer) {
  const MelBank &bank = mel_bank();
  for (int i = 0; i < kFft; ++i)
    buffer[size_t(i)] = i < kFrame ? double(x[i]) * bank.window[size_t(i)] : 0.0;
  fft(buffer);
  std::array<double, kMel> logmel{};
  for (int m = 0; m < kMel; ++m) {
    double e = 0;
    for (const auto &[bin, w] : bank.filters[size_t(m)]) e += w * std::norm(buffer[size_t(bin)]);
    logmel[size_t(m)] = std::log(e + 1e-9);
  }
  for (int k = 0; k < kCeps; ++k) {
    double c = 0;
    for (int m = 0; m < kMel; ++m) c += bank.dct[size_t(k)][size_t(m)] * logmel[size_t(m)];
    info.ceps[size_t(k)] = c;
  }
  // Pitch: the strongest normalised autocorrelation peak between 70 and 400 Hz.
  const int span = int(std::min<size_t>(available, kPitchSpan));
  if (span < kMaxLag + kFrame / 2) return;
  double r0 = 0;
  for (int i = 0; i < span; ++i) r0 += double(x[i]) * x[i];
  if (r0 <= 0) return;
  double best = 0;
  int best_lag = 0;
  for (int lag = kMinLag; lag <= kMaxLag; ++lag) {
    double r = 0, e = 0;
    for (int i = 0; i + lag < span; ++i) {
      r += double(x[i]) * x[i + lag];
      e += double(x[i + lag]) * x[i + lag];
    }
    const double norm = r / std::sqrt(r0 * e + 1e-12);
    if (norm > best) {
      best = norm;
      best_lag = lag;
    }
  }
  if (best > 0.45 && best_lag > 0) info.pitch = std::log2(double(kRate) / best_lag);
}

// Voice activity on frame energies: a frame is speech when it is within 35 dB of the loud frames and above
// -55 dBFS; gaps under 0.3 s are bridged and bursts under 0.1 s dropped.
void mark_voiced(std::vector<FrameInfo> &frames) {
  std::vector<double> energies;
  for (const auto &f : frames) energies.push_back(f.energy_db);
  if (energies.empty()) return;
  std::vector<double> sorted = energies;
  const size_t at = size_t(double(sorted.size() - 1) * 0.95);
  std::nth_element(sorted.begin(), sorted.begin() + long(at), sorted.end());
  const double threshold = std::max(-55.0, sorted[at] - 35.0);
  for (auto &f : frames) f.voiced = f.energy_db > threshold;
  const int bridge = int(0.3 * kRate / kFrame), shortest = int(0.1 * kRate / kFrame);
  // Bridge short gaps.
  for (size_t i = 0; i < frames.size();) {
    if (frames[i].voiced) { ++i; continue; }
    size_t j = i;
    while (j < frames.size() && !frames[j].voiced) ++j;
    if (i > 0 && j < frames.size() && int(j - i) < bridge)
      for (size_t k = i; k < j; ++k) frames[k].voiced = true;
    i = j;
  }
  // Drop short bursts.
  for (size_t i = 0; i < frames.size();) {
    if (!frames[i].voiced) { ++i; continue; }
    size_t j = i;
    while (j < frames.size() && frames[j].voiced) ++j;
    if (int(j - i) < shortest)
      for (size_t k = i; k < j; ++k) frames[k].voiced = false;
    i = j;
  }
}

double cosine(const Feature &a, const Feature &b) {
  double ab = 0, aa = 0, bb = 0;
  for (int d = 0; d < kDims; ++d) {
    ab += a[size_t(d)] * b[size_t(d)];
    aa += a[size_t(d)] * a[size_t(d)];
    bb += b[size_t(d)] * b[size_t(d)];
  }
  return ab / std::sqrt(aa * bb + 1e-12);
}

struct Cluster {
  std::vector<size_t> members;  // window indices
  bool alive = true;
};

// Mean over the features of (difference of means)² / (mean of the two variances): large for two voices, small
// for two halves of one voice.
double separation(const std::vector<Feature> &x, const Cluster &a, const Cluster &b) {
  double total = 0;
  for (int d = 0; d < kDims; ++d) {
    auto stats = [&](const Cluster &c) {
      double mean = 0, var = 0;
      for (size_t i : c.members) mean += x[i][size_t(d)];
      mean /= double(c.members.size());
      for (size_t i : c.members) var += (x[i][size_t(d)] - mean) * (x[i][size_t(d)] - mean);
      var /= double(std::max<size_t>(1, c.members.size() - 1));
      return std::pair{mean, var};
    };
    const auto [ma, va] = stats(a);
    const auto [mb, vb] = stats(b);
    total += (ma - mb) * (ma - mb) / (0.5 * (va + vb) + 0.05);
  }
  return total / kDims;
}

}  // namespace

std::vector<SpeakerTurn> diarize(const float *samples, size_t count, int rate, const DiarizeSettings &settings,
                                 const std::function<bool()> &stop) {
  auto stopped = [&] { return stop && stop(); };
  const std::vector<float> x = to_8k(samples, count, rate);
  const size_t n_frames = x.size() / kFrame;
  if (n_frames == 0) return {};
  const double frame_secs = double(kFrame) / kRate;

  std::vector<FrameInfo> frames(n_frames);
  for (size_t f = 0; f < n_frames; ++f) {
    double sum = 0;
    for (int i = 0; i < kFrame; ++i) sum += double(x[f * kFrame + size_t(i)]) * x[f * kFrame + size_t(i)];
    frames[f].energy_db = 10 * std::log10(sum / kFrame + 1e-12);
  }
  mark_voiced(frames);
  std::vector<std::complex<double>> buffer(kFft);
  for (size_t f = 0; f < n_frames; ++f) {
    if ((f & 1023) == 0 && stopped()) return {};
    if (frames[f].voiced) describe(&x[f * kFrame], x.size() - f * kFrame, frames[f], buffer);
  }

  // Windows of speech and their features.
  const size_t win = size_t(std::lround(settings.window_secs / frame_secs));
  const size_t hop = std::max<size_t>(1, size_t(std::lround(settings.hop_secs / frame_secs)));
  std::vector<size_t> starts;
  std::vector<Feature> features;
  std::vector<double> pitches_all;
  for (const auto &f : frames)
    if (f.voiced && f.pitch > 0) pitches_all.push_back(f.pitch);
  double global_pitch = 7.0;  // 128 Hz when nothing was pitched
  if (!pitches_all.empty()) {
    std::nth_element(pitches_all.begin(), pitches_all.begin() + long(pitches_all.size() / 2), pitches_all.end());
    global_pitch = pitches_all[pitches_all.size() / 2];
  }
  for (size_t s = 0; s + win / 2 <= n_frames; s += hop) {
    const size_t e = std::min(n_frames, s + win);
    std::vector<size_t> voiced;
    for (size_t f = s; f < e; ++f)
      if (frames[f].voiced) voiced.push_back(f);
    if (voiced.size() < std::max<size_t>(3, win * 2 / 5)) continue;
    Feature feature{};
    for (int k = 0; k < kCeps; ++k) {
      double mean = 0, var = 0;
      for (size_t f : voiced) mean += frames[f].ceps[size_t(k)];
      mean /= double(voiced.size());
      for (size_t f : voiced) var += std::pow(frames[f].ceps[size_t(k)] - mean, 2);
      feature[size_t(k)] = mean;
      feature[size_t(kCeps + k)] = std::sqrt(var / double(voiced.size()));
    }
    std::vector<double> pitches;
    for (size_t f : voiced)
      if (frames[f].pitch > 0) pitches.push_back(frames[f].pitch);
    if (pitches.empty()) {
      feature[kDims - 1] = global_pitch;
    } else {
      std::nth_element(pitches.begin(), pitches.begin() + long(pitches.size() / 2), pitches.end());
      feature[kDims - 1] = pitches[pitches.size() / 2];
    }
    starts.push_back(s);
    features.push_back(feature);
  }
  if (features.empty()) return {};

  // Standardise each feature over the recording so that no single one dominates the cosine; pitch counts twice.
  const size_t n = features.size();
  std::vector<Feature> z(n);
  for (int d = 0; d < kDims; ++d) {
    double mean = 0, var = 0;
    for (const auto &f : features) mean += f[size_t(d)];
    mean /= double(n);
    for (const auto &f : features) var += std::pow(f[size_t(d)] - mean, 2);
    const double sd = std::sqrt(var / double(n)) + 1e-6;
    const double weight = d == kDims - 1 ? 2.0 : 1.0;
    for (size_t i = 0; i < n; ++i) z[i][size_t(d)] = weight * (features[i][size_t(d)] - mean) / sd;
  }

  // Average-linkage agglomeration on cosine similarity, with the similarity matrix updated in place.
  std::vector<Cluster> clusters(n);
  for (size_t i = 0; i < n; ++i) clusters[i].members = {i};
  std::vector<double> sim(n * n, 0);
  for (size_t i = 0; i < n; ++i)
    for (size_t j = i + 1; j < n; ++j) sim[i * n + j] = sim[j * n + i] = cosine(z[i], z[j]);
  std::vector<size_t> best(n, 0);
  auto refresh = [&](size_t i) {
    double top = -2;
    best[i] = i;
    for (size_t j = 0; j < n; ++j)
      if (j != i && clusters[j].alive && sim[i * n + j] > top) {
        top = sim[i * n + j];
        best[i] = j;
      }
  };
  for (size_t i = 0; i < n; ++i) refresh(i);
  for (size_t alive = n; alive > 1; --alive) {
    if (stopped()) return {};
    size_t a = n;
    double top = -2;
    for (size_t i = 0; i < n; ++i)
      if (clusters[i].alive && best[i] != i && sim[i * n + best[i]] > top) {
        top = sim[i * n + best[i]];
        a = i;
      }
    if (a == n || top < settings.merge_similarity) break;
    const size_t b = best[a];
    const double na = double(clusters[a].members.size()), nb = double(clusters[b].members.size());
    for (size_t j = 0; j < n; ++j)
      if (clusters[j].alive && j != a && j != b)
        sim[a * n + j] = sim[j * n + a] = (na * sim[a * n + j] + nb * sim[b * n + j]) / (na + nb);
    clusters[a].members.insert(clusters[a].members.end(), clusters[b].members.begin(), clusters[b].members.end());
    clusters[b].alive = false;
    for (size_t i = 0; i < n; ++i)
      if (clusters[i].alive && (i == a || best[i] == a || best[i] == b)) refresh(i);
  }

  // Clusters that are too small or not separable from another one are folded into their nearest neighbour.
  const size_t min_windows = std::max<size_t>(1, size_t(std::ceil(settings.min_speaker_secs / settings.hop_secs)));
  auto merge = [&](size_t into, size_t from) {
    const double na = double(clusters[into].members.size()), nb = double(clusters[from].members.size());
    for (size_t j = 0; j < n; ++j)
      if (clusters[j].alive && j != into && j != from)
        sim[into * n + j] = sim[j * n + into] = (na * sim[into * n + j] + nb * sim[from * n + j]) / (na + nb);
    clusters[into].members.insert(clusters[into].members.end(), clusters[from].members.begin(),
                                  clusters[from].members.end());
    clusters[from].alive = false;
  };
  for (;;) {
    std::vector<size_t> live;
    for (size_t i = 0; i < n; ++i)
      if (clusters[i].alive) live.push_back(i);
    if (live.size() < 2) break;
    size_t small = n;
    for (size_t i : live)
      if (clusters[i].members.size() < min_windows &&
          (small == n || clusters[i].members.size() < clusters[small].members.size()))
        small = i;
    if (small != n) {
      size_t nearest = n;
      for (size_t j : live)
        if (j != small && (nearest == n || sim[small * n + j] > sim[small * n + nearest])) nearest = j;
      merge(nearest, small);
      continue;
    }
    double lowest = 1e300;
    size_t pa = 0, pb = 0;
    for (size_t ia = 0; ia < live.size(); ++ia)
      for (size_t ib = ia + 1; ib < live.size(); ++ib) {
        const double s = separation(z, clusters[live[ia]], clusters[live[ib]]);
        if (s < lowest) {
          lowest = s;
          pa = live[ia];
          pb = live[ib];
        }
      }
    if (lowest >= settings.min_separation) break;
    merge(pa, pb);
  }

  std::vector<int> window_label(n, -1);
  int next = 0;
  for (size_t i = 0; i < n; ++i)
    if (clusters[i].alive) {
      for (size_t w : clusters[i].members) window_label[w] = next;
      ++next;
    }

  // Each speech frame takes the label of the window whose centre is nearest.
  std::vector<int> frame_label(n_frames, -1);
  size_t w = 0;
  for (size_t f = 0; f < n_frames; ++f) {
    if (!frames[f].voiced) continue;
    const double centre_f = double(f) + 0.5;
    while (w + 1 < n && std::abs(double(starts[w + 1]) + double(win) / 2 - centre_f) <=
                            std::abs(double(starts[w]) + double(win) / 2 - centre_f))
      ++w;
    frame_label[f] = window_label[w];
  }

  // Runs of one label (silences inside a run do not end it), then the minimum turn.
  struct Run {
    int label;
    size_t first, last;  // frames, inclusive
  };
  std::vector<Run> runs;
  for (size_t f = 0; f < n_frames; ++f) {
    if (frame_label[f] < 0) continue;
    if (!runs.empty() && runs.back().label == frame_label[f]) runs.back().last = f;
    else runs.push_back({frame_label[f], f, f});
  }
  const double min_turn = settings.min_turn_secs / frame_secs;
  for (bool changed = true; changed && runs.size() > 1;) {
    changed = false;
    size_t shortest = runs.size();
    for (size_t i = 0; i < runs.size(); ++i)
      if (double(runs[i].last - runs[i].first + 1) < min_turn &&
          (shortest == runs.size() || runs[i].last - runs[i].first < runs[shortest].last - runs[shortest].first))
        shortest = i;
    if (shortest == runs.size()) break;
    // Joins the neighbour that is longer (the previous one on a tie).
    const size_t i = shortest;
    size_t into;
    if (i == 0) into = 1;
    else if (i + 1 == runs.size()) into = i - 1;
    else into = (runs[i + 1].last - runs[i + 1].first > runs[i - 1].last - runs[i - 1].first) ? i + 1 : i - 1;
    runs[into].first = std::min(runs[into].first, runs[i].first);
    runs[into].last = std::max(runs[into].last, runs[i].last);
    runs.erase(runs.begin() + long(i));
    // Neighbours that now share a label become one run.
    for (size_t k = 0; k + 1 < runs.size();) {
      if (runs[k].label == runs[k + 1].label) {
        runs[k].last = runs[k + 1].last;
        runs.erase(runs.begin() + long(k) + 1);
      } else {
        ++k;
      }
    }
    changed = true;
  }

  // Renumber in order of first appearance.
  std::vector<int> order(size_t(std::max(next, 1)), -1);
  int numbered = 0;
  std::vector<SpeakerTurn> turns;
  for (const Run &r : runs) {
    int &id = order[size_t(r.label)];
    if (id < 0) id = numbered++;
    turns.push_back({id, double(r.first) * frame_secs, double(r.last + 1) * frame_secs});
  }
  return turns;
}

}  // namespace cck
