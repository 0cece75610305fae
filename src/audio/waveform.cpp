#include "audio/waveform.h"

#include "audio/decode.h"
#include "audio/pages_ahead.h"
#include "json.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace audio {

namespace {

// The largest magnitude among x[0..n), NaN ignored, 0 for none. Four lanes at a time in four accumulators:
// a maximum where a NaN in the first operand yields the second keeps the scalar rule and still vectorises.
float peak_of(const float *x, size_t n) {
  size_t i = 0;
  float peak = 0.0f;
#if defined(__SSE2__)
  const __m128 magnitude = _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff));
  __m128 a = _mm_setzero_ps(), b = a, c = a, d = a;
  for (; i + 16 <= n; i += 16) {
    a = _mm_max_ps(_mm_and_ps(_mm_loadu_ps(x + i), magnitude), a);
    b = _mm_max_ps(_mm_and_ps(_mm_loadu_ps(x + i + 4), magnitude), b);
    c = _mm_max_ps(_mm_and_ps(_mm_loadu_ps(x + i + 8), magnitude), c);
    d = _mm_max_ps(_mm_and_ps(_mm_loadu_ps(x + i + 12), magnitude), d);
  }
  alignas(16) float lanes[4];
  _mm_store_ps(lanes, _mm_max_ps(_mm_max_ps(a, b), _mm_max_ps(c, d)));
  for (float v : lanes) peak = std::max(peak, v);
#endif
  for (; i < n; ++i)
    if (std::fabs(x[i]) > peak) peak = std::fabs(x[i]);  // NaN never compares greater
  return peak;
}

// The length of each bucket when n samples are shown in up to `buckets` buckets.
size_t bucket_length(size_t n, uint32_t buckets) {
  const size_t b = std::clamp<size_t>(buckets, 1, std::min<size_t>(n, kMaxBuckets));
  return (n + b - 1) / b;
}

// Each bucket's peak, before scaling.
std::vector<float> bucket_peaks(const float *x, size_t n, size_t piece) {
  std::vector<float> peaks;
  peaks.reserve((n + piece - 1) / piece);
  for (size_t start = 0; start < n; start += piece) peaks.push_back(peak_of(x + start, std::min(piece, n - start)));
  return peaks;
}

void scale_peaks(std::vector<float> &peaks) {
  if (peaks.empty()) return;
  // Scaled so the loudest bucket is 1, but never from beyond full scale: a take's few samples over it (a click, a
  // damaged stretch) reach the top, and the speech keeps the height it has against full scale.
  const float top = std::clamp(*std::max_element(peaks.begin(), peaks.end()), 1e-6f, 1.0f);
  for (float &p : peaks) p = std::min(p / top, 1.0f);
}

// The bucket peaks of a take read once, without keeping the take: a long take's memory costs more to provide than
// the whole peak search. The bucket length follows from the take's length, known only at the end, so the peaks are
// taken for every bucket length that the length the file states, give or take two seconds, could give (priming
// and padding of compressed codecs stay well inside that); the end picks the one the real length gives. A length
// the container only estimated from the bit rate serves as well: where it misses (a variable bit rate), the file
// is read once more, its length known, which still costs less than keeping the take. A file that states no length
// at all, or a short one, is kept instead, in pieces that are never moved.
class StreamedPeaks final : public MonoSink {
 public:
  // `length`: the length a reading of the file already gave, instead of the one it states.
  explicit StreamedPeaks(uint32_t buckets, std::optional<uint64_t> length = std::nullopt)
      : buckets_(buckets), length_(length) {}

  bool start(const TrackInfo &track) override {
    std::optional<uint64_t> guess = length_;
    if (!guess && track.holdable_exact && track.stated_frames)
      guess = std::min(*track.stated_frames, track.holdable_frames > 0 ? track.holdable_frames - 1 : 0);
    else if (!guess)
      guess = track.stated_frames;
    if (!guess || *guess < kStreamedFrom) return true;  // kept
    const uint64_t spread = length_ ? 0 : std::max<uint64_t>(2ull * track.rate, 4096);
    const size_t lo = bucket_length(size_t(*guess > spread ? *guess - spread : 1), buckets_);
    const size_t hi = bucket_length(size_t(*guess + spread), buckets_);
    const size_t mid = bucket_length(size_t(*guess), buckets_);
    const size_t first = std::max(lo, mid > kCandidates / 2 ? mid - kCandidates / 2 : 1);
    const size_t last = std::min(hi, first + kCandidates - 1);
    for (size_t piece = first; piece <= last; ++piece) {
      candidates_.emplace_back(piece);
      candidates_.back().peaks.reserve(size_t((*guess + spread) / piece + 2));
    }
    return true;
  }

  float *room(size_t frames) override {
    if (candidates_.empty()) {
      // A packet's samples stay together: a piece too full for them is left as it is.
      if (kept_.empty() || kept_.back().size() + frames > kept_.back().capacity()) next_piece(frames);
      std::vector<float> &piece = kept_.back();
      piece.resize(piece.size() + frames);
      return piece.data() + piece.size() - frames;
    }
    if (block_.size() < frames) block_.resize(frames);
    return block_.data();
  }

  bool written(size_t frames) override {
    if (candidates_.empty()) return true;
    add(candidates_, block_.data(), seen_, frames);
    seen_ += frames;
    return true;
  }

  // The unscaled peaks of the n samples read, or none when n gives a bucket length no candidate took.
  std::optional<std::vector<float>> peaks(size_t n) {
    const size_t piece = bucket_length(n, buckets_);
    if (candidates_.empty()) {
      std::vector<Candidate> one{Candidate(piece)};
      size_t at = 0;
      for (const std::vector<float> &kept : kept_) {
        if (at >= n) break;
        const size_t len = std::min(kept.size(), n - at);
        add(one, kept.data(), at, len);
        at += len;
      }
      return one.front().finish(at);
    }
    for (Candidate &c : candidates_)
      if (c.piece == piece) return c.finish(n);
    return std::nullopt;
  }

 private:
  static constexpr uint64_t kStreamedFrom = uint64_t(1) << 20;  // shorter takes cost little to keep
  static constexpr size_t kCandidates = 64;
  static constexpr size_t kBlock = 256;
  static constexpr size_t kPiece = size_t(1) << 20;  // samples kept per piece
  // The buckets of one bucket length, filled as the samples come.
  struct Candidate {
    explicit Candidate(size_t piece) : piece(piece), end(piece) {}
    // The peaks of n samples: the last bucket may be shorter.
    std::vector<float> finish(size_t n) {
      if (n > end - piece) peaks.push_back(current);
      return std::move(peaks);
    }
    size_t piece;
    size_t end;  // where the bucket being searched ends
    float current = 0.0f;
    std::vector<float> peaks;
  };

  // A fresh piece for at least `frames` samples. From the second on, a take is long: the piece after it has its
  // pages provided meanwhile.
  void next_piece(size_t frames) {
    pages_.join();
    if (spare_.capacity() >= frames) {
      kept_.push_back(std::move(spare_));
    } else {
      kept_.emplace_back();
      kept_.back().reserve(std::max(kPiece, frames));
    }
    spare_ = std::vector<float>();
    if (kept_.size() < 2) return;
    spare_.reserve(kPiece);
    pages_.provide(spare_.data(), kPiece * sizeof(float), 1);
  }

  // Samples [s0, s0 + frames) of the take, at `samples`, into every candidate's buckets.
  static void add(std::vector<Candidate> &candidates, const float *samples, size_t s0, size_t frames) {
    for (size_t at = 0; at < frames; at += kBlock) {
      const size_t len = std::min(kBlock, frames - at);
      const float *x = samples + at;
      const float whole = peak_of(x, len);
      const size_t s = s0 + at, e = s + len;
      for (Candidate &c : candidates) {
        size_t from = s;
        while (c.end <= e) {
          c.current = std::max(c.current, from == s && c.end == e ? whole : peak_of(x + (from - s), c.end - from));
          c.peaks.push_back(c.current);
          c.current = 0.0f;
          from = c.end;
          c.end += c.piece;
        }
        if (from < e) c.current = std::max(c.current, from == s ? whole : peak_of(x + (from - s), e - from));
      }
    }
  }

  uint32_t buckets_;
  std::optional<uint64_t> length_;
  std::vector<Candidate> candidates_;
  std::vector<float> block_;
  std::vector<std::vector<float>> kept_;
  std::vector<float> spare_;
  PagesAhead pages_;  // after the pieces: joined before they are freed
  size_t seen_ = 0;
};

}  // namespace

std::vector<float> waveform_peaks(const std::vector<float> &samples, uint32_t buckets) {
  const size_t n = samples.size();
  if (n == 0) return {};
  std::vector<float> peaks = bucket_peaks(samples.data(), n, bucket_length(n, buckets));
  scale_peaks(peaks);
  return peaks;
}

cc::Result<WaveformData> compute_waveform(const std::string &path, uint32_t buckets) {
  StreamedPeaks streamed(buckets);
  const auto read = decode_into(path, streamed);
  if (!read) return read.failure();
  WaveformData data;
  data.duration = float(read->frames) / float(read->rate);
  if (auto peaks = streamed.peaks(size_t(read->frames))) {
    data.peaks = std::move(*peaks);
    scale_peaks(data.peaks);
    return data;
  }
  // The file read far longer or shorter than it said: once more, knowing its length.
  StreamedPeaks again(buckets, read->frames);
  if (const auto reread = decode_into(path, again); reread && reread->frames == read->frames) {
    if (auto peaks = again.peaks(size_t(reread->frames))) {
      data.peaks = std::move(*peaks);
      scale_peaks(data.peaks);
      return data;
    }
  }
  // It changed meanwhile: kept whole.
  auto decoded = decode_mono(path);
  if (!decoded) return decoded.failure();
  data.duration = float(decoded->samples.size()) / float(decoded->rate);
  data.peaks = waveform_peaks(decoded->samples, buckets);
  return data;
}

nlohmann::ordered_json to_json(const WaveformData &data) {
  nlohmann::ordered_json out;
  out["duration"] = cc::json_f32(data.duration);
  auto peaks = nlohmann::ordered_json::array();
  for (float p : data.peaks) peaks.push_back(cc::json_f32(p));
  out["peaks"] = std::move(peaks);
  return out;
}

cc::Result<nlohmann::ordered_json> waveform_data(const std::string &path, uint32_t buckets) {
  auto data = compute_waveform(path, buckets);
  if (!data) return data.failure();
  return to_json(*data);
}

}  // namespace audio
