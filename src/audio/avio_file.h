// Reading a file through FFmpeg's custom I/O: the decoder and the native library's speech loader both open the
// file themselves (without blocking on a FIFO, regular files only) and let FFmpeg read and seek the descriptor.
// Position-independent, because libCCKit links it into its shared object.
#pragma once

struct AVIOContext;

namespace audio {

// A read-only context over the descriptor *fd, which must stay open while the context lives; nullptr when out of
// memory. Reads retry on EINTR; a seek with AVSEEK_SIZE answers the file's size.
AVIOContext *open_fd_io(int *fd);
// Frees the context and its buffer (the descriptor stays open); a null context is allowed.
void close_fd_io(AVIOContext **io);

}  // namespace audio
