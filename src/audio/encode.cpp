#include "audio/encode.h"

#include "audio/aac_writer.h"
#include "audio/flac_writer.h"
#include "audio/jobs.h"
#include "audio/wav_writer.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace sidon {

constexpr size_t kAacChunk = 16384;

namespace {

// One dispatch for a path and for a descriptor: `target` is either.
template <typename Target>
audio::Status encode_to(const std::vector<float> &samples, uint32_t rate, const Target &target,
                        const std::string &format, int kbps, const std::function<void(size_t)> &encoded) {
  if (format == "wav") return audio::write_wav24(target, samples, rate, encoded);
  if (format == "flac") return audio::write_flac24(target, samples, rate, encoded);
  auto created = aac::imp::AacWriter::create(target, rate, 1, kbps);
  if (!created) return created.error;
  auto &writer = *created.value;
  for (size_t start = 0; start < samples.size(); start += kAacChunk) {
    if (is_cancelled()) return "err.cancelled";  // the writer still finishes its file when dropped
    const size_t count = std::min(kAacChunk, samples.size() - start);
    if (auto status = writer.write(samples.data() + start, count / size_t(writer.channels())); !status.empty())
      return status;
    if (encoded) encoded(start + count);
  }
  return writer.finish();
}

}  // namespace

audio::Status encode(const std::vector<float> &samples, uint32_t rate, const std::string &path,
                     const std::string &format, int kbps) {
  return encode_to(samples, rate, path, format, kbps, nullptr);
}

audio::Status encode(const std::vector<float> &samples, uint32_t rate, int fd, const std::string &format, int kbps,
                     const std::function<void(size_t)> &encoded) {
  return encode_to(samples, rate, fd, format, kbps, encoded);
}

}  // namespace sidon
