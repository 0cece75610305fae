#include "audio/decode.h"

#include "audio/ffmpeg_input.h"
#include "audio/pages_ahead.h"
#include "audio/wav.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <optional>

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
      // Provided ahead only where the file says how much will really be written: its size for PCM, else a length
      // the container states (a compressed file's size is a generous bound, a length estimated from the bit rate a
      // guess).
      const size_t bytes = samples.capacity() * sizeof(float);
      if (bytes >= kProvidedFrom && (track.holdable_exact || !track.duration_from_bitrate))
        pages_.provide(samples.data(), bytes, 4);
      else if (bytes >= kHugeFrom)
        huge_pages(samples.data(), bytes);
    }
    return true;
  }
  float *room(size_t frames) override {
    const size_t at = samples.size();
    if (at + frames > samples.capacity()) {
      pages_.join();  // the helpers work on the buffer about to be replaced
      samples.reserve(std::max(at + frames, samples.capacity() * 2));
      if (samples.capacity() * sizeof(float) >= kHugeFrom) huge_pages(samples.data(), samples.capacity() * sizeof(float));
    }
    samples.resize(at + frames);
    return samples.data() + at;
  }
  bool written(size_t) override { return true; }

  std::vector<float> samples;

 private:
  static constexpr size_t kHugeFrom = size_t(8) << 20, kProvidedFrom = size_t(64) << 20;  // bytes
  PagesAhead pages_;  // after the samples: joined before they are freed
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
