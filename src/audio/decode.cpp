#include "audio/decode.h"

#include "audio/ffmpeg_input.h"
#include "audio/wav.h"
#include "side_by_side.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <sys/mman.h>

namespace audio {

namespace {

constexpr uint64_t kMaxSeconds = 12 * 3600;  // longer takes would only exhaust memory

const char *key_of(InputFault fault) {
  switch (fault) {
    case InputFault::Open:
    case InputFault::NotRegular: return "err.openFailed";
    case InputFault::NoTrack: return "err.noTrack";
    case InputFault::Unsupported: return "err.unsupportedFormat";
    case InputFault::Probe:
    case InputFault::Read:
    case InputFault::Corrupt:
    case InputFault::Stopped: return "err.badAudio";
  }
  return "err.badAudio";
}

// The whole signal in one vector, reserved once from what the file can hold.
class Collect final : public MonoSink {
 public:
  bool start(const TrackInfo &track) override {
    if (track.stated_frames) {
      // Growing a long take by doubling would briefly need twice its size. The header's claim is only believed
      // as far as the file can hold it: a short file claiming days must not reserve gigabytes.
      samples.reserve(size_t(std::min({*track.stated_frames + track.rate, kMaxSeconds * track.rate,
                                       track.holdable_frames})));
      hugepages();
      // Only where the file says how much will really be written: its size for PCM, else a length the container
      // states (a compressed file's size is a generous bound, and a length estimated from the bit rate is a guess).
      if (track.holdable_exact || !track.duration_from_bitrate) prefault();
    }
    return true;
  }
  ~Collect() override { join_helpers(); }
  float *room(size_t frames) override {
    const size_t at = samples.size();
    if (at + frames > samples.capacity()) {
      join_helpers();  // they work on the buffer about to be replaced
      samples.reserve(std::max(at + frames, samples.capacity() * 2));
      hugepages();
    }
    samples.resize(at + frames);
    return samples.data() + at;
  }
  bool written(size_t) override { return true; }

  std::vector<float> samples;

 private:
  // A long take touches hundreds of megabytes for the first time: in 2 MiB pages the kernel takes 512 times
  // fewer faults to provide them, where the system allows it.
  void hugepages() {
    const size_t bytes = samples.capacity() * sizeof(float);
    if (bytes < (size_t(8) << 20)) return;
    const auto page = uintptr_t(2) << 20;
    const auto lo = (uintptr_t(samples.data()) + page - 1) & ~(page - 1);
    const auto hi = (uintptr_t(samples.data()) + bytes) & ~(page - 1);
    if (hi > lo) ::madvise(reinterpret_cast<void *>(lo), hi - lo, MADV_HUGEPAGE);
  }
  // The kernel provides a long take's memory page by page, a cost as large as reading the file: helper threads have
  // it provided while the file is read, so the two overlap. Only the pages are touched, never the contents.
  void prefault() {
    const size_t bytes = samples.capacity() * sizeof(float);
    if (bytes < (size_t(64) << 20)) return;
    const auto page = uintptr_t(2) << 20;
    const auto lo = (uintptr_t(samples.data()) + page - 1) & ~(page - 1);
    const auto hi = (uintptr_t(samples.data()) + bytes) & ~(page - 1);
    constexpr uintptr_t kHelpers = 4;
    const uintptr_t step = ((hi - lo) / kHelpers + page - 1) & ~(page - 1);
    for (uintptr_t from = lo; from < hi; from += step) {
      const uintptr_t to = std::min(hi, from + step);
      // No thread to spare: the rest of the pages come as they are first written.
      if (!helpers_.start([from, to] { ::madvise(reinterpret_cast<void *>(from), to - from, MADV_POPULATE_WRITE); }))
        break;
    }
  }
  // Providing pages ahead is only a head start: a helper that failed leaves them to come when first written.
  void join_helpers() { (void)helpers_.join(); }
  cc::SideBySide helpers_;
};

// Passes the samples on to another sink, counting them and stopping at the length limit.
class Ruled final : public MonoSink {
 public:
  explicit Ruled(MonoSink &inner) : inner_(inner) {}
  bool start(const TrackInfo &track) override {
    track_ = track;
    max_samples_ = kMaxSeconds * track.rate;
    return inner_.start(track);
  }
  float *room(size_t frames) override { return inner_.room(frames); }
  bool written(size_t frames) override {
    count_ += frames;
    return inner_.written(frames) && count_ <= max_samples_;
  }
  const TrackInfo &track() const { return track_; }
  uint64_t count() const { return count_; }

 private:
  MonoSink &inner_;
  TrackInfo track_;
  uint64_t max_samples_ = 0, count_ = 0;
};

// The frame count the container states, when it states one. WAV headers are read directly (FFmpeg quietly
// shortens a data chunk the file does not hold); durations FFmpeg only estimated from the bit rate are no statement.
std::optional<uint64_t> stated_frames(const std::string &path, const TrackInfo &track) {
  if (track.wav) {
    auto info = wav::read_info(path);
    if (!info) return std::nullopt;
    return info->frames();
  }
  if (track.duration_from_bitrate) return std::nullopt;
  return track.stated_frames;
}

}  // namespace

cc::Result<Decoded> decode_into(const std::string &path, MonoSink &sink) {
  Ruled ruled(sink);
  const InputResult read = read_mono(path, ruled);
  if (read.fault) return cc::fail(key_of(*read.fault));
  if (read.repaired > 0)
    std::fprintf(stderr, "[audio] %llu samples that were not finite or far beyond full scale were set to 0\n",
                 static_cast<unsigned long long>(read.repaired));

  const uint64_t count = ruled.count();
  const uint32_t rate = ruled.track().rate;
  if (count == 0) return cc::fail("err.decodeFailed");
  // A file whose float samples are damaged by the tenth (data read out of step, another kind of data) holds no
  // recording to speak of.
  if (read.repaired * 10 > count) return cc::fail("err.badAudio");
  if (rate == 0) return cc::fail("err.badAudio");
  if (auto stated = stated_frames(path, ruled.track())) {
    const uint64_t n = *stated;
    if (n > 10ull * rate && (count + 2ull * rate) * 100 < 95 * n) return cc::fail("err.truncatedAudio");
  }
  return Decoded{count, rate, read.repaired};
}

cc::Result<Signal> decode_mono(const std::string &path) {
  Collect collect;
  const auto read = decode_into(path, collect);
  if (!read) return read.failure();
  Signal signal{std::move(collect.samples), read->rate};
  signal.repaired = read->repaired;
  return signal;
}

}  // namespace audio
