/*
 * Encodes mono float samples as 24-bit FLAC, either into a file opened by path or into a duplicate
 * of a caller's descriptor. Both write_flac24 overloads lead into encode_into, which owns the FILE
 * from the moment it is called: it closes the file itself if the encoder cannot be made or
 * configured, and after init the encoder closes it. Samples go to the encoder in chunks of kFeed,
 * converted to integers, and the progress callback is called after each chunk. Failures are
 * reported as the system's error text when the encoder is in its I/O error state, else as
 * "err.encodeFailed".
 */
#include "audio/flac_writer.h"

#include "audio/wav_writer.h"

#include <FLAC/stream_encoder.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <unistd.h>

namespace audio {
namespace {

constexpr unsigned kBlockSize = 4096;
// Samples converted and fed per call: sixteen blocks, 65536 samples, so the integer buffer stays
// fixed in size however long the signal is.
constexpr size_t kFeed = kBlockSize * 16;

struct EncoderFree {
  void operator()(FLAC__StreamEncoder *e) const { FLAC__stream_encoder_delete(e); }
};

bool configure(FLAC__StreamEncoder *e, uint32_t rate, size_t samples) {
  return FLAC__stream_encoder_set_verify(e, false) && FLAC__stream_encoder_set_channels(e, 1) &&
         FLAC__stream_encoder_set_bits_per_sample(e, 24) && FLAC__stream_encoder_set_sample_rate(e, rate) &&
         FLAC__stream_encoder_set_blocksize(e, kBlockSize) && FLAC__stream_encoder_set_max_lpc_order(e, 10) &&
         FLAC__stream_encoder_set_qlp_coeff_precision(e, 15) &&
         FLAC__stream_encoder_set_do_qlp_coeff_prec_search(e, false) &&
         FLAC__stream_encoder_set_do_exhaustive_model_search(e, false) &&
         FLAC__stream_encoder_set_apodization(e, "tukey(0.4)") &&
         FLAC__stream_encoder_set_min_residual_partition_order(e, 0) &&
         FLAC__stream_encoder_set_max_residual_partition_order(e, 4) &&
         FLAC__stream_encoder_set_total_samples_estimate(e, samples);
}

// An errno of 0 is reported as EIO, so an I/O failure that set no errno never reads as a success
// message.
cc::Failure io_error(int saved_errno) { return cc::fail(std::strerror(saved_errno != 0 ? saved_errno : EIO)); }

using Encoded = std::function<void(size_t encoded)>;

// Encodes into an open stream, which the encoder owns from here (closed when finished or deleted).
cc::Status encode_into(FILE *file, const std::vector<float> &samples, uint32_t rate, const Encoded &encoded);

}  // namespace

cc::Status write_flac24(const std::string &path, const std::vector<float> &samples, uint32_t rate,
                        const Encoded &encoded) {
  // The encoder seeks back to finish STREAMINFO.
  return encode_into(std::fopen(path.c_str(), "w+b"), samples, rate, encoded);
}

cc::Status write_flac24(int fd, const std::vector<float> &samples, uint32_t rate, const Encoded &encoded) {
  const int copy = ::dup(fd);  // the encoder closes its stream; the caller's descriptor stays open
  if (copy < 0) return io_error(errno);
  FILE *file = ::fdopen(copy, "w+b");
  if (!file) {
    const int saved = errno;
    ::close(copy);
    return io_error(saved);
  }
  return encode_into(file, samples, rate, encoded);
}

namespace {

cc::Status encode_into(FILE *file, const std::vector<float> &samples, uint32_t rate, const Encoded &encoded) {
  // fopen or fdopen returned null; errno still holds its reason.
  if (!file) return io_error(errno);
  std::unique_ptr<FLAC__StreamEncoder, EncoderFree> encoder(FLAC__stream_encoder_new());
  if (!encoder || !configure(encoder.get(), rate, samples.size())) {
    // The encoder does not own the file until init succeeds, so it is closed here.
    std::fclose(file);
    return cc::fail("err.encodeFailed");
  }
  // From here the encoder owns the file and closes it when finished or deleted.
  if (FLAC__stream_encoder_init_FILE(encoder.get(), file, nullptr, nullptr) != FLAC__STREAM_ENCODER_INIT_STATUS_OK)
    return cc::fail("err.encodeFailed");

  // errno is saved before finish, which closes the file and may change it.
  auto failure = [&]() -> cc::Status {
    const int saved = errno;
    const bool io = FLAC__stream_encoder_get_state(encoder.get()) == FLAC__STREAM_ENCODER_IO_ERROR;
    FLAC__stream_encoder_finish(encoder.get());
    return io ? io_error(saved) : cc::fail("err.encodeFailed");
  };
  std::vector<FLAC__int32> buffer(kFeed);
  for (size_t start = 0; start < samples.size(); start += kFeed) {
    const size_t count = std::min(kFeed, samples.size() - start);
    // 8388607 is the largest 24-bit sample value.
    for (size_t i = 0; i < count; ++i) buffer[i] = to_integer_sample(samples[start + i], 8388607.0f);
    if (!FLAC__stream_encoder_process_interleaved(encoder.get(), buffer.data(), unsigned(count))) return failure();
    // The count is cumulative: for 100000 samples the callback hears 65536, then 100000.
    if (encoded) encoded(start + count);
  }
  // Cleared so that a stale errno from earlier calls is not reported; if finish fails without
  // setting it, io_error reports EIO.
  errno = 0;
  if (!FLAC__stream_encoder_finish(encoder.get())) {
    const int saved = errno;
    if (FLAC__stream_encoder_get_state(encoder.get()) == FLAC__STREAM_ENCODER_IO_ERROR) return io_error(saved);
    return cc::fail("err.encodeFailed");
  }
  return {};
}

}  // namespace

}  // namespace audio
