#include "audio/encode.h"

#include "audio/aac_writer.h"
#include "audio/flac_writer.h"
#include "audio/jobs.h"
#include "audio/wav_writer.h"
#include "exports/exports.h"
#include "utf8.h"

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
                        const std::string &format, int kbps) {
  if (format == "wav") return audio::write_wav24(target, samples, rate);
  if (format == "flac") return audio::write_flac24(target, samples, rate);
  auto created = aac::imp::AacWriter::create(target, rate, 1, kbps);
  if (!created) return created.error;
  auto &writer = *created.value;
  for (size_t start = 0; start < samples.size(); start += kAacChunk) {
    if (is_cancelled()) return "err.cancelled";  // the writer still finishes its file when dropped
    const size_t count = std::min(kAacChunk, samples.size() - start);
    if (auto status = writer.write(samples.data() + start, count / size_t(writer.channels())); !status.empty())
      return status;
  }
  return writer.finish();
}

}  // namespace

audio::Status encode(const std::vector<float> &samples, uint32_t rate, const std::string &path,
                     const std::string &format, int kbps) {
  return encode_to(samples, rate, path, format, kbps);
}

audio::Status encode(const std::vector<float> &samples, uint32_t rate, int fd, const std::string &format, int kbps) {
  return encode_to(samples, rate, fd, format, kbps);
}

}  // namespace sidon

namespace exports {

audio::Result<std::string> export_atomic(const std::vector<float> &samples, uint32_t rate,
                                         const std::string &output_path, const std::string &format, int kbps) {
  using R = audio::Result<std::string>;
  if (sidon::is_cancelled()) return R::fail("err.cancelled");

  // The first free name whose ".part" we create ourselves: two exports to one name never share a file.
  PartFile part = create_part(output_path);
  if (!part) {
    if (part.error == 0) return R::fail("err.saveFailed");  // every name taken, or the process is ending
    return R::fail(format == "flac" ? std::string(std::strerror(part.error)) : std::string("err.encodeFailed"));
  }

  // The encoders write through the descriptor that was created, never the name (which a link could replace).
  audio::Status status = sidon::encode(samples, rate, part.fd, format, kbps);
  if (status.empty() && sidon::is_cancelled()) status = "err.cancelled";
  std::string written;
  if (status.empty()) {
    written = finish_part(part, output_path);
    if (written.empty()) status = "err.saveFailed";
  } else {
    discard_part(part);
  }
  if (!status.empty()) return R::fail(status);
  record_export(written);
  return R::ok(cc::utf8_sanitize(written));
}

}  // namespace exports
