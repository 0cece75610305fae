#include "diarize.h"

#include "audio/fft.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <limits>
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
// At most this many windows go through the pairwise clustering (its similarity matrix grows with the square);
// a longer take is clustered on an even sample of its windows and every window then joins the nearest voice.
constexpr size_t kMaxLinked = 1200;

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

struct MelBank {
  std::vector<std::vector<std::pair<int, double>>> filters;  // (bin, weight)
  std::vector<float> window;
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
    for (int i = 0; i < kFrame; ++i) window[size_t(i)] = float(0.54 - 0.46 * std::cos(2 * kPi * i / (kFrame - 1)));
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
  bool quiet = false;  // below the speech threshold, before short gaps are bridged
  double pitch = 0;  // log2 Hz, 0 = none
  std::array<double, kCeps> ceps{};
};

// The transform and its buffers, made once per run.
struct Spectrum {
  audio::fft::RealFft fft{kFft};
  std::vector<float> input = std::vector<float>(kFft, 0.0f);
  std::vector<std::complex<float>> bins = std::vector<std::complex<float>>(kFft / 2 + 1);
};

void describe(const float *x, size_t available, FrameInfo &info, Spectrum &spectrum) {
  const MelBank &bank = mel_bank();
  for (int i = 0; i < kFrame; ++i) spectrum.input[size_t(i)] = x[i] * bank.window[size_t(i)];
  spectrum.fft.forward(spectrum.input.data(), spectrum.bins.data());
  std::array<double, kMel> logmel{};
  for (int m = 0; m < kMel; ++m) {
    double e = 0;
    for (const auto &[bin, w] : bank.filters[size_t(m)]) e += w * std::norm(spectrum.bins[size_t(bin)]);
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
  for (auto &f : frames) {
    f.voiced = f.energy_db > threshold;
    f.quiet = !f.voiced;
  }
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

// Average-linkage agglomeration on cosine similarity over `points`, stopping when no two clusters are at least
// `threshold` alike. Answers one cluster number per point.
std::vector<int> agglomerate(const std::vector<Feature> &points, double threshold, const std::function<bool()> &stopped) {
  const size_t n = points.size();
  std::vector<std::vector<size_t>> members(n);
  std::vector<bool> alive(n, true);
  for (size_t i = 0; i < n; ++i) members[i] = {i};
  std::vector<float> sim(n * n, 0.0f);
  for (size_t i = 0; i < n; ++i)
    for (size_t j = i + 1; j < n; ++j) sim[i * n + j] = sim[j * n + i] = float(cosine(points[i], points[j]));
  std::vector<size_t> best(n, 0);
  auto refresh = [&](size_t i) {
    float top = -2;
    best[i] = i;
    for (size_t j = 0; j < n; ++j)
      if (j != i && alive[j] && sim[i * n + j] > top) {
        top = sim[i * n + j];
        best[i] = j;
      }
  };
  for (size_t i = 0; i < n; ++i) refresh(i);
  for (size_t count = n; count > 1; --count) {
    if (stopped()) return {};
    size_t a = n;
    float top = -2;
    for (size_t i = 0; i < n; ++i)
      if (alive[i] && best[i] != i && sim[i * n + best[i]] > top) {
        top = sim[i * n + best[i]];
        a = i;
      }
    if (a == n || top < threshold) break;
    const size_t b = best[a];
    const float na = float(members[a].size()), nb = float(members[b].size());
    for (size_t j = 0; j < n; ++j)
      if (alive[j] && j != a && j != b)
        sim[a * n + j] = sim[j * n + a] = (na * sim[a * n + j] + nb * sim[b * n + j]) / (na + nb);
    members[a].insert(members[a].end(), members[b].begin(), members[b].end());
    members[b].clear();
    alive[b] = false;
    for (size_t i = 0; i < n; ++i)
      if (alive[i] && (i == a || best[i] == a || best[i] == b)) refresh(i);
  }
  std::vector<int> label(n, -1);
  int next = 0;
  for (size_t i = 0; i < n; ++i)
    if (alive[i]) {
      for (size_t m : members[i]) label[m] = next;
      ++next;
    }
  return label;
}

Feature centroid_of(const std::vector<Feature> &x, const std::vector<int> &label, int which, size_t *count) {
  Feature c{};
  size_t used = 0;
  for (size_t i = 0; i < x.size(); ++i)
    if (label[i] == which) {
      for (int d = 0; d < kDims; ++d) c[size_t(d)] += x[i][size_t(d)];
      ++used;
    }
  if (used)
    for (auto &v : c) v /= double(used);
  if (count) *count = used;
  return c;
}

// Separation of two clusters: the windows projected on the line through their two means, then the distance
// of the means in units of the pooled spread along that line. Two halves of one voice stay close along any
// line; two voices stand apart.
double separation(const std::vector<Feature> &x, const std::vector<size_t> &a, const Feature &centre_a,
                  const std::vector<size_t> &b, const Feature &centre_b) {
  Feature dir{};
  double norm = 0;
  for (int d = 0; d < kDims; ++d) {
    dir[size_t(d)] = centre_a[size_t(d)] - centre_b[size_t(d)];
    norm += dir[size_t(d)] * dir[size_t(d)];
  }
  norm = std::sqrt(norm) + 1e-12;
  // Mean and variance of the members' positions along the line.
  auto along = [&](const std::vector<size_t> &members) {
    double mean = 0, square = 0;
    for (size_t i : members) {
      double p = 0;
      for (int d = 0; d < kDims; ++d) p += x[i][size_t(d)] * dir[size_t(d)] / norm;
      mean += p;
      square += p * p;
    }
    const double count = double(std::max<size_t>(1, members.size()));
    mean /= count;
    const double var = std::max(0.0, square - count * mean * mean) / std::max(1.0, count - 1);
    return std::pair{mean, var};
  };
  const auto [ma, va] = along(a);
  const auto [mb, vb] = along(b);
  return (ma - mb) * (ma - mb) / (0.5 * (va + vb) + 1e-9);
}

// The centre most alike (cosine).
int nearest(const Feature &x, const std::vector<Feature> &centres) {
  int choice = 0;
  double top = -2;
  for (size_t c = 0; c < centres.size(); ++c) {
    const double s = cosine(x, centres[c]);
    if (s > top) {
      top = s;
      choice = int(c);
    }
  }
  return choice;
}

// Every window joins the cluster whose mean it is most alike; a few rounds, like k-means on the cosine.
void reassign(const std::vector<Feature> &x, std::vector<int> &label, int clusters) {
  for (int round = 0; round < 5; ++round) {
    std::vector<Feature> centres(static_cast<size_t>(clusters));
    for (int c = 0; c < clusters; ++c) {
      size_t size = 0;
      centres[size_t(c)] = centroid_of(x, label, c, &size);
      // An emptied cluster has no centre: NaN is never the most alike.
      if (size == 0) centres[size_t(c)].fill(std::numeric_limits<double>::quiet_NaN());
    }
    bool changed = false;
    for (size_t i = 0; i < x.size(); ++i) {
      const int choice = nearest(x[i], centres);
      changed = changed || choice != label[i];
      label[i] = choice;
    }
    if (!changed) break;
  }
}

// Renumbers the labels 0..k-1 with no gaps; answers k.
int compact(std::vector<int> &label) {
  std::vector<int> map;
  for (const int l : label)
    if (l >= 0 && size_t(l) >= map.size()) map.resize(size_t(l) + 1, -1);
  int next = 0;
  for (int &l : label) {
    if (l < 0) continue;
    if (map[size_t(l)] < 0) map[size_t(l)] = next++;
    l = map[size_t(l)];
  }
  return next;
}

// The voices among the windows: one label per window, or none when stopped. An even sample of at most
// kMaxLinked windows is agglomerated; every window then joins the nearest cluster; clusters heard less than
// `min_windows` or not separable from another one are folded into their nearest neighbour.
std::vector<int> find_voices(const std::vector<Feature> &z, const DiarizeSettings &settings, size_t min_windows,
                             const std::function<bool()> &stopped) {
  const size_t n = z.size();
  std::vector<int> label(n, -1);
  {
    const size_t m = std::min(n, kMaxLinked);
    std::vector<Feature> sample(m);
    std::vector<size_t> picked(m);
    for (size_t k = 0; k < m; ++k) {
      picked[k] = k * n / m;
      sample[k] = z[picked[k]];
    }
    const std::vector<int> sample_label = agglomerate(sample, settings.merge_similarity, stopped);
    if (sample_label.empty()) return {};
    for (size_t k = 0; k < m; ++k) label[picked[k]] = sample_label[k];
    // Windows outside the sample start in the cluster of the sampled window before them.
    for (size_t i = 1; i < n; ++i)
      if (label[i] < 0) label[i] = label[i - 1];
  }
  int clusters = compact(label);
  reassign(z, label, clusters);
  clusters = compact(label);
  while (clusters > 1) {
    if (stopped()) return {};
    std::vector<size_t> sizes(static_cast<size_t>(clusters));
    std::vector<Feature> centres(static_cast<size_t>(clusters));
    for (int c = 0; c < clusters; ++c) centres[size_t(c)] = centroid_of(z, label, c, &sizes[size_t(c)]);
    std::vector<std::vector<size_t>> members(static_cast<size_t>(clusters));
    for (size_t i = 0; i < n; ++i) members[size_t(label[i])].push_back(i);
    int small = -1;
    for (int c = 0; c < clusters; ++c)
      if (sizes[size_t(c)] < min_windows && (small < 0 || sizes[size_t(c)] < sizes[size_t(small)])) small = c;
    int into = -1, from = -1;
    if (small >= 0) {
      from = small;
      for (int c = 0; c < clusters; ++c)
        if (c != small && (into < 0 || cosine(centres[size_t(small)], centres[size_t(c)]) >
                                           cosine(centres[size_t(small)], centres[size_t(into)])))
          into = c;
    } else {
      double lowest = 1e300;
      for (int a = 0; a < clusters; ++a)
        for (int b = a + 1; b < clusters; ++b) {
          const double s =
              separation(z, members[size_t(a)], centres[size_t(a)], members[size_t(b)], centres[size_t(b)]);
          if (s < lowest) {
            lowest = s;
            into = a;
            from = b;
          }
        }
      if (lowest >= settings.min_separation) break;
    }
    for (int &l : label)
      if (l == from) l = into;
    clusters = compact(label);
    reassign(z, label, clusters);
    clusters = compact(label);
  }
  return label;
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
  Spectrum spectrum;
  for (size_t f = 0; f < n_frames; ++f) {
    if ((f & 1023) == 0 && stopped()) return {};
    if (frames[f].voiced) describe(&x[f * kFrame], x.size() - f * kFrame, frames[f], spectrum);
  }

  // Windows of speech and their features.
  const size_t win = size_t(std::lround(settings.window_secs / frame_secs));
  const size_t hop = std::max<size_t>(1, size_t(std::lround(settings.hop_secs / frame_secs)));
  std::vector<size_t> starts;
  std::vector<Feature> features;
  std::vector<bool> clean;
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
    // A pause of 0.1 s or more inside the window's speech: it may hold the end of one turn and the start of the next.
    size_t quiet_run = 0, longest = 0;
    for (size_t f = voiced.front(); f <= voiced.back(); ++f) {
      quiet_run = frames[f].quiet ? quiet_run + 1 : 0;
      longest = std::max(longest, quiet_run);
    }
    clean.push_back(longest < 4);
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
  features.clear();
  features.shrink_to_fit();

  // Voices are learnt from the clean windows (those without a pause inside, so not straddling a change of
  // speaker) when there are enough of them; then every window joins the voice it is most alike.
  std::vector<Feature> learn;
  for (size_t i = 0; i < n; ++i)
    if (clean[i]) learn.push_back(z[i]);
  const size_t min_windows = std::max<size_t>(1, size_t(std::ceil(settings.min_speaker_secs / settings.hop_secs)));
  if (learn.size() < std::max(2 * min_windows, n / 4)) learn = z;
  std::vector<int> learnt = find_voices(learn, settings, min_windows, stopped);
  if (learnt.empty()) return {};
  const int clusters = compact(learnt);
  std::vector<Feature> centres(static_cast<size_t>(clusters));
  for (int c = 0; c < clusters; ++c) centres[size_t(c)] = centroid_of(learn, learnt, c, nullptr);
  std::vector<int> window_label(n, 0);
  for (size_t i = 0; i < n; ++i) window_label[i] = nearest(z[i], centres);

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
  std::vector<int> order(size_t(std::max(clusters, 1)), -1);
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
