/*
 * Decodes an audio file with audio::read_mono into a sink that resamples each block to kSpeechRate
 * with libswresample and collects the float samples. read_mono calls start with the track's
 * details, then a room and written pair for each decoded block. After it returns,
 * load_speech_audio flushes the resampler with finish. Any fault becomes a short English message,
 * and a take past the 12-hour cap reads as too long.
 */
#include "audio_loader.h"

#include "audio/ffmpeg_input.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libswresample/swresample.h>
}

namespace cck {

namespace {

// 12 × 3600 × 16000 = 691,200,000 samples, about 2.8 GB of floats.
constexpr size_t kMaxSamples = size_t(12) * 3600 * kSpeechRate;

// The decoder's mono samples, converted to 16 kHz as they come.
class SpeechSink final : public audio::MonoSink {
 public:
  ~SpeechSink() override { swr_free(&swr_); }

  bool start(const audio::TrackInfo &track) override {
    AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
    return swr_alloc_set_opts2(&swr_, &mono, AV_SAMPLE_FMT_FLT, kSpeechRate, &mono, AV_SAMPLE_FMT_FLT,
                               int(track.rate), 0, nullptr) >= 0 &&
           swr_init(swr_) >= 0;
  }
  float *room(size_t frames) override {
    input_.resize(frames);
    return input_.data();
  }
  bool written(size_t frames) override { return convert(input_.data(), frames); }
  // What the converter still holds.
  bool finish() { return convert(nullptr, 0); }

  std::vector<float> samples;
  bool too_long = false;

 private:
  // swr_get_out_samples gives an upper bound for the buffered input plus this block. The vector
  // grows to that bound, swr_convert writes into it, and it shrinks to what came out. For example,
  // 4410 frames at 44.1 kHz give about 1600 samples. A null input with 0 frames drains what the
  // converter holds.
  bool convert(const float *in, size_t frames) {
    const int room = swr_get_out_samples(swr_, int(frames));
    if (room < 0) return false;
    const size_t at = samples.size();
    // The cap is tested against the upper bound, so too_long can be set just before the cap itself
    // is reached.
    if (at + size_t(room) > kMaxSamples) {
      too_long = true;
      return false;
    }
    samples.resize(at + size_t(room));
    auto *out = reinterpret_cast<uint8_t *>(samples.data() + at);
    const auto *from = reinterpret_cast<const uint8_t *>(in);
    const int got = swr_convert(swr_, &out, room, in ? &from : nullptr, int(frames));
    if (got < 0) return false;
    samples.resize(at + size_t(got));
    return true;
  }

  SwrContext *swr_ = nullptr;
  std::vector<float> input_;
};

// The three faults that fall through share one message, chosen by too_long.
const char *message_of(audio::InputFault fault, bool too_long) {
  switch (fault) {
    case audio::InputFault::Open: return "cannot open the audio file";
    case audio::InputFault::NotRegular: return "the audio path is not a regular file";
    case audio::InputFault::Probe: return "unreadable audio file";
    case audio::InputFault::NoTrack: return "no audio track";
    case audio::InputFault::Unsupported: return "unsupported audio format";
    case audio::InputFault::Read:
    case audio::InputFault::Corrupt:
    case audio::InputFault::Stopped: break;
  }
  return too_long ? "the audio file is too long" : "cannot decode the audio file";
}

}  // namespace

cc::Result<std::vector<float>> load_speech_audio(const std::string &path) {
  SpeechSink sink;
  const audio::InputResult read = audio::read_mono(path, sink);
  if (read.fault) return cc::fail(message_of(*read.fault, sink.too_long));
  if (!sink.finish()) return cc::fail(message_of(audio::InputFault::Stopped, sink.too_long));
  return std::move(sink.samples);
}

}  // namespace cck
