#include "sidon/engine.h"

#include "audio/decode.h"
#include "audio/ffmpeg_input.h"
#include "audio/jobs.h"
#include "audio/loudness.h"
#include "audio/resample.h"
#include "side_by_side.h"
#include "model_runner/model_runner.h"
#include "sidon/blend.h"
#include "sidon/master.h"
#include "sidon/provisioning.h"
#include "sidon/windows.h"
#include "tracks/tracks.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>

namespace sidon {

namespace {

constexpr uint32_t kOutRate = 48000;
constexpr float kNoStrength = 1.1920929e-7f;

using Result = cc::Result<Samples>;

void cut(Samples &x, size_t length) {
  if (x.size() > length) x.resize(length);
}

// At 48 kHz the signal itself is the result: moved, never copied (a long take is big). At other rates the take is
// spent as it is converted, so the two are never both whole in memory.
Samples to_48k(Samples x, uint32_t rate, size_t out_len) {
  Samples y = audio::resample(std::move(x), rate, kOutRate);
  cut(y, out_len);
  return y;
}

// The samples of the take in order, block by block.
using Blocks = std::function<void(const float *, size_t)>;

// The take at 48 kHz block by block as it is fed in order: the very samples to_48k gives whole.
class At48k {
 public:
  At48k(size_t n, uint32_t rate, size_t out_len, Blocks out)
      : n_(n), same_(rate == kOutRate), resampler_(rate, kOutRate),
        size_(std::min(resampler_.output_length(n), out_len)), out_(std::move(out)) {}
  size_t size() const { return size_; }
  // A conversion block failed (memory ran out): nothing more is handed on.
  bool failed() const { return failed_; }

  void feed(const float *x, size_t count) {
    if (failed_) return;
    if (same_) {
      const size_t c = std::min(count, size_ - std::min(size_, fed_));
      if (c > 0) out_(x, c);
      fed_ += count;
      return;
    }
    held_.insert(held_.end(), x, x + count);
    fed_ += count;
    for (;;) {
      // A batch of blocks whose input is all here, rendered side by side; a short batch only at the end.
      size_t end = made_;
      while (end < size_ && end - made_ < batch_ * kBlock) {
        const size_t k1 = std::min(size_, end + kBlock);
        if (from_ + held_.size() < resampler_.input_span(end, k1, n_).last) break;
        end = k1;
      }
      if (end == made_ || (end - made_ < batch_ * kBlock && end < size_)) break;
      if (!render(made_, end)) {
        failed_ = true;
        held_.clear();
        return;
      }
      out_(block_.data(), block_.size());
      made_ = end;
    }
    // Only what the next block reads is kept.
    const size_t needed = made_ < size_ ? resampler_.input_span(made_, std::min(size_, made_ + kBlock), n_).first
                                        : from_ + held_.size();
    const size_t drop = std::min(needed > from_ ? needed - from_ : 0, held_.size());
    held_.erase(held_.begin(), held_.begin() + long(drop));
    from_ += drop;
  }

 private:
  // Output samples [k0, k1) into block_, a block per thread: the conversion costs more than all the blend's
  // own work, and its blocks do not depend on each other.
  bool render(size_t k0, size_t k1) {
    block_.resize(k1 - k0);
    return cc::run_side_by_side((k1 - k0 + kBlock - 1) / kBlock, [&](size_t i) {
             const size_t a = k0 + i * kBlock, b = std::min(k1, a + kBlock);
             resampler_.render(held_.data(), from_, n_, a, b, block_.data() + (a - k0));
           }).ok();
  }

  static constexpr size_t kBlock = size_t(1) << 16;
  // As many blocks at a time as run side by side.
  const size_t batch_ = cc::side_by_side_width();
  size_t n_;
  bool same_;
  audio::SincResampler resampler_;
  size_t size_;
  Blocks out_;
  std::vector<float> held_, block_;  // input from from_ on; the block being handed on
  size_t from_ = 0, fed_ = 0, made_ = 0;
  bool failed_ = false;
};

// Tells whether a second reading of the take gave the same samples, in the same places.
struct Fingerprint {
  uint64_t sum = 0;
  uint64_t at = 0;
  void add(const float *x, size_t count) {
    for (size_t i = 0; i < count; ++i) {
      uint32_t bits;
      std::memcpy(&bits, &x[i], sizeof bits);
      uint64_t h = (uint64_t(bits) << 32 | uint32_t(at + i)) * 0x9E3779B97F4A7C15ull;
      sum += h ^ (h >> 29);
    }
    at += count;
  }
  bool operator==(const Fingerprint &) const = default;
};

// Feeds samples from memory in blocks.
template <typename Feed>
void in_blocks(const float *x, size_t n, Feed feed) {
  constexpr size_t kBlock = size_t(1) << 16;
  for (size_t at = 0; at < n; at += kBlock) feed(x + at, std::min(kBlock, n - at));
}

// A take that came from a file: samples [first, first + the take's length) of the file's decoding.
struct FileTake {
  const std::string *path;
  size_t first;
};

// The file decoded once more, its take's samples handed on in blocks and taken in the fingerprint.
class Reread final : public audio::MonoSink {
 public:
  Reread(size_t first, size_t count, Blocks out) : first_(first), count_(count), out_(std::move(out)) {}
  float *room(size_t frames) override {
    block_.resize(frames);
    return block_.data();
  }
  bool written(size_t frames) override {
    const size_t lo = std::max(at_, first_), hi = std::min(at_ + frames, first_ + count_);
    if (lo < hi) {
      print.add(block_.data() + (lo - at_), hi - lo);
      out_(block_.data() + (lo - at_), hi - lo);
    }
    at_ += frames;
    return at_ < first_ + count_ && !audio::is_cancelled();
  }
  Fingerprint print;

 private:
  size_t first_, count_;
  Blocks out_;
  std::vector<float> block_;
  size_t at_ = 0;
};

// ready, when given, reads the take once the models are loaded and before the windows spend it.
Result run_model_pass(const Samples &x, uint32_t rate, size_t out_len, const Progress &progress,
                      ModelInput::Take use, const std::function<void(const Samples &)> &ready = {}) {
  // The models are loaded first: a missing or broken model folder fails before any work on the signal.
  const auto pair = load_models();
  if (!pair) return pair.failure();
  if (ready) ready(x);
  ModelInput voice(x, rate, use);

  progress.report("restoring", 25.0f);

  WindowModel window = [&pair](const std::vector<float> &features) { return pair->window(features); };
  WindowHooks hooks{
      [] { return audio::is_cancelled(); },
      [&progress](size_t done, size_t total) {
        progress.report("restoring", 25.0f + 65.0f * std::min(float(done) / float(total), 1.0f));
      }};
  return run_windows(voice, out_len, window, hooks);  // the pair is released here, on every way out
}

// Everything after decoding and trimming, shared by the file and the in-memory entry points.
Result treat(Samples x, uint32_t rate, const Progress &progress, float strength,
             std::optional<FileTake> file = std::nullopt) {
  const size_t out_len = output_length(x.size(), rate);
  const float s = std::clamp(strength, 0.0f, 100.0f);
  if (!(s > kNoStrength)) {
    progress.report("mastering", 60.0f);
    Samples y = to_48k(std::move(x), rate, out_len);
    if (audio::is_cancelled()) return cc::fail("err.cancelled");
    if (audio::short_of_target(master(y, progress), -16.0)) return cc::fail("err.badAudio");
    return y;
  }
  if (s >= 100.0f) {
    // The take is spent as the windows pass.
    Result enhanced = model_pass(std::move(x), rate, out_len, progress);
    if (!enhanced) return enhanced;
    if (audio::is_cancelled()) return cc::fail("err.cancelled");
    if (audio::short_of_target(master(*enhanced, progress), -16.0)) return cc::fail("err.badAudio");
    return enhanced;
  }

  // The blend reads the take at 48 kHz twice, in order, and never holds it whole at that rate: first into a
  // summary, then while it rewrites the model's output. A take read from a file is spent by the model pass and
  // read from the file again, so the model's output is the only full-length signal the blend holds.
  const size_t n_in = x.size();
  const size_t n = At48k(n_in, rate, out_len, {}).size();  // at most out_len
  const bool blending = n >= 4096;                          // shorter outputs are left as the models made them
  std::optional<RecordingSummary> summary;
  Fingerprint print;
  bool converted = true;  // false when a conversion to 48 kHz failed part-way
  auto summarise = [&](const Samples &take) {
    if (!blending) return;
    summary.emplace(n, kOutRate);
    At48k first(n_in, rate, out_len, [&summary](const float *o, size_t c) { summary->feed(o, c); });
    in_blocks(take.data(), n_in, [&](const float *block, size_t c) {
      if (file) print.add(block, c);
      first.feed(block, c);
    });
    converted = !first.failed();
  };
  const bool reread = blending && file;
  Result enhanced = [&]() -> Result {
    if (!reread) return run_model_pass(x, rate, out_len, progress, ModelInput::Take::Kept, summarise);
    const Samples take = std::move(x);
    return run_model_pass(take, rate, out_len, progress, ModelInput::Take::Spent, summarise);
  }();
  if (!enhanced) return enhanced;
  if (!converted) return cc::fail("err.inferenceFailed");
  progress.report("finishing", 91.0f);
  if (blending) {
    StreamedBlend blend(*enhanced, *summary, std::clamp(s / 50.0f, 0.1f, 1.0f));
    summary.reset();
    At48k second(n_in, rate, out_len, [&blend](const float *o, size_t c) { blend.feed(o, c); });
    if (reread) {
      Reread again(file->first, n_in, [&second](const float *block, size_t c) { second.feed(block, c); });
      audio::read_mono(*file->path, again);
      if (audio::is_cancelled()) return cc::fail("err.cancelled");
      if (!(again.print == print)) return cc::fail("err.decodeFailed");  // the file changed meanwhile
    } else {
      in_blocks(x.data(), n_in, [&second](const float *block, size_t c) { second.feed(block, c); });
    }
    if (second.failed()) return cc::fail("err.inferenceFailed");
    if (!blend.finish()) return cc::fail("err.decodeFailed");
  }
  if (audio::is_cancelled()) return cc::fail("err.cancelled");
  if (audio::short_of_target(master(*enhanced, progress), -16.0)) return cc::fail("err.badAudio");
  return enhanced;
}

// A decoded file: trimmed (seconds times rate in single precision), checked, then treated. Given the file's path,
// the engine may read the take from it again instead of holding it.
Result treat_take(audio::Signal take, std::optional<double> trim_start, std::optional<double> trim_end,
                  const Progress &progress, float strength, const std::string *path = nullptr) {
  auto seconds = [](std::optional<double> t) { return t ? std::optional<float>(float(*t)) : std::nullopt; };
  const auto range = tracks::trim_range(take.samples.size(), take.rate, seconds(trim_start), seconds(trim_end));
  auto kept = tracks::trim_samples(std::move(take.samples), take.rate, seconds(trim_start), seconds(trim_end));
  if (!kept) return kept.failure();
  if (kept->empty()) return cc::fail("err.emptyAudio");
  if (take.rate == 0) return cc::fail("err.badAudio");
  progress.report("preparing", 8.0f);
  std::optional<FileTake> file;
  if (path && range) file = FileTake{path, range->first};
  return treat(std::move(*kept), take.rate, progress, strength, file);
}

}  // namespace

size_t output_length(size_t n, uint32_t rate) {
  return rate ? size_t(std::floor(double(kOutRate) / double(rate) * double(n))) : 0;
}

Result model_pass(const Samples &x, uint32_t rate, size_t out_len, const Progress &progress) {
  return run_model_pass(x, rate, out_len, progress, ModelInput::Take::Kept);
}

Result model_pass(Samples &&x, uint32_t rate, size_t out_len, const Progress &progress) {
  const Samples take = std::move(x);
  return run_model_pass(take, rate, out_len, progress, ModelInput::Take::Spent);
}

Result enhance(const std::string &path, std::optional<double> trim_start, std::optional<double> trim_end,
               const Progress &progress, float strength) {
  progress.report("loading", 5.0f);
  cc::Result<audio::Signal> decoded = audio::decode_mono(path);
  if (!decoded) return decoded.failure();
  return treat_take(std::move(*decoded), trim_start, trim_end, progress, strength, &path);
}

Result enhance(audio::Signal take, const std::string &path, std::optional<double> trim_start,
               std::optional<double> trim_end, const Progress &progress, float strength) {
  progress.report("loading", 5.0f);
  return treat_take(std::move(take), trim_start, trim_end, progress, strength, &path);
}

Result enhance_samples(Samples samples, uint32_t rate, const Progress &progress, float strength) {
  if (samples.empty()) return cc::fail("err.emptyAudio");
  if (rate == 0) return cc::fail("err.badAudio");
  progress.report("preparing", 8.0f);
  return treat(std::move(samples), rate, progress, strength);
}

Clip::Clip(Samples samples, uint32_t rate)
    : samples(std::move(samples)), rate(rate), resampled(audio::resample(this->samples, rate, kOutRate)) {}

Samples Clip::at_48k() const {
  Samples y = resampled;
  cut(y, output_length(samples.size(), rate));
  return y;
}

Result reference_samples(Samples samples, uint32_t rate) { return reference_samples(Clip(std::move(samples), rate)); }

Result reference_samples(const Clip &clip) {
  if (clip.samples.empty()) return cc::fail("err.emptyAudio");
  if (clip.rate == 0) return cc::fail("err.badAudio");
  Samples y = clip.at_48k();
  audio::loudnorm(y, kOutRate, -16.0);
  fade_ends(y);
  return y;
}

Result render_stop_zero(const Samples &samples, uint32_t rate) { return render_stop_zero(Clip(samples, rate)); }

Result render_stop_zero(const Clip &clip) {
  if (clip.samples.empty()) return cc::fail("err.emptyAudio");
  if (clip.rate == 0) return cc::fail("err.badAudio");
  Samples stop = clip.at_48k();
  master(stop, Progress::silent());
  return stop;
}

cc::Result<std::array<Samples, 4>> render_stops(Samples samples, uint32_t rate) {
  return render_stops(Clip(std::move(samples), rate));
}

cc::Result<std::array<Samples, 4>> render_stops(const Clip &clip) {
  if (clip.samples.empty()) return cc::fail("err.emptyAudio");
  if (clip.rate == 0) return cc::fail("err.badAudio");
  const size_t out_len = output_length(clip.samples.size(), clip.rate);
  const Samples unprocessed = clip.at_48k();

  Result enhanced = model_pass(clip.samples, clip.rate, out_len, Progress::silent());
  if (!enhanced) return enhanced.failure();

  std::array<Samples, 4> stops;
  stops[0] = unprocessed;
  stops[1] = *enhanced;
  guided_blend(stops[1], unprocessed, kOutRate, 0.5f);
  stops[2] = *enhanced;
  guided_blend(stops[2], unprocessed, kOutRate, 1.0f);
  stops[3] = std::move(*enhanced);
  for (Samples &stop : stops) master(stop, Progress::silent());
  return stops;
}

}  // namespace sidon
