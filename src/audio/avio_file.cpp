/*
 * Adapts an open descriptor to FFmpeg's custom I/O. open_fd_io gives a read-only context the
 * descriptor's address as its opaque pointer, read_fd and seek_fd serve FFmpeg's reads and seeks,
 * and close_fd_io frees the buffer, then the context.
 */
#include "audio/avio_file.h"

extern "C" {
#include <libavformat/avio.h>
#include <libavutil/error.h>
#include <libavutil/mem.h>
}

#include <cerrno>
#include <cstdint>
#include <sys/stat.h>
#include <unistd.h>

namespace audio {

namespace {

constexpr int kReadBuffer = 64 * 1024;

int read_fd(void *opaque, uint8_t *buf, int size) {
  const int fd = *static_cast<int *>(opaque);
  for (;;) {
    const ssize_t got = ::read(fd, buf, size_t(size));
    if (got > 0) return int(got);
    // A read of zero bytes is end of file, which FFmpeg expects as AVERROR_EOF.
    if (got == 0) return AVERROR_EOF;
    if (errno != EINTR) return AVERROR(errno);
  }
}

int64_t seek_fd(void *opaque, int64_t offset, int whence) {
  const int fd = *static_cast<int *>(opaque);
  if (whence & AVSEEK_SIZE) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 ? int64_t(st.st_size) : AVERROR(errno);
  }
  // AVSEEK_FORCE is stripped, leaving the plain whence that lseek accepts.
  const off_t at = ::lseek(fd, offset, whence & ~AVSEEK_FORCE);
  return at < 0 ? AVERROR(errno) : int64_t(at);
}

}  // namespace

AVIOContext *open_fd_io(int *fd) {
  auto *buffer = static_cast<unsigned char *>(av_malloc(kReadBuffer));
  if (!buffer) return nullptr;
  AVIOContext *io = avio_alloc_context(buffer, kReadBuffer, 0, fd, read_fd, nullptr, seek_fd);
  if (!io) av_free(buffer);
  return io;
}

void close_fd_io(AVIOContext **io) {
  if (!*io) return;
  // The buffer is freed through the context's field, since FFmpeg may have replaced the one first
  // given.
  av_freep(&(*io)->buffer);
  avio_context_free(io);
}

}  // namespace audio
