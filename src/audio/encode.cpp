#include "audio/encode.h"

#include "audio/aac_writer.h"
#include "audio/flac_writer.h"
#include "audio/jobs.h"
#include "audio/wav_writer.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace audio {

constexpr size_t kAacChunk = 16384;

namespace {

// One dispatch for a path and for a descriptor: `target` is either.
template <typename Target>
cc::Status encode_to(const std::vector<float> &samples, uint32_t rate, const Target &target, const std::string &format,
                     int kbps, const std::function<void(size_t)> &encoded) {
  if (format == "wav") return write_wav24(target, samples, rate, encoded);
  if (format == "flac") return write_flac24(target, samples, rate, encoded);
  auto created = AacWriter::create(target, rate, 1, kbps);
  if (!created) return created.failure();
  AacWriter &writer = **created;
  for (size_t start = 0; start < samples.size(); start += kAacChunk) {
    if (is_cancelled()) return cc::fail("err.cancelled");  // the writer still finishes its file when dropped
    const size_t count = std::min(kAacChunk, samples.size() - start);
    if (auto status = writer.write(samples.data() + start, count / size_t(writer.channels())); !status) return status;
    if (encoded) encoded(start + count);
  }
  return writer.finish();
}

}  // namespace

cc::Status encode(const std::vector<float> &samples, uint32_t rate, const std::string &path, const std::string &format,
                  int kbps) {
  return encode_to(samples, rate, path, format, kbps, nullptr);
}

cc::Status encode(const std::vector<float> &samples, uint32_t rate, int fd, const std::string &format, int kbps,
                  const std::function<void(size_t)> &encoded) {
  return encode_to(samples, rate, fd, format, kbps, encoded);
}

}  // namespace audio
