// One connection to the sound server (libpulse) on its own threaded main loop, with the queries the recorders
// need and the record streams they open. No call waits on the server longer than a few seconds: a frozen server
// is the same as none. Every record stream asks for float samples at the source's own rate and channel count (the
// server converts), a short fragment with adjusted latency, and no moving to another device, so a vanished device
// ends the stream instead of silently recording something else.
#pragma once

#include <pulse/pulseaudio.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace recio {

// A buffer's latency that the server has not reported yet.
inline constexpr int64_t kUnknownLatency = INT64_MIN;
// Fragment length a record stream asks for unless told otherwise.
inline constexpr uint64_t kFragmentUs = 20000;

// Receives a record stream's audio on the connection's main-loop thread (the audio thread). Must not block.
class AudioSink {
 public:
  virtual ~AudioSink() = default;
  // `latency_us`: how long ago the buffer's first sample was captured (negative for an output's monitor, which
  // hands out what the output will play shortly); kUnknownLatency while the server has not told.
  virtual void on_audio(const float *interleaved, size_t frames, unsigned channels, int64_t latency_us) = 0;
  // The stream ended without being closed: its device went away (streams never move) or the server did. Called
  // once, on the main-loop thread; no audio follows.
  virtual void on_failed() {}
  // `frames` of audio were captured but never delivered. They belong `behind` frames before the end of what was
  // delivered so far (0: just before the next buffer): a server that keeps its oldest audio and drops the newest
  // hands out its backlog first, and only the audio captured after it shows where the loss was. Called on the
  // main-loop thread, before the next buffer's on_audio. The sink decides how its take shows the loss.
  virtual void on_lost(uint64_t frames, uint64_t behind) {
    (void)frames;
    (void)behind;
  }
  // While held (the stream was not read for a while, and whether audio was lost is not known yet), a loss may be
  // told for a place anywhere among the audio delivered since the hold began: the sink keeps that audio from its
  // take until released. Every hold is released, with or without a loss told before it.
  virtual void on_hold(bool held) { (void)held; }
};

// A sink made of two functions, for callers that keep their audio state in a scope of their own.
class CallbackSink final : public AudioSink {
 public:
  using AudioFn = std::function<void(const float *interleaved, size_t frames, unsigned channels, int64_t latency_us)>;
  using LostFn = std::function<void(uint64_t frames, uint64_t behind)>;
  CallbackSink(AudioFn audio, std::function<void()> failed, LostFn lost = nullptr,
               std::function<void(bool held)> hold = nullptr)
      : audio_(std::move(audio)), failed_(std::move(failed)), lost_(std::move(lost)), hold_(std::move(hold)) {}
  void on_audio(const float *interleaved, size_t frames, unsigned channels, int64_t latency_us) override {
    audio_(interleaved, frames, channels, latency_us);
  }
  void on_failed() override {
    if (failed_) failed_();
  }
  void on_lost(uint64_t frames, uint64_t behind) override {
    if (lost_) lost_(frames, behind);
  }
  void on_hold(bool held) override {
    if (hold_) hold_(held);
  }

 private:
  AudioFn audio_;
  std::function<void()> failed_;
  LostFn lost_;
  std::function<void(bool held)> hold_;
};

struct SourceInfo {
  uint32_t index = 0;
  std::string name;         // the server's name
  std::string description;  // the name shown to the user
  pa_sample_spec spec{};
  pa_channel_map map{};
  pa_cvolume volume{};
  bool monitor = false;  // the monitor of an output
};

class PulseConnection {
 public:
  class Stream;

  // Connects without spawning a server. On failure answers nothing and a PA_ERR_ code in *error.
  static std::unique_ptr<PulseConnection> connect(const char *client_name, int *error);
  // Closes every stream first, then the connection; no callback runs afterwards.
  ~PulseConnection();
  PulseConnection(const PulseConnection &) = delete;
  PulseConnection &operator=(const PulseConnection &) = delete;

  // The server's default sink and source names (empty when it has none).
  bool defaults(std::string *sink, std::string *source, int *error);
  // The monitor source of a sink; an empty name when it has none.
  std::optional<SourceInfo> sink_monitor(const std::string &sink, int *error);
  std::optional<SourceInfo> source(const std::string &name, int *error);
  // Every source, monitors included, in the server's order.
  std::optional<std::vector<SourceInfo>> sources(int *error);
  // Every source that is not a sink's monitor, in the server's order.
  std::vector<SourceInfo> input_sources(int *error);
  bool set_source_volume(uint32_t index, const pa_cvolume &volume, int *error);

  // Opens a record stream on `source` at `rate` with `channels` (the server converts when they differ from the
  // source's) and waits until it runs. Answers the stream, or none and a PA_ERR_ code.
  Stream *record(const std::string &source, uint32_t rate, unsigned channels, const pa_channel_map *map,
                 AudioSink *sink, const char *stream_name, int *error, uint64_t fragment_us = kFragmentUs);
  // Stops and releases one stream; its sink hears nothing more once this returns.
  void close(Stream *stream);

 private:
  PulseConnection() = default;
  static void on_context_state(pa_context *, void *self);
  static void on_stream_state(pa_stream *, void *stream);
  static void on_read(pa_stream *, size_t, void *stream);
  static void on_timing(pa_stream *, void *stream);
  static void check_lost(pa_stream *, Stream &stream);
  void close_streams();

  pa_threaded_mainloop *loop_ = nullptr;
  pa_context *context_ = nullptr;
  std::vector<std::unique_ptr<Stream>> streams_;
};

}  // namespace recio
