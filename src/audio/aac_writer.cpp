#include "audio/aac_writer.h"

#include "audio/ffmpeg_quiet.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
#include <libavutil/mem.h>
}

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include "side_by_side.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace audio {

namespace {

// One AAC encoder with its frame and packet.
struct Encoder {
  AVCodecContext *ctx = nullptr;
  AVFrame *frame = nullptr;
  AVPacket *packet = nullptr;
  int channels = 1;

  Encoder() = default;
  Encoder(const Encoder &) = delete;
  Encoder &operator=(const Encoder &) = delete;
  ~Encoder() {
    av_packet_free(&packet);
    av_frame_free(&frame);
    avcodec_free_context(&ctx);
  }

  int open(const AVCodec *codec, uint32_t rate, int channel_count, int64_t bit_rate, bool global_header) {
    avcodec_free_context(&ctx);
    channels = channel_count;
    ctx = avcodec_alloc_context3(codec);
    if (!ctx) return AVERROR(ENOMEM);
    ctx->sample_fmt = AV_SAMPLE_FMT_FLTP;
    ctx->sample_rate = int(rate);
    av_channel_layout_default(&ctx->ch_layout, channels);
    ctx->time_base = AVRational{1, int(rate)};
    ctx->bit_rate = bit_rate;
    if (global_header) ctx->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    if (const int status = avcodec_open2(ctx, codec, nullptr); status < 0) return status;
    if (!frame) frame = av_frame_alloc();
    if (!packet) packet = av_packet_alloc();
    return frame && packet ? 0 : AVERROR(ENOMEM);
  }

  size_t frame_size() const { return ctx->frame_size > 0 ? size_t(ctx->frame_size) : 1024; }

  // Sends `frames` interleaved frames stamped `pts` (the end of the stream when `interleaved` is null), then hands
  // every packet the encoder has ready to `take`, which must release it; false when the encoder or `take` fails.
  template <typename Take>
  bool send(const float *interleaved, size_t frames, int64_t pts, const Take &take) {
    int status;
    if (interleaved) {
      av_frame_unref(frame);
      frame->nb_samples = int(frames);
      frame->format = ctx->sample_fmt;
      frame->sample_rate = ctx->sample_rate;
      if (av_channel_layout_copy(&frame->ch_layout, &ctx->ch_layout) < 0) return false;
      if (av_frame_get_buffer(frame, 0) < 0) return false;
      for (int c = 0; c < channels; ++c) {
        auto *plane = reinterpret_cast<float *>(frame->extended_data[c]);
        for (size_t i = 0; i < frames; ++i) plane[i] = interleaved[i * size_t(channels) + size_t(c)];
      }
      frame->pts = pts;
      status = avcodec_send_frame(ctx, frame);
    } else {
      status = avcodec_send_frame(ctx, nullptr);
    }
    if (status < 0) return false;
    while ((status = avcodec_receive_packet(ctx, packet)) >= 0)
      if (!take(packet)) return false;
    return status == AVERROR(EAGAIN) || status == AVERROR_EOF;
  }
};

// A piece's packets, kept in the order they came until the pieces before them are in the file: their bytes end to
// end, each with its stamps (a packet with side data is kept whole).
class Packets {
 public:
  Packets() = default;
  Packets(const Packets &) = delete;
  Packets &operator=(const Packets &) = delete;
  ~Packets() {
    for (Entry &entry : entries_) av_packet_free(&entry.whole);
  }

  void reserve(size_t bytes) { bytes_.reserve(bytes); }

  // Takes the packet's contents over.
  bool keep(AVPacket *packet) {
    Entry entry{packet->pts, packet->dts, packet->duration, bytes_.size(), packet->size, packet->flags, nullptr};
    if (packet->side_data_elems > 0) {
      if (!(entry.whole = av_packet_alloc())) return false;
      av_packet_move_ref(entry.whole, packet);
    } else {
      bytes_.insert(bytes_.end(), packet->data, packet->data + packet->size);
      av_packet_unref(packet);
    }
    entries_.push_back(entry);
    return true;
  }

  // Hands every packet, in order, to `write` (which takes the packet's contents over).
  template <typename Write>
  bool replay(AVPacket *scratch, const Write &write) {
    for (Entry &entry : entries_) {
      if (entry.whole) {
        if (!write(entry.whole)) return false;
        continue;
      }
      if (av_new_packet(scratch, entry.size) < 0) return false;
      std::copy_n(bytes_.data() + entry.offset, size_t(entry.size), scratch->data);
      scratch->pts = entry.pts;
      scratch->dts = entry.dts;
      scratch->duration = entry.duration;
      scratch->flags = entry.flags;
      if (!write(scratch)) return false;
    }
    return true;
  }

 private:
  struct Entry {
    int64_t pts, dts, duration;
    size_t offset;
    int size, flags;
    AVPacket *whole;
  };
  std::vector<uint8_t> bytes_;
  std::vector<Entry> entries_;
};

}  // namespace

struct AacWriter::State {
  AVFormatContext *muxer = nullptr;
  Encoder encoder;
  const AVCodec *codec = nullptr;
  int64_t bit_rate = 0;  // as the encoder took it
  bool global_header = false;  // the muxer wants the encoder's header apart
  AVStream *stream = nullptr;
  int channels = 1;
  bool finished = false;

  int fd = -1;
  bool owns_fd = false;
  AVIOContext *io = nullptr;  // writes through fd

  ~State() {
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

  // Puts one packet of an encoder into the file (the muxer takes it over).
  bool write_packet(AVPacket *packet) {
    av_packet_rescale_ts(packet, encoder.ctx->time_base, stream->time_base);
    packet->stream_index = stream->index;
    return av_interleaved_write_frame(muxer, packet) >= 0;
  }

  // Writes the file's index and closes the byte stream; the encoder is done with.
  bool close_file() {
    finished = true;
    bool ok = av_write_trailer(muxer) == 0;
    muxer->pb = nullptr;
    return close_io() && ok;
  }
};

AacWriter::AacWriter(std::unique_ptr<State> state) : state_(std::move(state)) {}

AacWriter::~AacWriter() {
  // A writer dropped without finish() still closes its file, but nobody is left to hear how that went.
  (void)finish();
}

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
  s->global_header = s->muxer->oformat->flags & AVFMT_GLOBALHEADER;
  s->codec = codec;
  s->bit_rate = int64_t(clamped_kbps) * 1000;
  if (const int status = s->encoder.open(codec, rate, s->channels, s->bit_rate, s->global_header); status < 0) {
    // Only the bit rate was refused when the encoder opens with its own default.
    s->bit_rate = 0;
    if (s->encoder.open(codec, rate, s->channels, 0, s->global_header) < 0) return cc::fail("err.encodeFailed");
    std::fprintf(stderr,
                 "[corvowave aac] kunde inte sätta bithastighet %d kbps (fel %d); använder kodarens standard\n",
                 clamped_kbps, status);
  }

  s->stream = avformat_new_stream(s->muxer, nullptr);
  if (!s->stream || avcodec_parameters_from_context(s->stream->codecpar, s->encoder.ctx) < 0)
    return cc::fail("err.encodeFailed");
  s->stream->time_base = s->encoder.ctx->time_base;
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
  // The muxer would hand each packet (a few hundred bytes) to the descriptor as a write of its own; filling the
  // buffer first writes the same bytes with a hundredth of the calls.
  s->muxer->flush_packets = 0;
  // The index goes before the audio ("faststart"), so a player reading from the start plays at once instead of
  // fetching the file's end first. The muxer moves it there at the end by reading the file back through a name of
  // its own: the descriptor's entry in /proc, a reader of its own apart from our writing offset. Without one the
  // index stays at the end, as it always was.
  AVDictionary *options = nullptr;
  const std::string reread = "/proc/self/fd/" + std::to_string(s->fd);
  if (::access(reread.c_str(), R_OK) == 0) {
    s->muxer->url = av_strdup(reread.c_str());
    if (s->muxer->url) av_dict_set(&options, "movflags", "+faststart", 0);
  }
  const int header = avformat_write_header(s->muxer, &options);
  av_dict_free(&options);
  if (header < 0) return cc::fail("err.encodeFailed");
  return std::unique_ptr<AacWriter>(new AacWriter(std::move(s)));
}


namespace {

// Frames handed to an encoder between two looks at the cancel flag.
constexpr size_t kChunk = 16384;
// Below this a signal is encoded in one piece, as it always was.
constexpr double kPartedFromSeconds = 120.0;
constexpr double kShortestPartSeconds = 30.0;
// A piece's encoder starts this many frames before the piece, so its rate control and its choice of window have
// settled on the signal when the piece's first packet is made, and stops this many after it: the encoder looks one
// frame ahead of the block it transforms, which reaches a frame past the packet.
constexpr size_t kLeadInFrames = 96;
constexpr size_t kTailFrames = 4;

// The encoder's frame: AAC codes 1024 frames per packet.
constexpr size_t kAacFrame = 1024;

// Where piece j starts on the encoder's frame grid; piece `parts` starts at the end.
size_t piece_start(size_t j, size_t parts, size_t frames, size_t grid) {
  if (j >= parts) return frames;
  return size_t(double(frames) * double(j) / double(parts) / double(grid)) * grid;
}

// The pieces a signal is really cut into: each longer than the lead-in and tail around it, or one piece.
unsigned pieces_within(unsigned parts, size_t frames, size_t grid) {
  return unsigned(std::clamp<size_t>(std::min<size_t>(parts, frames / (grid * 4 * (kLeadInFrames + kTailFrames))),
                                     1, std::max(parts, 1u)));
}

}  // namespace

unsigned AacWriter::parts_for(size_t frames, uint32_t rate) {
  if (rate == 0 || double(frames) < kPartedFromSeconds * rate) return 1;
  const auto longest = size_t(double(frames) / (kShortestPartSeconds * rate));
  return unsigned(std::clamp<size_t>(std::min<size_t>(cc::side_by_side_width(), longest), 1, 8));
}

std::vector<size_t> AacWriter::joins(size_t frames, unsigned parts) {
  parts = pieces_within(parts, frames, kAacFrame);
  std::vector<size_t> out;
  for (unsigned j = 1; j < parts; ++j) out.push_back(piece_start(j, parts, frames, kAacFrame));
  return out;
}

cc::Status AacWriter::encode(const float *interleaved, size_t frames, const std::function<void(size_t)> &encoded,
                             const std::function<bool()> &cancelled, unsigned parts) {
  State &s = *state_;
  if (s.finished) return cc::fail("err.encodeFailed");
  const auto rate = uint32_t(s.encoder.ctx->sample_rate);
  if (parts == 0) parts = parts_for(frames, rate);
  const size_t grid = s.encoder.frame_size();
  parts = pieces_within(parts, frames, grid);
  const auto channels = size_t(s.channels);

  std::atomic<size_t> done{0};
  std::atomic<bool> stopped{false};
  const std::thread::id caller = std::this_thread::get_id();
  struct Piece {
    std::unique_ptr<Packets> kept = std::make_unique<Packets>();  // piece 0 writes straight into the file instead
    bool ok = true;
    bool was_cancelled = false;
    bool ended = false;  // under `order`
    int64_t first_pts = INT64_MIN, last_pts = INT64_MIN;
    bool contiguous = true;
  };
  std::vector<Piece> pieces(parts);
  // The file takes the pieces in order, each as soon as it and every piece before it have ended, so only the
  // pieces after the slowest are left to write once it ends. `order` guards the muxer after piece 0 ends.
  std::mutex order;
  size_t written = 0;  // pieces in the file
  bool in_file = true;  // every piece written so far is whole and joins the one before it
  auto write_ended = [&] {
    for (; written < parts && pieces[written].ended; ++written) {
      Piece &piece = pieces[written];
      // Each piece takes up exactly where the one before it ended.
      in_file = in_file && piece.ok && piece.contiguous &&
                (written == 0 || (piece.first_pts == int64_t(piece_start(written, parts, frames, grid)) &&
                                  pieces[written - 1].last_pts == piece.first_pts - int64_t(grid)));
      if (in_file && written > 0)
        in_file = piece.kept->replay(s.encoder.packet, [&](AVPacket *packet) { return s.write_packet(packet); });
      piece.kept.reset();
    }
  };

  const cc::Status ran = cc::run_side_by_side(parts, [&](size_t j) {
    Piece &piece = pieces[j];
    const size_t own_from = piece_start(j, parts, frames, grid), own_to = piece_start(j + 1, parts, frames, grid);
    const bool last = j + 1 == parts;
    const size_t from = j == 0 ? 0 : own_from - kLeadInFrames * grid;
    const size_t to = last ? frames : std::min(frames, own_to + kTailFrames * grid);
    // Packets are stamped with where their block starts in the signal; the piece keeps those of its own frames.
    const int64_t keep_from = j == 0 ? INT64_MIN : int64_t(own_from);
    const int64_t keep_to = last ? INT64_MAX : int64_t(own_to);

    Encoder fresh;
    Encoder &encoder = j == 0 ? s.encoder : fresh;
    if (j != 0) {
      // The file's header describes every piece: each encoder must write the same one.
      piece.ok = encoder.open(s.codec, rate, s.channels, s.bit_rate, s.global_header) >= 0 &&
                 encoder.ctx->extradata_size == s.encoder.ctx->extradata_size &&
                 std::equal(encoder.ctx->extradata, encoder.ctx->extradata + encoder.ctx->extradata_size,
                            s.encoder.ctx->extradata);
      if (!piece.ok) {
        stopped = true;
        return;
      }
      // Room for the piece's packets at the bit rate asked for, with some to spare.
      const double bits_per_second = double(s.bit_rate > 0 ? s.bit_rate : 256000);
      piece.kept->reserve(size_t(double(own_to - own_from) / rate * bits_per_second / 8 * 1.1));
    }
    auto take = [&](AVPacket *packet) {
      if (packet->pts < keep_from || packet->pts >= keep_to) {
        av_packet_unref(packet);
        return true;
      }
      if (piece.last_pts != INT64_MIN && packet->pts != piece.last_pts + int64_t(grid)) piece.contiguous = false;
      if (piece.first_pts == INT64_MIN) piece.first_pts = packet->pts;
      piece.last_pts = packet->pts;
      return j == 0 ? s.write_packet(packet) : piece.kept->keep(packet);
    };

    for (size_t at = from; at < to && piece.ok;) {
      if (stopped) {  // another piece failed or heard the cancel
        piece.ok = false;
        break;
      }
      if (cancelled && cancelled()) {
        piece.was_cancelled = true;
        piece.ok = false;
        break;
      }
      const size_t chunk_from = at, chunk_end = std::min(to, at + kChunk);
      for (; at < chunk_end && piece.ok; at += grid)
        piece.ok = encoder.send(interleaved + at * channels, std::min(grid, to - at), int64_t(at), take);
      // Progress counts each piece's own frames once.
      const size_t a = std::max(chunk_from, own_from), b = std::min(std::min(at, to), own_to);
      if (b > a) done += b - a;
      if (encoded && std::this_thread::get_id() == caller) encoded(done.load());
    }
    if (piece.ok && last) piece.ok = encoder.send(nullptr, 0, 0, take);
    if (!piece.ok) stopped = true;
    std::lock_guard guard(order);
    piece.ended = true;
    if (!stopped) write_ended();
  });

  bool ok = ran.ok(), was_cancelled = false;
  for (const Piece &piece : pieces) was_cancelled = was_cancelled || piece.was_cancelled;
  // A piece that threw never said it ended; nothing after it is written.
  ok = ok && !stopped && written == parts && in_file;
  // The file is closed either way; what was cut short is dropped by the caller.
  ok = s.close_file() && ok;
  if (was_cancelled) return cc::fail("err.cancelled");
  if (!ok) return cc::fail("err.encodeFailed");
  if (encoded) encoded(frames);
  return {};
}

cc::Status AacWriter::finish() {
  State &s = *state_;
  if (s.finished) return {};
  bool ok = s.encoder.send(nullptr, 0, 0, [&](AVPacket *packet) { return s.write_packet(packet); });
  ok = s.close_file() && ok;
  return ok ? cc::Status{} : cc::Status(cc::fail("err.encodeFailed"));
}

}  // namespace audio
