/*
 * Wraps libpulse's threaded main loop. A Connection owns a loop thread and a context. Each query
 * locks the loop, issues an operation and polls it in finish until it ends, times out or the
 * context leaves READY. find_input picks a source from the server's lists. InputStream::build
 * creates a record stream and installs it as the connection's failure handler; start connects it
 * and waits for READY; read_cb then hands each buffer and its latency to the data callback on the
 * loop thread. A stream's destructor uses its connection, so the connection must outlive its
 * streams.
 */
#include "recorder/pulse.h"

#include <thread>

namespace recorder::pulse {

namespace {

// Short waits on the server thread's progress; the loop lock is released while sleeping.
bool wait_locked(pa_threaded_mainloop *loop, const std::function<bool()> &done, std::chrono::milliseconds limit) {
  // The caller holds the loop lock, and `done` is evaluated under it. The lock is dropped for each
  // 2 ms sleep so the loop thread can run callbacks. The check comes before the deadline test, so
  // a condition that is true at the last check still counts.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    pa_threaded_mainloop_unlock(loop);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    pa_threaded_mainloop_lock(loop);
  }
  return true;
}

// Limit for each server operation and for a stream's start.
constexpr auto kOperationLimit = std::chrono::milliseconds(5000);

}  // namespace

std::unique_ptr<Connection> Connection::open(std::chrono::milliseconds limit) {
  std::unique_ptr<Connection> conn(new Connection());
  conn->loop_ = pa_threaded_mainloop_new();
  if (!conn->loop_) return nullptr;
  pa_proplist *props = pa_proplist_new();
  pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "CorvoCast");
  pa_proplist_sets(props, PA_PROP_APPLICATION_ID, CCK_BUNDLE_ID);
  conn->context_ = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(conn->loop_), "CorvoCast", props);
  pa_proplist_free(props);
  if (!conn->context_) return nullptr;
  // Installed before connecting so no state change is missed. ready_ is still false, so failures
  // during the connect are not passed to failure_.
  pa_context_set_state_callback(conn->context_, &Connection::state_cb, conn.get());
  // A null server name lets the environment choose; NOAUTOSPAWN never starts a server when none
  // runs.
  if (pa_context_connect(conn->context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return nullptr;
  if (pa_threaded_mainloop_start(conn->loop_) < 0) return nullptr;
  pa_threaded_mainloop_lock(conn->loop_);
  const bool settled = wait_locked(
      conn->loop_,
      [&] {
        const auto s = pa_context_get_state(conn->context_);
        // Stops on READY or on a bad state. A refused connection reaches FAILED: settled is true
        // but ready is false, so open answers none.
        return s == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(s);
      },
      limit);
  const bool ready = settled && pa_context_get_state(conn->context_) == PA_CONTEXT_READY;
  // Written under the lock, so state_cb reports failures only from here on.
  conn->ready_ = ready;
  pa_threaded_mainloop_unlock(conn->loop_);
  if (!ready) return nullptr;
  return conn;
}

Connection::~Connection() {
  // The loop thread is stopped first, so no callback runs while the context is torn down. The
  // state callback is cleared before the disconnect, whose state change would otherwise reach
  // failure_.
  if (loop_) pa_threaded_mainloop_stop(loop_);
  if (context_) {
    pa_context_set_state_callback(context_, nullptr, nullptr);
    pa_context_disconnect(context_);
    pa_context_unref(context_);
  }
  if (loop_) pa_threaded_mainloop_free(loop_);
}

void Connection::state_cb(pa_context *c, void *self) {
  auto *conn = static_cast<Connection *>(self);
  const auto s = pa_context_get_state(c);
  // Runs on the loop thread with the lock held. It fires only after open succeeded and a handler
  // was set.
  if (conn->ready_ && !PA_CONTEXT_IS_GOOD(s) && conn->failure_) conn->failure_();
}

void Connection::on_failure(std::function<void()> fn) {
  // Locked so the assignment cannot race state_cb on the loop thread.
  pa_threaded_mainloop_lock(loop_);
  failure_ = std::move(fn);
  pa_threaded_mainloop_unlock(loop_);
}

bool Connection::healthy() {
  pa_threaded_mainloop_lock(loop_);
  const bool ok = pa_context_get_state(context_) == PA_CONTEXT_READY;
  pa_threaded_mainloop_unlock(loop_);
  return ok;
}

bool Connection::finish(pa_operation *op) {
  // A null operation means the request could not be issued.
  if (!op) return false;
  const bool done = wait_locked(
      loop_,
      [&] {
        // Also ends when the context leaves READY, so a dead server does not hold the caller for
        // the full 5 s.
        return pa_operation_get_state(op) != PA_OPERATION_RUNNING ||
               pa_context_get_state(context_) != PA_CONTEXT_READY;
      },
      kOperationLimit);
  const bool ok = done && pa_operation_get_state(op) == PA_OPERATION_DONE;
  // A timed-out operation is cancelled, so its callback, whose userdata lives on the caller's
  // stack, is not run later.
  if (pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_operation_cancel(op);
  pa_operation_unref(op);
  return ok;
}

std::optional<std::vector<Source>> Connection::sources() {
  struct Collect {
    std::vector<Source> list;
    bool failed = false;
  } collect;
  // Called once per source with eol 0, then once with eol 1 at the end, or with eol < 0 on error.
  auto cb = [](pa_context *, const pa_source_info *info, int eol, void *ud) {
    auto *c = static_cast<Collect *>(ud);
    if (eol < 0) c->failed = true;
    if (eol != 0 || !info) return;
    Source s;
    s.index = info->index;
    s.name = info->name ? info->name : "";
    s.description = info->description ? info->description : "";
    s.spec = info->sample_spec;
    s.map = info->channel_map;
    s.volume = info->volume;
    s.monitor = info->monitor_of_sink != PA_INVALID_INDEX;
    c->list.push_back(std::move(s));
  };
  pa_threaded_mainloop_lock(loop_);
  const bool ok = finish(pa_context_get_source_info_list(context_, cb, &collect));
  pa_threaded_mainloop_unlock(loop_);
  // An error partway through yields none, never a partial list.
  if (!ok || collect.failed) return std::nullopt;
  return collect.list;
}

std::optional<std::string> Connection::default_source_name() {
  std::optional<std::string> name;
  auto cb = [](pa_context *, const pa_server_info *info, void *ud) {
    auto *out = static_cast<std::optional<std::string> *>(ud);
    // A server without a default source still succeeds, with an empty name.
    if (info && info->default_source_name) *out = info->default_source_name;
  };
  pa_threaded_mainloop_lock(loop_);
  const bool ok = finish(pa_context_get_server_info(context_, cb, &name));
  pa_threaded_mainloop_unlock(loop_);
  if (!ok) return std::nullopt;
  return name;
}

bool Connection::set_source_volume(uint32_t index, const pa_cvolume &volume) {
  struct Outcome {
    bool success = false;
  } outcome;
  auto cb = [](pa_context *, int success, void *ud) { static_cast<Outcome *>(ud)->success = success != 0; };
  pa_threaded_mainloop_lock(loop_);
  const bool ok = finish(pa_context_set_source_volume_by_index(context_, index, &volume, cb, &outcome));
  pa_threaded_mainloop_unlock(loop_);
  // The operation must finish and the server must report success.
  return ok && outcome.success;
}

std::optional<Source> find_input(Connection &conn, const std::optional<std::string> &name) {
  const auto list = conn.sources();
  // The first non-monitor source whose description matches wins; without a match the default
  // source is used.
  if (name && list) {
    for (const auto &s : *list)
      if (!s.monitor && s.description == *name) return s;
  }
  const auto def = conn.default_source_name();
  if (!def) return std::nullopt;
  // The first list is reused; the query is repeated only when it failed.
  const auto fresh = list ? list : conn.sources();
  if (!fresh) return std::nullopt;
  // With no microphone the server makes an output's monitor the default source: that is no input device.
  for (const auto &s : *fresh)
    if (s.name == *def && !s.monitor) return s;
  return std::nullopt;
}

std::unique_ptr<InputStream> InputStream::build(Connection &conn, const Source &source, SampleFormat format,
                                                DataFn data, ErrorFn error, std::string &error_key) {
  // The source's rate and channels are kept; only the sample format changes. A 48000 Hz stereo S16
  // source asked for F32 gives a float32le 48000 Hz stereo stream.
  pa_sample_spec spec = source.spec;
  switch (format) {
    case SampleFormat::F32: spec.format = PA_SAMPLE_FLOAT32LE; break;
    case SampleFormat::S16: spec.format = PA_SAMPLE_S16LE; break;
    case SampleFormat::S32: spec.format = PA_SAMPLE_S32LE; break;
    default:
      error_key = "err.noMic";  // the server has no unsigned 16-bit samples
      return nullptr;
  }
  std::unique_ptr<InputStream> in(new InputStream());
  in->conn_ = &conn;
  in->spec_ = spec;
  in->source_name_ = source.name;
  in->data_ = std::move(data);
  in->error_ = std::move(error);
  pa_channel_map map = source.map;
  if (!pa_channel_map_valid(&map) || map.channels != spec.channels)
    pa_channel_map_init_extend(&map, spec.channels, PA_CHANNEL_MAP_DEFAULT);
  pa_threaded_mainloop_lock(conn.loop());
  // An invalid spec, such as zero channels, gives no stream and is reported as "err.micBusy".
  in->stream_ = pa_sample_spec_valid(&spec) ? pa_stream_new(conn.context(), "CorvoCast input", &spec, &map) : nullptr;
  if (in->stream_) {
    pa_stream_set_read_callback(in->stream_, &InputStream::read_cb, in.get());
    pa_stream_set_state_callback(in->stream_, &InputStream::state_cb, in.get());
  }
  pa_threaded_mainloop_unlock(conn.loop());
  if (!in->stream_) {
    error_key = "err.micBusy";
    return nullptr;
  }
  InputStream *raw = in.get();
  // The raw pointer stays valid because the destructor clears this handler before the object goes
  // away.
  conn.on_failure([raw] { raw->fail(); });
  return in;
}

bool InputStream::start() {
  pa_buffer_attr attr;
  // -1 leaves these fields to the server.
  attr.maxlength = static_cast<uint32_t>(-1);
  attr.tlength = attr.prebuf = attr.minreq = static_cast<uint32_t>(-1);
  // 25 ms buffers: small enough for smooth meters, and two of them make one 50 ms meter at any rate.
  attr.fragsize = static_cast<uint32_t>(pa_usec_to_bytes(25000, &spec_));
  pa_threaded_mainloop_lock(conn_->loop());
  // DONT_MOVE makes the stream fail, rather than move to another source, when its device goes
  // away; state_cb then reports the error.
  const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE |
                                                    PA_STREAM_INTERPOLATE_TIMING | PA_STREAM_AUTO_TIMING_UPDATE);
  bool ok = pa_stream_connect_record(stream_, source_name_.c_str(), &attr, flags) == 0;
  if (ok) {
    ok = wait_locked(
        conn_->loop(),
        [&] {
          const auto s = pa_stream_get_state(stream_);
          return s == PA_STREAM_READY || !PA_STREAM_IS_GOOD(s);
        },
        kOperationLimit);
    // A timeout or a failed stream gives false. A stream that fails here has already run the error
    // callback through state_cb.
    ok = ok && pa_stream_get_state(stream_) == PA_STREAM_READY;
  }
  pa_threaded_mainloop_unlock(conn_->loop());
  return ok;
}

InputStream::~InputStream() {
  // Cleared first, so a connection failure during teardown cannot call fail on this object.
  conn_->on_failure(nullptr);
  pa_threaded_mainloop_lock(conn_->loop());
  // From here on fail does nothing, so the disconnect below cannot trigger an error report.
  releasing_ = true;
  if (stream_) {
    pa_stream_set_read_callback(stream_, nullptr, nullptr);
    pa_stream_set_state_callback(stream_, nullptr, nullptr);
    // Only a stream that is connected or connecting is disconnected. One that was never started is
    // only unreferenced.
    if (pa_stream_get_state(stream_) == PA_STREAM_READY || pa_stream_get_state(stream_) == PA_STREAM_CREATING)
      pa_stream_disconnect(stream_);
    pa_stream_unref(stream_);
  }
  pa_threaded_mainloop_unlock(conn_->loop());
}

void InputStream::fail() {
  // The error callback runs at most once per stream, and never during release.
  if (releasing_ || error_sent_) return;
  error_sent_ = true;
  if (error_) error_();
}

void InputStream::read_cb(pa_stream *s, size_t, void *self) {
  auto *in = static_cast<InputStream *>(self);
  while (pa_stream_readable_size(s) > 0) {
    const void *data = nullptr;
    size_t bytes = 0;
    // A failed peek abandons the rest of this callback's data.
    if (pa_stream_peek(s, &data, &bytes) < 0 || bytes == 0) return;
    // A hole has null data but a nonzero size; it is still dropped below.
    if (data && in->data_) {  // a hole (no data) is skipped
      pa_usec_t latency = 0;
      int negative = 0;
      // For a record stream the latency runs to the oldest unread sample: this buffer's first.
      if (pa_stream_get_latency(s, &latency, &negative) != 0) latency = UINT64_MAX;
      else if (negative) latency = 0;
      in->data_(data, bytes, latency);
    }
    // Each fragment, holes included, is dropped after its peek so the loop moves on to the next.
    pa_stream_drop(s);
  }
}

void InputStream::state_cb(pa_stream *s, void *self) {
  auto *in = static_cast<InputStream *>(self);
  const auto state = pa_stream_get_state(s);
  if (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) in->fail();
}

float volume_scalar(const pa_cvolume &volume) {
  // The loudest channel over PA_VOLUME_NORM (65536): a channel at 32768 gives 0.5.
  return static_cast<float>(static_cast<double>(pa_cvolume_max(&volume)) / PA_VOLUME_NORM);
}

}  // namespace recorder::pulse
