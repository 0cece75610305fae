#include "audio/ffmpeg_input.h"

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
#include <type_traits>
#include <unistd.h>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace audio {

void ffmpeg_quiet() {
  static std::once_flag once;
  std::call_once(once, [] { av_log_set_level(AV_LOG_QUIET); });
}

namespace {

constexpr int kMaxConsecutiveFailures = 8;

// Everything FFmpeg hands out for one file, released in the right order whatever way reading ends.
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
inline float sample_at(const uint8_t *data, size_t index) {
  const T v = reinterpret_cast<const T *>(data)[index];
  if constexpr (std::is_same_v<T, uint8_t>) return (float(v) - 128.0f) / 128.0f;
  if constexpr (std::is_same_v<T, int16_t>) return float(v) / 32768.0f;
  if constexpr (std::is_same_v<T, int32_t>) return float(v) / 2147483648.0f;
  if constexpr (std::is_same_v<T, int64_t>) return float(double(v) / 9223372036854775808.0);
  if constexpr (std::is_same_v<T, float>) return v;
  if constexpr (std::is_same_v<T, double>) return float(v);
}

// Integer samples are always within full scale; float ones may be anything.
template <class T>
constexpr bool kCanBeImplausible = std::is_floating_point_v<T>;

// NaN (which fails every comparison), ±Inf and absurd magnitudes become 0; `repaired` counts them.
inline float plausible(float v, uint64_t &repaired) {
  const bool ok = std::fabs(v) <= kPlausibleSample;
  repaired += !ok;
  return ok ? v : 0.0f;
}

// How one channel's samples go into the mono frames: as they are (a single channel), as the start of each frame's
// sum, or added to it.
enum class Into { Store, First, Add };

template <Into M>
inline float into(float sum, float v) {
  if constexpr (M == Into::Store) return v;
  if constexpr (M == Into::First) return 0.0f + v;  // as a sum started at 0 gives it (+0 for −0)
  return sum + v;
}

template <class T, Into M>
size_t channel_scalar(const uint8_t *src, size_t from, size_t frames, float *dst, uint64_t &repaired) {
  for (size_t i = from; i < frames; ++i) {
    float v = sample_at<T>(src, i);
    if constexpr (kCanBeImplausible<T>) v = plausible(v, repaired);
    dst[i] = into<M>(dst[i], v);
  }
  return frames;
}

#if defined(__SSE2__)
template <Into M>
inline void store4(float *dst, __m128 v) {
  if constexpr (M == Into::Store) _mm_storeu_ps(dst, v);
  if constexpr (M == Into::First) _mm_storeu_ps(dst, _mm_add_ps(_mm_setzero_ps(), v));
  if constexpr (M == Into::Add) _mm_storeu_ps(dst, _mm_add_ps(_mm_loadu_ps(dst), v));
}

// Four frames at a time with the very operations of the scalar loop (the same conversion, division, test and sum),
// so every sample comes out bit for bit the same; the frames left over go the scalar way. Returns the frames done.
template <class T, Into M>
size_t channel_sse(const uint8_t *src, size_t frames, float *dst, uint64_t &repaired) {
  size_t i = 0;
  if constexpr (std::is_same_v<T, float>) {
    const float *x = reinterpret_cast<const float *>(src);
    const __m128 magnitude = _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff)), limit = _mm_set1_ps(kPlausibleSample);
    __m128i kept = _mm_setzero_si128();  // per lane: how many samples passed (a passing lane's mask is −1)
    for (; i + 4 <= frames; i += 4) {
      const __m128 v = _mm_loadu_ps(x + i);
      const __m128 ok = _mm_cmple_ps(_mm_and_ps(v, magnitude), limit);  // false for NaN
      kept = _mm_sub_epi32(kept, _mm_castps_si128(ok));
      store4<M>(dst + i, _mm_and_ps(v, ok));
    }
    alignas(16) uint32_t lanes[4];
    _mm_store_si128(reinterpret_cast<__m128i *>(lanes), kept);
    repaired += i - (uint64_t(lanes[0]) + lanes[1] + lanes[2] + lanes[3]);
  } else if constexpr (std::is_same_v<T, int16_t>) {
    const __m128 scale = _mm_set1_ps(32768.0f);
    for (; i + 4 <= frames; i += 4) {
      const __m128i four = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(src + 2 * i));
      const __m128i wide = _mm_srai_epi32(_mm_unpacklo_epi16(four, four), 16);
      store4<M>(dst + i, _mm_div_ps(_mm_cvtepi32_ps(wide), scale));
    }
  } else if constexpr (std::is_same_v<T, int32_t>) {
    const __m128 scale = _mm_set1_ps(2147483648.0f);
    for (; i + 4 <= frames; i += 4) {
      const __m128i four = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + 4 * i));
      store4<M>(dst + i, _mm_div_ps(_mm_cvtepi32_ps(four), scale));
    }
  }
  return i;
}
#endif

// One channel's run of samples into the mono frames.
template <class T, Into M>
void channel(const uint8_t *src, size_t frames, float *dst, uint64_t &repaired) {
  size_t done = 0;
#if defined(__SSE2__)
  done = channel_sse<T, M>(src, frames, dst, repaired);
#endif
  channel_scalar<T, M>(src, done, frames, dst, repaired);
}

// Each frame becomes the mean of its channels (in 32-bit floats), written to dst. Packed samples are all in
// planes[0]; planar ones have one plane per channel.
template <class T>
void fold(const uint8_t *const *planes, bool planar, int channels, size_t frames, float *dst, uint64_t &repaired) {
  if (channels == 1) {
    channel<T, Into::Store>(planes[0], frames, dst, repaired);
    return;
  }
  if (planar) {
    // Channel after channel over the whole run: each frame still adds its channels in order, from a sum of 0.
    channel<T, Into::First>(planes[0], frames, dst, repaired);
    for (int c = 1; c < channels; ++c) channel<T, Into::Add>(planes[c], frames, dst, repaired);
    const float count = float(channels);
    for (size_t i = 0; i < frames; ++i) dst[i] = dst[i] / count;
    return;
  }
  for (size_t i = 0; i < frames; ++i) {
    float sum = 0.0f;
    for (int c = 0; c < channels; ++c) {
      const float v = sample_at<T>(planes[0], i * channels + c);
      sum += kCanBeImplausible<T> ? plausible(v, repaired) : v;
    }
    dst[i] = sum / float(channels);
  }
}

// False for a sample format no decoder should produce.
bool fold_samples(AVSampleFormat format, const uint8_t *const *planes, int channels, size_t frames, float *dst,
                  uint64_t &repaired) {
  const bool planar = av_sample_fmt_is_planar(format);
  channels = std::max(channels, 1);
  switch (av_get_packed_sample_fmt(format)) {
    case AV_SAMPLE_FMT_U8: fold<uint8_t>(planes, planar, channels, frames, dst, repaired); return true;
    case AV_SAMPLE_FMT_S16: fold<int16_t>(planes, planar, channels, frames, dst, repaired); return true;
    case AV_SAMPLE_FMT_S32: fold<int32_t>(planes, planar, channels, frames, dst, repaired); return true;
    case AV_SAMPLE_FMT_S64: fold<int64_t>(planes, planar, channels, frames, dst, repaired); return true;
    case AV_SAMPLE_FMT_FLT: fold<float>(planes, planar, channels, frames, dst, repaired); return true;
    case AV_SAMPLE_FMT_DBL: fold<double>(planes, planar, channels, frames, dst, repaired); return true;
    default: return false;
  }
}

bool known_format(int format) {
  switch (av_get_packed_sample_fmt(AVSampleFormat(format))) {
    case AV_SAMPLE_FMT_U8:
    case AV_SAMPLE_FMT_S16:
    case AV_SAMPLE_FMT_S32:
    case AV_SAMPLE_FMT_S64:
    case AV_SAMPLE_FMT_FLT:
    case AV_SAMPLE_FMT_DBL: return true;
    default: return false;
  }
}

enum class Packet { Decoded, Failed, Stopped };

// Sends one packet (or the end-of-stream flush when packet is null) and hands every frame it yields to the sink.
Packet decode_packet(Session &s, const AVPacket *packet, MonoSink &sink, uint64_t &repaired) {
  int status = avcodec_send_packet(s.codec, packet);
  if (status < 0 && status != AVERROR(EAGAIN)) return Packet::Failed;
  bool ok = true;
  while ((status = avcodec_receive_frame(s.codec, s.frame)) >= 0) {
    const size_t frames = size_t(std::max(s.frame->nb_samples, 0));
    if (!known_format(s.frame->format)) {
      ok = false;
    } else if (frames > 0) {
      float *dst = sink.room(frames);
      if (!dst) return Packet::Stopped;
      fold_samples(AVSampleFormat(s.frame->format), s.frame->extended_data, s.frame->ch_layout.nb_channels, frames,
                   dst, repaired);
      if (!sink.written(frames)) return Packet::Stopped;
    }
    av_frame_unref(s.frame);
  }
  if (status != AVERROR(EAGAIN) && status != AVERROR_EOF) ok = false;
  return ok ? Packet::Decoded : Packet::Failed;
}

// The most frames a file of this size can hold: exact for PCM, generous for compressed codecs.
uint64_t holdable_frames(const AVCodecParameters *par, uint64_t bytes) {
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

// The FFmpeg sample format of a plain PCM or float WAV file, as its WAV reader and PCM decoders give it (24-bit
// samples widened to 32 bits), or none for any other file.
std::optional<AVSampleFormat> plain_wav_format(const wav::Info &info) {
  if (!info.data_size || *info.data_size == 0 || info.rate == 0 || info.channels == 0 || info.channels > 64)
    return std::nullopt;
  if (info.block_align != uint32_t(info.channels) * (info.bits_per_sample / 8u) || info.bits_per_sample % 8 != 0)
    return std::nullopt;
  if (info.format == wav::kFormatFloat) {
    if (info.bits_per_sample == 32) return AV_SAMPLE_FMT_FLT;
    if (info.bits_per_sample == 64) return AV_SAMPLE_FMT_DBL;
  } else if (info.format == wav::kFormatPcm) {
    switch (info.bits_per_sample) {
      case 8: return AV_SAMPLE_FMT_U8;
      case 16: return AV_SAMPLE_FMT_S16;
      case 24:
      case 32: return AV_SAMPLE_FMT_S32;
    }
  }
  return std::nullopt;
}

// Plain PCM and float WAV files (every take this program records) are read straight from the file, in large
// blocks: the very samples FFmpeg's WAV reader and PCM decoders give, without a packet, a decoded frame and a copy
// for every few kilobytes. A data chunk longer than the file ends with the file; a partial last frame is dropped.
InputResult read_plain_wav(int fd, const wav::Info &info, AVSampleFormat format, uint64_t file_size,
                           MonoSink &sink) {
  InputResult result;
  const size_t block = info.block_align;
  const uint64_t available = file_size > info.data_offset ? file_size - info.data_offset : 0;
  const uint64_t frames = std::min(*info.data_size, available) / block;

  TrackInfo track;
  track.rate = info.rate;
  track.stated_frames = *info.data_size / block;
  track.wav = true;
  track.holdable_frames = frames + 1;
  track.holdable_exact = true;
  if (!sink.start(track)) {
    result.fault = InputFault::Stopped;
    return result;
  }
  const bool widen = info.bits_per_sample == 24;
  constexpr size_t kFrames = size_t(1) << 15;
  std::vector<uint8_t> raw(kFrames * block);
  std::vector<int32_t> wide(widen ? kFrames * info.channels : 0);
  for (uint64_t done = 0; done < frames;) {
    const size_t count = size_t(std::min<uint64_t>(kFrames, frames - done));
    const size_t bytes = count * block;
    size_t got = 0;
    while (got < bytes) {
      const ssize_t n = ::pread(fd, raw.data() + got, bytes - got, off_t(info.data_offset + done * block + got));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        result.fault = InputFault::Read;
        return result;
      }
      if (n == 0) break;  // the file shrank meanwhile: what is there is all there is
      got += size_t(n);
    }
    const size_t whole = got / block;
    if (whole == 0) break;
    const uint8_t *samples = raw.data();
    if (widen) {
      for (size_t i = 0; i < whole * info.channels; ++i) {
        const uint8_t *b = raw.data() + 3 * i;
        wide[i] = int32_t(uint32_t(b[0]) << 8 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 24);
      }
      samples = reinterpret_cast<const uint8_t *>(wide.data());
    }
    float *dst = sink.room(whole);
    if (!dst) {
      result.fault = InputFault::Stopped;
      return result;
    }
    fold_samples(format, &samples, info.channels, whole, dst, result.repaired);
    if (!sink.written(whole)) {
      result.fault = InputFault::Stopped;
      return result;
    }
    done += whole;
    if (whole < count) break;
  }
  return result;
}

}  // namespace

InputResult read_mono(const std::string &path, MonoSink &sink) {
  ffmpeg_quiet();
  InputResult result;
  auto fault = [&result](InputFault f) {
    result.fault = f;
    return result;
  };
  Session s;
  // Opened without blocking, so a FIFO named like a take cannot stall the worker waiting for a writer; only a
  // regular file is read.
  s.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (s.fd < 0) return fault(InputFault::Open);
  struct stat st;
  if (::fstat(s.fd, &st) != 0) return fault(InputFault::Open);
  if (!S_ISREG(st.st_mode)) return fault(InputFault::NotRegular);
  if (::fcntl(s.fd, F_SETFL, ::fcntl(s.fd, F_GETFL) & ~O_NONBLOCK) != 0) return fault(InputFault::Open);
  if (const auto header = wav::read_info(s.fd)) {
    if (const auto format = plain_wav_format(*header))
      return read_plain_wav(s.fd, *header, *format, st.st_size > 0 ? uint64_t(st.st_size) : 0, sink);
  }

  s.io = open_fd_io(&s.fd);
  if (!s.io) return fault(InputFault::Probe);
  s.format = avformat_alloc_context();
  if (!s.format) return fault(InputFault::Probe);
  s.format->pb = s.io;
  s.format->flags |= AVFMT_FLAG_CUSTOM_IO;
  // Encoder delay and padding stay in the output: no edit lists applied.
  AVDictionary *options = nullptr;
  av_dict_set(&options, "ignore_editlist", "1", 0);
  const std::string hint = probe_name(path);
  int status = avformat_open_input(&s.format, hint.c_str(), nullptr, &options);
  av_dict_free(&options);
  if (status < 0) return fault(InputFault::Probe);  // the context is already freed
  if (avformat_find_stream_info(s.format, nullptr) < 0) return fault(InputFault::Probe);

  // The first audio track with a known codec and rate, else the container's choice.
  int track = -1;
  for (unsigned i = 0; i < s.format->nb_streams; ++i) {
    const AVCodecParameters *par = s.format->streams[i]->codecpar;
    if (par->codec_type == AVMEDIA_TYPE_AUDIO && par->codec_id != AV_CODEC_ID_NONE && par->sample_rate > 0) {
      track = int(i);
      break;
    }
  }
  if (track < 0) track = av_find_best_stream(s.format, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
  if (track < 0) return fault(InputFault::NoTrack);
  AVStream *stream = s.format->streams[track];

  const AVCodec *decoder = avcodec_find_decoder(stream->codecpar->codec_id);
  if (!decoder) return fault(InputFault::Unsupported);
  s.codec = avcodec_alloc_context3(decoder);
  if (!s.codec || avcodec_parameters_to_context(s.codec, stream->codecpar) < 0) return fault(InputFault::Unsupported);
  s.codec->pkt_timebase = stream->time_base;
  s.codec->err_recognition = 0;                   // no checksum verification
  s.codec->flags2 |= AV_CODEC_FLAG2_SKIP_MANUAL;  // report, never trim, priming and padding
  if (avcodec_open2(s.codec, decoder, nullptr) < 0) return fault(InputFault::Unsupported);

  TrackInfo info;
  info.rate = stream->codecpar->sample_rate > 0 ? uint32_t(stream->codecpar->sample_rate) : 44100;
  if (stream->duration != AV_NOPTS_VALUE && stream->duration > 0)
    info.stated_frames = uint64_t(av_rescale_q(stream->duration, stream->time_base, AVRational{1, int(info.rate)}));
  info.duration_from_bitrate = s.format->duration_estimation_method == AVFMT_DURATION_FROM_BITRATE;
  info.wav = std::strcmp(s.format->iformat->name, "wav") == 0;
  info.holdable_frames = holdable_frames(stream->codecpar, st.st_size > 0 ? uint64_t(st.st_size) : 0);
  info.holdable_exact = av_get_bits_per_sample(stream->codecpar->codec_id) >= 8;

  s.packet = av_packet_alloc();
  s.frame = av_frame_alloc();
  if (!s.packet || !s.frame) return fault(InputFault::Read);
  if (!sink.start(info)) return fault(InputFault::Stopped);

  int failures = 0;
  for (;;) {
    status = av_read_frame(s.format, s.packet);
    if (status < 0) {
      if (status == AVERROR_EOF || avio_feof(s.format->pb)) break;
      return fault(InputFault::Read);
    }
    if (s.packet->stream_index != track) {
      av_packet_unref(s.packet);
      continue;
    }
    const Packet decoded = decode_packet(s, s.packet, sink, result.repaired);
    av_packet_unref(s.packet);
    if (decoded == Packet::Stopped) return fault(InputFault::Stopped);
    if (decoded == Packet::Decoded) {
      failures = 0;
    } else if (++failures >= kMaxConsecutiveFailures) {
      return fault(InputFault::Corrupt);
    }
  }
  // Frames the decoder still holds.
  if (decode_packet(s, nullptr, sink, result.repaired) == Packet::Stopped) return fault(InputFault::Stopped);
  return result;
}

}  // namespace audio
