#include "audio/aac_writer.h"

#include "audio/ffmpeg_quiet.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/mem.h>
}

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace audio {

struct AacWriter::State {
  AVFormatContext *muxer = nullptr;
  AVCodecContext *encoder = nullptr;
  AVStream *stream = nullptr;
  AVFrame *frame = nullptr;
  AVPacket *packet = nullptr;
  int channels = 1;
  std::vector<std::vector<float>> pending;  // per channel; samples before `consumed` are already encoded
  size_t consumed = 0;
  size_t waiting() const { return pending[0].size() - consumed; }
  // Drops what is encoded, once per write rather than once per frame.
  void compact() {
    for (auto &channel : pending) channel.erase(channel.begin(), channel.begin() + std::ptrdiff_t(consumed));
    consumed = 0;
  }
  int64_t next_pts = 0;
  bool header_written = false;
  bool finished = false;

  int fd = -1;
  bool owns_fd = false;
  AVIOContext *io = nullptr;  // writes through fd

  ~State() {
    av_packet_free(&packet);
    av_frame_free(&frame);
    avcodec_free_context(&encoder);
    if (muxer) {
      muxer->pb = nullptr;
      avformat_free_context(muxer);
    }
    close_io();
    if (owns_fd && fd >= 0) ::close(fd);
  }

  // Flushes and releases the byte stream; false when a write failed on the way.
  bool close_io() {
    if (!io) return true;
    avio_flush(io);
    const bool ok = io->error == 0;
    av_freep(&io->buffer);
    avio_context_free(&io);
    return ok;
  }

  static int write_fd(void *opaque, uint8_t *buf, int size) {
    const int out = static_cast<State *>(opaque)->fd;
    int done = 0;
    while (done < size) {
      const ssize_t n = ::write(out, buf + done, size_t(size - done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return AVERROR(n < 0 ? errno : EIO);
      done += int(n);
    }
    return size;
  }

  static int64_t seek_fd(void *opaque, int64_t offset, int whence) {
    const int out = static_cast<State *>(opaque)->fd;
    if (whence & AVSEEK_SIZE) {
      const off_t here = ::lseek(out, 0, SEEK_CUR), end = ::lseek(out, 0, SEEK_END);
      if (here < 0 || end < 0 || ::lseek(out, here, SEEK_SET) < 0) return AVERROR(errno);
      return int64_t(end);
    }
    const off_t at = ::lseek(out, offset, whence & ~AVSEEK_FORCE);
    return at < 0 ? AVERROR(errno) : int64_t(at);
  }

  // Moves every packet the encoder has ready into the file.
  bool drain() {
    int status;
    while ((status = avcodec_receive_packet(encoder, packet)) >= 0) {
      av_packet_rescale_ts(packet, encoder->time_base, stream->time_base);
      packet->stream_index = stream->index;
      if (av_interleaved_write_frame(muxer, packet) < 0) return false;
    }
    return status == AVERROR(EAGAIN) || status == AVERROR_EOF;
  }

  bool send(size_t frames) {
    av_frame_unref(frame);
    frame->nb_samples = int(frames);
    frame->format = encoder->sample_fmt;
    frame->sample_rate = encoder->sample_rate;
    if (av_channel_layout_copy(&frame->ch_layout, &encoder->ch_layout) < 0) return false;
    if (av_frame_get_buffer(frame, 0) < 0) return false;
    for (int c = 0; c < channels; ++c)
      std::copy_n(pending[c].begin() + std::ptrdiff_t(consumed), frames,
                  reinterpret_cast<float *>(frame->extended_data[c]));
    consumed += frames;
    frame->pts = next_pts;
    next_pts += int64_t(frames);
    return avcodec_send_frame(encoder, frame) >= 0 && drain();
  }
};

AacWriter::AacWriter(std::unique_ptr<State> state) : state_(std::move(state)) {}

AacWriter::~AacWriter() {
  // A writer dropped without finish() still closes its file, but nobody is left to hear how that went.
  (void)finish();
}

int AacWriter::channels() const { return state_->channels; }

namespace {

constexpr int kIoBuffer = 64 * 1024;

}  // namespace

cc::Result<std::unique_ptr<AacWriter>> AacWriter::create(const std::string &path, uint32_t rate, int channels,
                                                         int kbps) {
  auto s = std::make_unique<State>();
  s->fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (s->fd < 0) return cc::fail("err.encodeFailed");
  s->owns_fd = true;
  return open(std::move(s), rate, channels, kbps);
}

cc::Result<std::unique_ptr<AacWriter>> AacWriter::create(int fd, uint32_t rate, int channels, int kbps) {
  if (fd < 0) return cc::fail("err.encodeFailed");
  auto s = std::make_unique<State>();
  s->fd = fd;
  return open(std::move(s), rate, channels, kbps);
}

cc::Result<std::unique_ptr<AacWriter>> AacWriter::open(std::unique_ptr<State> s, uint32_t rate, int channels,
                                                       int kbps) {
  audio::ffmpeg_quiet();
  s->channels = std::clamp(channels == 0 ? 1 : channels, 1, 2);

  const AVOutputFormat *m4a = av_guess_format("ipod", nullptr, nullptr);
  const AVCodec *codec = avcodec_find_encoder_by_name("aac");
  if (!m4a || !codec || rate == 0 || rate > 0x7FFFFFFF) return cc::fail("err.encodeFailed");
  if (avformat_alloc_output_context2(&s->muxer, m4a, nullptr, nullptr) < 0) return cc::fail("err.encodeFailed");

  const int clamped_kbps = std::clamp(kbps, 64, 256);
  auto open_encoder = [&](int64_t bit_rate) {
    avcodec_free_context(&s->encoder);
    s->encoder = avcodec_alloc_context3(codec);
    if (!s->encoder) return AVERROR(ENOMEM);
    s->encoder->sample_fmt = AV_SAMPLE_FMT_FLTP;
    s->encoder->sample_rate = int(rate);
    av_channel_layout_default(&s->encoder->ch_layout, s->channels);
    s->encoder->time_base = AVRational{1, int(rate)};
    s->encoder->bit_rate = bit_rate;
    if (s->muxer->oformat->flags & AVFMT_GLOBALHEADER) s->encoder->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    return avcodec_open2(s->encoder, codec, nullptr);
  };
  if (const int status = open_encoder(int64_t(clamped_kbps) * 1000); status < 0) {
    // Only the bit rate was refused when the encoder opens with its own default.
    if (open_encoder(0) < 0) return cc::fail("err.encodeFailed");
    std::fprintf(stderr,
                 "[corvowave aac] kunde inte sätta bithastighet %d kbps (fel %d); använder kodarens standard\n",
                 clamped_kbps, status);
  }

  s->stream = avformat_new_stream(s->muxer, nullptr);
  if (!s->stream || avcodec_parameters_from_context(s->stream->codecpar, s->encoder) < 0)
    return cc::fail("err.encodeFailed");
  s->stream->time_base = s->encoder->time_base;
  if (::lseek(s->fd, 0, SEEK_SET) < 0 || ::ftruncate(s->fd, 0) != 0) return cc::fail("err.encodeFailed");
  auto *buffer = static_cast<uint8_t *>(av_malloc(kIoBuffer));
  if (!buffer) return cc::fail("err.encodeFailed");
  s->io = avio_alloc_context(buffer, kIoBuffer, 1, s.get(), nullptr, &State::write_fd,
                             &State::seek_fd);
  if (!s->io) {
    av_free(buffer);
    return cc::fail("err.encodeFailed");
  }
  s->muxer->pb = s->io;
  s->muxer->flags |= AVFMT_FLAG_CUSTOM_IO;
  if (avformat_write_header(s->muxer, nullptr) < 0) return cc::fail("err.encodeFailed");
  s->header_written = true;
  s->frame = av_frame_alloc();
  s->packet = av_packet_alloc();
  if (!s->frame || !s->packet) return cc::fail("err.encodeFailed");
  s->pending.assign(size_t(s->channels), {});
  return std::unique_ptr<AacWriter>(new AacWriter(std::move(s)));
}

cc::Status AacWriter::write(const float *interleaved, size_t frames) {
  State &s = *state_;
  if (s.finished) return cc::fail("err.encodeFailed");
  for (size_t i = 0; i < frames; ++i)
    for (int c = 0; c < s.channels; ++c) s.pending[c].push_back(interleaved[i * size_t(s.channels) + size_t(c)]);
  const auto frame_size = size_t(s.encoder->frame_size > 0 ? s.encoder->frame_size : 1024);
  while (s.waiting() >= frame_size)
    if (!s.send(frame_size)) return cc::fail("err.encodeFailed");
  s.compact();
  return {};
}

cc::Status AacWriter::finish() {
  State &s = *state_;
  if (s.finished) return {};
  s.finished = true;
  bool ok = true;
  if (s.waiting() > 0) ok = s.send(s.waiting());  // the encoder takes a short last frame
  ok = avcodec_send_frame(s.encoder, nullptr) >= 0 && s.drain() && ok;
  ok = av_write_trailer(s.muxer) == 0 && ok;
  s.muxer->pb = nullptr;
  ok = s.close_io() && ok;
  return ok ? cc::Status{} : cc::Status(cc::fail("err.encodeFailed"));
}

}  // namespace audio
