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

namespace {

// One dispatch for a path and for a descriptor: `target` is either.
template <typename Target>
cc::Status encode_to(const std::vector<float> &samples, uint32_t rate, const Target &target, const std::string &format,
                     int kbps, const std::function<void(size_t)> &encoded, const std::function<bool()> &stopped) {
  if (format == "wav") return write_wav24(target, samples, rate, encoded);
  if (format == "flac") return write_flac24(target, samples, rate, encoded);
  auto created = AacWriter::create(target, rate, 1, kbps);
  if (!created) return created.failure();
  // Pieces of a long signal run on threads of their own: they watch this thread's job.
  const uint64_t job = JOB;
  return (*created)->encode(samples.data(), samples.size(), encoded,
                            [job, &stopped] { return jobs().cancelled(job) || (stopped && stopped()); });
}

}  // namespace

cc::Status encode(const std::vector<float> &samples, uint32_t rate, const std::string &path, const std::string &format,
                  int kbps) {
  return encode_to(samples, rate, path, format, kbps, nullptr, nullptr);
}

cc::Status encode(const std::vector<float> &samples, uint32_t rate, int fd, const std::string &format, int kbps,
                  const std::function<void(size_t)> &encoded, const std::function<bool()> &stopped) {
  return encode_to(samples, rate, fd, format, kbps, encoded, stopped);
}

}  // namespace audio
