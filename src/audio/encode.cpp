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
#include <fcntl.h>
#include <unistd.h>

namespace sidon {

constexpr size_t kAacChunk = 16384;

audio::Status encode(const std::vector<float> &samples, uint32_t rate, const std::string &path,
                     const std::string &format, int kbps) {
  if (format == "wav") return audio::write_wav24(path, samples, rate);
  if (format == "flac") return audio::write_flac24(path, samples, rate);
  auto created = aac::imp::AacWriter::create(path, rate, 1, kbps);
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

}  // namespace sidon

namespace exports {
namespace {

constexpr int kMaxNumber = 999;

// Moves part to the first free name from `number` on, never replacing a file; answers the name or "".
std::string move_into_place(const std::string &part, const std::string &wanted, int number) {
  for (int n = number; n <= kMaxNumber; ++n) {
    const std::string final_path = numbered_path(wanted, n);
    if (path_taken(final_path)) continue;
    if (::renameat2(AT_FDCWD, part.c_str(), AT_FDCWD, final_path.c_str(), RENAME_NOREPLACE) == 0) return final_path;
    if (errno == EEXIST) continue;
    if (errno == EINVAL || errno == ENOSYS) {
      // A file system without the no-replace flag: a hard link is just as exclusive.
      if (::link(part.c_str(), final_path.c_str()) == 0) {
        ::unlink(part.c_str());
        return final_path;
      }
      if (errno == EEXIST) continue;
    }
    return {};
  }
  return {};
}

}  // namespace

audio::Result<std::string> export_atomic(const std::vector<float> &samples, uint32_t rate,
                                         const std::string &output_path, const std::string &format, int kbps) {
  using R = audio::Result<std::string>;
  if (sidon::is_cancelled()) return R::fail("err.cancelled");

  // The first free name whose ".part" we create ourselves: two exports to one name never share a file.
  int number = 1;
  std::string part;
  for (; number <= kMaxNumber; ++number) {
    const std::string final_path = numbered_path(output_path, number);
    if (path_taken(final_path)) continue;
    part = cc::utf8_sanitize(final_path) + ".part";
    // Listed before it exists, so the exit hook never misses a ".part" file on disk.
    part_started(part);
    const int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd >= 0) {
      ::close(fd);
      break;
    }
    const int saved = errno;
    part_finished(part);
    if (saved != EEXIST)
      return R::fail(format == "flac" ? std::string(std::strerror(saved)) : std::string("err.encodeFailed"));
  }
  if (number > kMaxNumber) return R::fail("err.saveFailed");

  audio::Status status = sidon::encode(samples, rate, part, format, kbps);
  if (status.empty() && sidon::is_cancelled()) status = "err.cancelled";
  std::string written;
  if (status.empty()) {
    written = move_into_place(part, output_path, number);
    if (written.empty()) status = "err.saveFailed";
  }
  if (!status.empty()) remove_regular_file(part);
  // Cleared only once the file is moved or gone, so an exit in between still removes it.
  part_finished(part);
  if (!status.empty()) return R::fail(status);
  record_export(written);
  return R::ok(cc::utf8_sanitize(written));
}

}  // namespace exports
