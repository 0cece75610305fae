#include "audio/decode.h"

#include "audio/avio_file.h"
#include "audio/ffmpeg_quiet.h"
#include "audio/wav.h"
#include "utf8.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/log.h>
}

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace audio {

void ffmpeg_quiet() {
  static std::once_flag once;
  std::call_once(once, [] { av_log_set_level(AV_LOG_QUIET); });
}

namespace {

constexpr int kMaxConsecutiveFailures = 8;
constexpr uint64_t kMaxSeconds = 12 * 3600;  // longer takes would only exhaust memory

// Everything FFmpeg hands out for one decode, released in the right order whatever way decoding ends.
struct Session {
  int fd = -1;
  AVIOContext *io = nullptr;
  AVFormatContext *format = nullptr;
  AVCodecContext *codec = nullptr;
  AVPacket *packet = nullptr;
  AVFrame *frame = nullptr;

  ~Session() {
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&codec);
    avformat_close_input(&format);
    close_fd_io(&io);
    if (fd >= 0) ::close(fd);
  }
};

template <class T>
float sample_at(const uint8_t *data, size_t index);
template <>
float sample_at<uint8_t>(const uint8_t *data, size_t index) {
  return (float(data[index]) - 128.0f) / 128.0f;
}
template <>
float sample_at<int16_t>(const uint8_t *data, size_t index) {
  return float(reinterpret_cast<const int16_t *>(data)[index]) / 32768.0f;
}
template <>
float sample_at<int32_t>(const uint8_t *data, size_t index) {
  return float(reinterpret_cast<const int32_t *>(data)[index]) / 2147483648.0f;
}
template <>
float sample_at<int64_t>(const uint8_t *data, size_t index) {
  return float(double(reinterpret_cast<const int64_t *>(data)[index]) / 9223372036854775808.0);
}
template <>
float sample_at<float>(const uint8_t *data, size_t index) {
  return reinterpret_cast<const float *>(data)[index];
}
template <>
float sample_at<double>(const uint8_t *data, size_t index) {
  return float(reinterpret_cast<const double *>(data)[index]);
}

// NaN and ±Inf become 0 here, where audio enters: one such sample would otherwise spread through every filter
// after it and end as silence in the export.
inline float finite_or_zero(float v) { return std::isfinite(v) ? v : 0.0f; }

// Each frame of the decoded buffer becomes the mean of its channels (in 32-bit floats).
template <class T>
void append_mean(const AVFrame *frame, bool planar, std::vector<float> &out) {
  const int channels = std::max(frame->ch_layout.nb_channels, 1);
  const size_t frames = size_t(frame->nb_samples);
  const size_t at = out.size();
  out.resize(at + frames);
  float *dst = out.data() + at;
  if (channels == 1) {
    for (size_t i = 0; i < frames; ++i) dst[i] = finite_or_zero(sample_at<T>(frame->extended_data[0], i));
    return;
  }
  for (size_t i = 0; i < frames; ++i) {
    float sum = 0.0f;
    for (int c = 0; c < channels; ++c)
      sum += finite_or_zero(planar ? sample_at<T>(frame->extended_data[c], i)
                                   : sample_at<T>(frame->data[0], i * channels + c));
    dst[i] = finite_or_zero(sum / float(channels));
  }
}

bool append_frame(const AVFrame *frame, std::vector<float> &out) {
  const auto format = AVSampleFormat(frame->format);
  const bool planar = av_sample_fmt_is_planar(format);
  switch (av_get_packed_sample_fmt(format)) {
    case AV_SAMPLE_FMT_U8: append_mean<uint8_t>(frame, planar, out); return true;
    case AV_SAMPLE_FMT_S16: append_mean<int16_t>(frame, planar, out); return true;
    case AV_SAMPLE_FMT_S32: append_mean<int32_t>(frame, planar, out); return true;
    case AV_SAMPLE_FMT_S64: append_mean<int64_t>(frame, planar, out); return true;
    case AV_SAMPLE_FMT_FLT: append_mean<float>(frame, planar, out); return true;
    case AV_SAMPLE_FMT_DBL: append_mean<double>(frame, planar, out); return true;
    default: return false;
  }
}

// Sends one packet (or the end-of-stream flush when packet is null) and collects every frame it yields.
// False when the packet could not be decoded.
bool decode_packet(Session &s, const AVPacket *packet, std::vector<float> &out) {
  int status = avcodec_send_packet(s.codec, packet);
  if (status < 0 && status != AVERROR(EAGAIN)) return false;
  bool ok = true;
  while ((status = avcodec_receive_frame(s.codec, s.frame)) >= 0) {
    if (!append_frame(s.frame, out)) ok = false;
    av_frame_unref(s.frame);
  }
  if (status != AVERROR(EAGAIN) && status != AVERROR_EOF) ok = false;
  return ok;
}

// The frame count the container states for the chosen track, when it states one. WAV headers are read directly;
// durations FFmpeg only estimated from the bit rate are no statement.
std::optional<uint64_t> stated_frames(const std::string &path, const AVFormatContext *format, const AVStream *stream,
                                      uint32_t rate) {
  if (std::strcmp(format->iformat->name, "wav") == 0) {
    auto info = wav::read_info(path);
    if (!info) return std::nullopt;
    return info->frames();
  }
  if (format->duration_estimation_method == AVFMT_DURATION_FROM_BITRATE) return std::nullopt;
  if (stream->duration == AV_NOPTS_VALUE || stream->duration <= 0) return std::nullopt;
  return uint64_t(av_rescale_q(stream->duration, stream->time_base, AVRational{1, int(rate)}));
}

// The most frames a file of this size can hold: exact for PCM, generous for compressed codecs (whose growth past
// the reservation only costs a reallocation).
uint64_t holdable_frames(const AVCodecParameters *par, const struct stat &st) {
  const uint64_t bytes = st.st_size > 0 ? uint64_t(st.st_size) : 0;
  const int bits = av_get_bits_per_sample(par->codec_id);
  const uint64_t channels = uint64_t(std::max(par->ch_layout.nb_channels, 1));
  if (bits >= 8) return bytes * 8 / (uint64_t(bits) * channels) + 1;
  return bytes * 8;
}

// The extension as a probe hint, only when it is valid UTF-8.
std::string probe_name(const std::string &path) {
  const std::string ext = std::filesystem::path(path).extension().string();
  if (ext.empty() || cc::utf8_sanitize(ext) != ext) return {};
  return path;
}

}  // namespace

Result<Signal> decode_mono(const std::string &path) {
  using R = Result<Signal>;
  ffmpeg_quiet();
  Session s;
  // Opened without blocking, so a FIFO named like a take cannot stall the worker waiting for a writer; only a
  // regular file is read.
  s.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (s.fd < 0) return R::fail("err.openFailed");
  struct stat st;
  if (::fstat(s.fd, &st) != 0 || !S_ISREG(st.st_mode)) return R::fail("err.openFailed");
  if (::fcntl(s.fd, F_SETFL, ::fcntl(s.fd, F_GETFL) & ~O_NONBLOCK) != 0) return R::fail("err.openFailed");

  s.io = open_fd_io(&s.fd);
  if (!s.io) return R::fail("err.badAudio");
  s.format = avformat_alloc_context();
  if (!s.format) return R::fail("err.badAudio");
  s.format->pb = s.io;
  s.format->flags |= AVFMT_FLAG_CUSTOM_IO;
  // Encoder delay and padding stay in the output: no edit lists applied.
  AVDictionary *options = nullptr;
  av_dict_set(&options, "ignore_editlist", "1", 0);
  const std::string hint = probe_name(path);
  int status = avformat_open_input(&s.format, hint.c_str(), nullptr, &options);
  av_dict_free(&options);
  if (status < 0) return R::fail("err.badAudio");  // the context is already freed
  if (avformat_find_stream_info(s.format, nullptr) < 0) return R::fail("err.badAudio");

  int track = -1;
  for (unsigned i = 0; i < s.format->nb_streams; ++i) {
    const AVCodecParameters *par = s.format->streams[i]->codecpar;
    if (par->codec_type == AVMEDIA_TYPE_AUDIO && par->codec_id != AV_CODEC_ID_NONE && par->sample_rate > 0) {
      track = int(i);
      break;
    }
  }
  if (track < 0) track = av_find_best_stream(s.format, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
  if (track < 0) return R::fail("err.noTrack");
  AVStream *stream = s.format->streams[track];

  const AVCodec *decoder = avcodec_find_decoder(stream->codecpar->codec_id);
  if (!decoder) return R::fail("err.unsupportedFormat");
  s.codec = avcodec_alloc_context3(decoder);
  if (!s.codec || avcodec_parameters_to_context(s.codec, stream->codecpar) < 0)
    return R::fail("err.unsupportedFormat");
  s.codec->pkt_timebase = stream->time_base;
  s.codec->err_recognition = 0;                       // no checksum verification
  s.codec->flags2 |= AV_CODEC_FLAG2_SKIP_MANUAL;      // report, never trim, priming and padding
  if (avcodec_open2(s.codec, decoder, nullptr) < 0) return R::fail("err.unsupportedFormat");
  const uint32_t rate = stream->codecpar->sample_rate > 0 ? uint32_t(stream->codecpar->sample_rate) : 44100;

  s.packet = av_packet_alloc();
  s.frame = av_frame_alloc();
  if (!s.packet || !s.frame) return R::fail("err.badAudio");

  std::vector<float> samples;
  const uint64_t max_samples = kMaxSeconds * rate;
  if (stream->duration != AV_NOPTS_VALUE && stream->duration > 0) {
    // Growing a long take by doubling would briefly need twice its size. The header's claim is only believed as
    // far as the file can hold it: a short file claiming days must not reserve gigabytes.
    const auto expected = uint64_t(av_rescale_q(stream->duration, stream->time_base, AVRational{1, int(rate)}));
    samples.reserve(size_t(std::min({expected + rate, max_samples, holdable_frames(stream->codecpar, st)})));
  }
  int failures = 0;
  for (;;) {
    status = av_read_frame(s.format, s.packet);
    if (status < 0) {
      if (status == AVERROR_EOF || avio_feof(s.format->pb)) break;
      return R::fail("err.badAudio");
    }
    if (s.packet->stream_index != track) {
      av_packet_unref(s.packet);
      continue;
    }
    const bool decoded = decode_packet(s, s.packet, samples);
    av_packet_unref(s.packet);
    if (decoded) {
      failures = 0;
    } else if (++failures >= kMaxConsecutiveFailures) {
      return R::fail("err.badAudio");
    }
    if (samples.size() > max_samples) return R::fail("err.badAudio");
  }
  decode_packet(s, nullptr, samples);  // frames the decoder still holds
  if (samples.size() > max_samples) return R::fail("err.badAudio");

  if (samples.empty()) return R::fail("err.decodeFailed");
  if (rate == 0) return R::fail("err.badAudio");
  if (auto stated = stated_frames(path, s.format, stream, rate)) {
    const uint64_t n = *stated;
    if (n > 10ull * rate && (uint64_t(samples.size()) + 2ull * rate) * 100 < 95 * n)
      return R::fail("err.truncatedAudio");
  }
  return R::ok(Signal{std::move(samples), rate});
}

}  // namespace audio
