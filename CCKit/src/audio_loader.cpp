#include "audio_loader.h"

#include "audio/avio_file.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <mutex>

namespace cck {

namespace {

constexpr size_t kMaxSamples = size_t(12) * 3600 * kSpeechRate;

struct Session {
  int fd = -1;
  AVIOContext *io = nullptr;
  AVFormatContext *format = nullptr;
  AVCodecContext *codec = nullptr;
  SwrContext *swr = nullptr;
  AVPacket *packet = nullptr;
  AVFrame *frame = nullptr;
  ~Session() {
    av_frame_free(&frame);
    av_packet_free(&packet);
    swr_free(&swr);
    avcodec_free_context(&codec);
    avformat_close_input(&format);
    audio::close_fd_io(&io);
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

cc::Result<std::vector<float>> load_speech_audio(const std::string &path) {
  static std::once_flag quiet;
  std::call_once(quiet, [] { av_log_set_level(AV_LOG_QUIET); });

  Session s;
  s.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (s.fd < 0) return cc::fail("cannot open the audio file");
  struct stat st {};
  if (::fstat(s.fd, &st) != 0 || !S_ISREG(st.st_mode)) return cc::fail("the audio path is not a regular file");
  ::fcntl(s.fd, F_SETFL, ::fcntl(s.fd, F_GETFL) & ~O_NONBLOCK);

  s.io = audio::open_fd_io(&s.fd);
  if (!s.io) return cc::fail("out of memory");
  s.format = avformat_alloc_context();
  s.format->pb = s.io;
  if (avformat_open_input(&s.format, nullptr, nullptr, nullptr) < 0) return cc::fail("unreadable audio file");
  if (avformat_find_stream_info(s.format, nullptr) < 0) return cc::fail("unreadable audio file");
  const AVCodec *decoder = nullptr;
  const int stream = av_find_best_stream(s.format, AVMEDIA_TYPE_AUDIO, -1, -1, &decoder, 0);
  if (stream < 0 || !decoder) return cc::fail("no audio track");
  s.codec = avcodec_alloc_context3(decoder);
  if (!s.codec || avcodec_parameters_to_context(s.codec, s.format->streams[stream]->codecpar) < 0 ||
      avcodec_open2(s.codec, decoder, nullptr) < 0)
    return cc::fail("unsupported audio format");
  s.packet = av_packet_alloc();
  s.frame = av_frame_alloc();

  std::vector<float> samples;
  AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
  auto convert = [&](const AVFrame *frame) -> bool {
    if (!s.swr) {
      AVChannelLayout in_layout{};
      if (frame->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC || frame->ch_layout.nb_channels <= 0) {
        av_channel_layout_default(&in_layout, frame->ch_layout.nb_channels > 0 ? frame->ch_layout.nb_channels : 1);
      } else if (av_channel_layout_copy(&in_layout, &frame->ch_layout) < 0) {
        return false;
      }
      const int made = swr_alloc_set_opts2(&s.swr, &mono, AV_SAMPLE_FMT_FLT, kSpeechRate, &in_layout,
                                           AVSampleFormat(frame->format), frame->sample_rate, 0, nullptr);
      av_channel_layout_uninit(&in_layout);
      if (made < 0 || swr_init(s.swr) < 0) return false;
    }
    const int room = swr_get_out_samples(s.swr, frame ? frame->nb_samples : 0);
    if (room < 0) return false;
    const size_t at = samples.size();
    if (at + size_t(room) > kMaxSamples) return false;
    samples.resize(at + size_t(room));
    uint8_t *out = reinterpret_cast<uint8_t *>(samples.data() + at);
    const int got = swr_convert(s.swr, &out, room, frame ? const_cast<const uint8_t **>(frame->extended_data) : nullptr,
                                frame ? frame->nb_samples : 0);
    if (got < 0) return false;
    samples.resize(at + size_t(got));
    return true;
  };

  bool failed = false;
  auto drain = [&]() {
    while (avcodec_receive_frame(s.codec, s.frame) == 0) {
      if (!convert(s.frame)) failed = true;
      av_frame_unref(s.frame);
      if (failed) return;
    }
  };
  while (!failed && av_read_frame(s.format, s.packet) >= 0) {
    if (s.packet->stream_index == stream && avcodec_send_packet(s.codec, s.packet) >= 0) drain();
    av_packet_unref(s.packet);
  }
  if (!failed) {
    avcodec_send_packet(s.codec, nullptr);
    drain();
  }
  if (!failed && s.swr) failed = !convert(nullptr);
  if (failed)
    return cc::fail(samples.size() >= kMaxSamples ? "the audio file is too long" : "cannot decode the audio file");
  for (float &x : samples)
    if (!std::isfinite(x)) x = 0.0f;
  return samples;
}

}  // namespace cck
