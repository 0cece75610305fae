// One connection to the sound server on its own threaded main loop, with the queries the recorders need and the
// record streams they open. Every record stream uses the same settings: float samples at the source's own rate
// and channel count, a fragment of about 20 ms with adjusted latency, and no moving to another device (so a
// vanished device ends the stream instead of silently recording something else).
#pragma once

#include <pulse/pulseaudio.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace cck {

// Receives a record stream's audio on the connection's main-loop thread. Must not block.
class AudioSink {
 public:
  virtual ~AudioSink() = default;
  // `latency_us`: how long ago the buffer's first sample was captured; UINT64_MAX while the server has not told.
  virtual void on_audio(const float *interleaved, size_t frames, unsigned channels, uint64_t latency_us) = 0;
  // The stream ended without being closed: its device went away (streams never move) or the server did. Called
  // once, on the connection's main-loop thread; no audio follows.
  virtual void on_failed() {}
};

struct SourceInfo {
  std::string name;
  std::string description;
  pa_sample_spec spec{};
  pa_channel_map map{};
  bool monitor = false;
};

class PulseConnection {
 public:
  // Connects without spawning a server. On failure answers nothing and a PA_ERR_ code in *error.
  static std::unique_ptr<PulseConnection> connect(const char *client_name, int *error);
  // Closes every stream first, then the connection; no callback runs afterwards.
  ~PulseConnection();
  PulseConnection(const PulseConnection &) = delete;
  PulseConnection &operator=(const PulseConnection &) = delete;

  // The server's default sink and source names (empty when it has none).
  bool defaults(std::string *sink, std::string *source, int *error);
  // The monitor source of a sink; empty name when it has none.
  std::optional<SourceInfo> sink_monitor(const std::string &sink, int *error);
  std::optional<SourceInfo> source(const std::string &name, int *error);
  // Every source that is not a sink's monitor, in the server's order.
  std::vector<SourceInfo> input_sources(int *error);

  // Opens a record stream on `source` at `rate` with `channels` (the server converts when they differ from the
  // source's) and waits until it runs. Answers false and a PA_ERR_ code when it cannot.
  bool record(const std::string &source, uint32_t rate, unsigned channels, const pa_channel_map *map,
              AudioSink *sink, const char *stream_name, int *error);

 private:
  struct Stream;
  PulseConnection() = default;
  static void on_context_state(pa_context *, void *self);
  static void on_stream_state(pa_stream *, void *stream);
  static void on_read(pa_stream *, size_t, void *stream);
  void close_streams();

  pa_threaded_mainloop *loop_ = nullptr;
  pa_context *context_ = nullptr;
  std::vector<std::unique_ptr<Stream>> streams_;
};

// Fragment length every record stream asks for.
inline constexpr uint64_t kFragmentUs = 20000;

}  // namespace cck
