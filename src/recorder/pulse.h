// The audio input stream service on the sound server (libpulse): sources, the default input, input streams and
// source volumes. Every capture and every query opens its own connection, so no state is shared between takes.
#pragma once

#include "recorder/downmix.h"

#include <pulse/pulseaudio.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace recorder::pulse {

// One source of the server. Its user-facing name is its description.
struct Source {
  uint32_t index = 0;
  std::string name;         // the server's name
  std::string description;  // the name shown to the user
  pa_sample_spec spec{};
  pa_channel_map map{};
  pa_cvolume volume{};
  bool monitor = false;
};

class Connection {
 public:
  // Connects to the server named by the environment; none when it cannot be reached within `limit`.
  static std::unique_ptr<Connection> open(std::chrono::milliseconds limit = std::chrono::milliseconds(5000));
  ~Connection();
  Connection(const Connection &) = delete;
  Connection &operator=(const Connection &) = delete;

  std::optional<std::vector<Source>> sources();
  // The server's default source name; none when it has none or cannot tell.
  std::optional<std::string> default_source_name();
  bool set_source_volume(uint32_t index, const pa_cvolume &volume);
  bool healthy();

  // Called on the server thread when the connection fails after it was made.
  void on_failure(std::function<void()> fn);

  pa_threaded_mainloop *loop() const { return loop_; }
  pa_context *context() const { return context_; }

 private:
  Connection() = default;
  static void state_cb(pa_context *c, void *self);
  // Runs an operation to its end with the loop locked; false when it fails or the connection breaks.
  bool finish(pa_operation *op);
  pa_threaded_mainloop *loop_ = nullptr;
  pa_context *context_ = nullptr;
  bool ready_ = false;
  std::function<void()> failure_;
};

// The input device: the named source (matched by its user-facing name, monitors skipped), else the default
// source unless that is a monitor; none when there is no such device or no server.
std::optional<Source> find_input(Connection &conn, const std::optional<std::string> &name);

// An input stream on one source. The data callback runs on the server thread ("audio thread") for each buffer of
// interleaved samples; the error callback runs there when the stream or the connection fails (a removed device).
class InputStream {
 public:
  // `latency_us`: how long ago the buffer's first sample was captured; UINT64_MAX while the server has not told.
  using DataFn = std::function<void(const void *data, size_t bytes, uint64_t latency_us)>;
  using ErrorFn = std::function<void()>;

  // "err.noMic" for a sample format the server cannot deliver, "err.micBusy" when the stream cannot be made.
  static std::unique_ptr<InputStream> build(Connection &conn, const Source &source, SampleFormat format,
                                            DataFn data, ErrorFn error, std::string &error_key);
  ~InputStream();  // releases the stream, which stops capture
  // Connects the stream and waits until it runs; false when it cannot.
  bool start();

 private:
  InputStream() = default;
  static void read_cb(pa_stream *s, size_t bytes, void *self);
  static void state_cb(pa_stream *s, void *self);
  Connection *conn_ = nullptr;
  pa_stream *stream_ = nullptr;
  std::string source_name_;
  pa_sample_spec spec_{};
  DataFn data_;
  ErrorFn error_;
  bool releasing_ = false;
  bool error_sent_ = false;
  void fail();
};

// Source volume as the sound settings show it: 1.0 is 100 %.
float volume_scalar(const pa_cvolume &volume);

}  // namespace recorder::pulse
