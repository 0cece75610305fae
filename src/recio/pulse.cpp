#include "recio/pulse.h"

#include "bundle_id.h"

#include <pulse/rtclock.h>

#include <sched.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace recio {

class PulseConnection::Stream {
 public:
  pa_stream *stream = nullptr;
  pa_threaded_mainloop *loop = nullptr;
  AudioSink *sink = nullptr;
  unsigned channels = 1;
  double rate = 0;
  bool running = false;  // reached READY; a later end is a failure to report
  // Main-loop thread's: frames delivered or reported lost so far, the capture time (wall clock, µs) of frame 0 as
  // the server's timing reports place it (NaN before the first), and when the stream was last read (monotonic).
  uint64_t position = 0;
  double origin_us = std::nan("");
  pa_usec_t last_read_us = 0;
  // The newest timing report: when it was current (wall clock, µs) and how much of the stream's audio was on its
  // way to us then (µs): in the server's queue or ours, not yet read.
  double report_wall_us = std::nan("");
  double report_queue_us = 0;
  // A backlog being read after the stream was not read for a while: audio from `hold_position` on is held back
  // from the take until a report taken once the backlog is gone shows whether (and how much) audio was dropped;
  // reading resumed at `resume_wall_us` (wall clock), the hold began at `hold_since_us` (monotonic).
  bool held = false;
  uint64_t hold_position = 0;
  double resume_wall_us = 0;
  pa_usec_t hold_since_us = 0;
  pa_operation *update = nullptr;  // a timing request in flight

  ~Stream() {
    if (update) pa_operation_unref(update);
  }
};

namespace {

// Holds the main-loop lock for a scope.
class Locked {
 public:
  explicit Locked(pa_threaded_mainloop *loop) : loop_(loop) { pa_threaded_mainloop_lock(loop_); }
  ~Locked() { pa_threaded_mainloop_unlock(loop_); }
  Locked(const Locked &) = delete;
  Locked &operator=(const Locked &) = delete;

 private:
  pa_threaded_mainloop *loop_;
};

// The longest any call waits on the server: a server that has stopped answering (frozen, swapped out) is the
// same as no server, and nobody waits on it longer than this.
constexpr pa_usec_t kServerLimitUs = 5 * PA_USEC_PER_SEC;

void on_deadline(pa_mainloop_api *, pa_time_event *, const struct timeval *, void *loop) {
  pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop *>(loop), 0);
}

// Waits (main-loop lock held) for the next signal, but not past `deadline` (on the monotonic clock); false once
// the deadline has passed.
bool wait_until(pa_threaded_mainloop *loop, pa_context *context, pa_usec_t deadline) {
  if (pa_rtclock_now() >= deadline) return false;
  pa_time_event *timer = pa_context_rttime_new(context, deadline, on_deadline, loop);
  pa_threaded_mainloop_wait(loop);
  if (timer) pa_threaded_mainloop_get_api(loop)->time_free(timer);
  return true;
}

// One query in flight: its callbacks fill the fields and wake the waiting caller.
struct Query {
  pa_threaded_mainloop *loop = nullptr;
  bool done = false;
  bool failed = false;
  bool success = false;
  std::string sink_name, source_name;
  std::vector<SourceInfo> sources;
};

SourceInfo to_info(const pa_source_info &info) {
  SourceInfo out;
  out.index = info.index;
  out.volume = info.volume;
  out.name = info.name ? info.name : "";
  out.description = info.description ? info.description : "";
  out.spec = info.sample_spec;
  out.map = info.channel_map;
  out.monitor = info.monitor_of_sink != PA_INVALID_INDEX;
  return out;
}

void on_server_info(pa_context *, const pa_server_info *info, void *data) {
  auto *q = static_cast<Query *>(data);
  if (info) {
    q->sink_name = info->default_sink_name ? info->default_sink_name : "";
    q->source_name = info->default_source_name ? info->default_source_name : "";
  } else {
    q->failed = true;
  }
  q->done = true;
  pa_threaded_mainloop_signal(q->loop, 0);
}

void on_sink_info(pa_context *, const pa_sink_info *info, int eol, void *data) {
  auto *q = static_cast<Query *>(data);
  if (eol < 0) q->failed = true;
  if (info && info->monitor_source_name) q->source_name = info->monitor_source_name;
  if (eol != 0) {
    q->done = true;
    pa_threaded_mainloop_signal(q->loop, 0);
  }
}

void on_source_info(pa_context *, const pa_source_info *info, int eol, void *data) {
  auto *q = static_cast<Query *>(data);
  if (eol < 0) q->failed = true;
  if (info) q->sources.push_back(to_info(*info));
  if (eol != 0) {
    q->done = true;
    pa_threaded_mainloop_signal(q->loop, 0);
  }
}

void on_success(pa_context *, int success, void *data) {
  auto *q = static_cast<Query *>(data);
  q->success = success != 0;
  q->done = true;
  pa_threaded_mainloop_signal(q->loop, 0);
}

// Detaches a stream from its callbacks and releases it (main-loop lock held).
void release(pa_stream *stream) {
  pa_stream_set_read_callback(stream, nullptr, nullptr);
  pa_stream_set_latency_update_callback(stream, nullptr, nullptr);
  pa_stream_set_state_callback(stream, nullptr, nullptr);
  pa_stream_disconnect(stream);
  pa_stream_unref(stream);
}

// Waits (main-loop lock held) until the query's callback has run or the connection has gone.
bool finish_query(pa_threaded_mainloop *loop, pa_context *context, pa_operation *op, Query &q, int *error) {
  if (!op) {
    *error = pa_context_errno(context);
    return false;
  }
  const pa_usec_t deadline = pa_rtclock_now() + kServerLimitUs;
  bool in_time = true;
  while (!q.done && pa_operation_get_state(op) == PA_OPERATION_RUNNING &&
         PA_CONTEXT_IS_GOOD(pa_context_get_state(context))) {
    if (!(in_time = wait_until(loop, context, deadline))) break;
  }
  // A query given up on must not call back into the finished Query later.
  if (pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_operation_cancel(op);
  pa_operation_unref(op);
  if (!q.done || q.failed) {
    *error = in_time ? pa_context_errno(context) : PA_ERR_TIMEOUT;
    if (*error == PA_OK) *error = PA_ERR_UNKNOWN;
    return false;
  }
  return true;
}

// Audio later than its place in the stream by more than this was lost before it (the scatter of the server's
// timing reports is a few milliseconds; a reader held up past the server's buffer loses seconds).
constexpr double kLostUs = 250000;
// The first seconds settle the stream's origin quickly; afterwards each report moves it slowly enough to follow
// only a source clock that runs apart from the wall clock (a few parts in ten thousand). Losses after a stall
// count from the first buffer on.
constexpr double kSettleSecs = 2;
constexpr double kSettleFollow = 0.2, kFollow = 0.02;
// A read this long after the one before means the stream was not read for a while: what comes now is a backlog,
// and the server may have dropped the newest audio of it. Fresh timing is asked for at once.
constexpr pa_usec_t kStalledReadUs = 500000;
// A report that finds no more than this on its way to us was taken once a backlog was gone: the audio it times
// lies right behind the loss, if there was one.
constexpr double kFreshUs = 500000;
// How long a backlog may be held back waiting for such a report before it is let through as it is.
constexpr pa_usec_t kHoldLimitUs = 5 * PA_USEC_PER_SEC;

// The thread that reads the streams asks once for real-time scheduling (below the sound server's own), so a busy
// machine does not hold it up; the system may refuse, and children never inherit it.
void ask_real_time() {
  static thread_local bool asked = false;
  if (asked) return;
  asked = true;
  sched_param param{};
  param.sched_priority = 4;
  (void)::sched_setscheduler(0, SCHED_FIFO | SCHED_RESET_ON_FORK, &param);
}

double wall_us(const timeval &t) { return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_usec); }

double wall_now_us() {
  timeval now{};
  pa_gettimeofday(&now);
  return wall_us(now);
}

}  // namespace

void PulseConnection::on_timing(pa_stream *s, void *data) {
  auto &stream = *static_cast<Stream *>(data);
  const pa_timing_info *timing = pa_stream_get_timing_info(s);
  if (!timing || timing->read_index_corrupt || timing->write_index_corrupt || stream.rate <= 0) return;
  const double bytes_per_us = stream.rate * sizeof(float) * stream.channels / 1e6;
  stream.report_wall_us = wall_us(timing->timestamp);
  stream.report_queue_us = static_cast<double>(timing->write_index - timing->read_index) / bytes_per_us;
}

namespace {

// Asks the server for a fresh timing report unless one is on its way.
void ask_timing(pa_stream *s, pa_operation *&update) {
  if (update && pa_operation_get_state(update) == PA_OPERATION_RUNNING) return;
  if (update) pa_operation_unref(update);
  update = pa_stream_update_timing_info(s, nullptr, nullptr);
}

}  // namespace

// Compares where the buffer about to be delivered sits in the stream with when the server says it was captured;
// audio that comes later than its place was preceded by audio the server dropped. The server keeps the oldest
// audio and drops the newest, and its reports cannot see the hole: while a backlog is read, every buffer of it
// looks as late as the audio after the hole. So a loss is placed only from a report taken once the backlog is
// gone: the audio after the hole began when reading resumed, so the hole lies as much audio before the buffer
// as was captured since then.
void PulseConnection::check_lost(pa_stream *s, Stream &stream) {
  const pa_timing_info *timing = pa_stream_get_timing_info(s);
  if (!timing || timing->read_index_corrupt || timing->write_index_corrupt || stream.rate <= 0) return;
  const double bytes_per_us = stream.rate * sizeof(float) * stream.channels / 1e6;
  // The newest frame the server holds was captured source_usec before the report; this buffer's first frame so
  // much earlier again as the frames between them last.
  const double captured_us = wall_us(timing->timestamp) - static_cast<double>(timing->source_usec) -
                             static_cast<double>(timing->write_index - timing->read_index) / bytes_per_us;
  const double origin_us = captured_us - static_cast<double>(stream.position) * 1e6 / stream.rate;
  if (std::isnan(stream.origin_us)) {
    stream.origin_us = origin_us;
    return;
  }
  const double late_us = origin_us - stream.origin_us;
  const bool fresh = stream.report_queue_us < kFreshUs;
  auto lose = [&](uint64_t behind) {
    const auto frames = static_cast<uint64_t>(std::llround(late_us * stream.rate / 1e6));
    stream.sink->on_lost(frames, behind);
    stream.position += frames;
  };
  if (!stream.held) {
    const bool settling = static_cast<double>(stream.position) < kSettleSecs * stream.rate;
    if (late_us <= kLostUs) {
      stream.origin_us += late_us * (settling ? kSettleFollow : kFollow);
    } else if (settling) {
      // Reports at a stream's start can be off by a few hundred milliseconds, and nothing is lost there unless the
      // reader was held up (which the hold catches): the origin moves instead.
      stream.origin_us += late_us;
    } else if (fresh) {
      lose(0);  // nothing queued behind the loss: it lies right here
    } else {
      // Late audio in a backlog the reader has not caught up with: hold it until a report can place the loss.
      stream.held = true;
      stream.hold_position = stream.position;
      stream.resume_wall_us = wall_now_us();
      stream.hold_since_us = pa_rtclock_now();
      stream.sink->on_hold(true);
      ask_timing(s, stream.update);
    }
    return;
  }
  const bool after_resume = !(stream.report_wall_us < stream.resume_wall_us);
  // Audio captured since reading resumed, as the report places it; a buffer from before is still backlog.
  const double since_us = captured_us - (stream.resume_wall_us - static_cast<double>(timing->source_usec));
  if (!(fresh && after_resume && (since_us >= 0 || late_us <= kLostUs))) {
    if (pa_rtclock_now() - stream.hold_since_us <= kHoldLimitUs) {
      ask_timing(s, stream.update);
      return;
    }
    // The take keeps its length all the same: a loss goes where it was found.
    std::fprintf(stderr, "[recio] no timing report after a backlog; a loss in it is placed at its end\n");
    if (late_us > kLostUs) lose(0);
  } else if (late_us > kLostUs) {
    // The server accepted audio again once it could send some of its backlog: what was captured since then came
    // after the loss.
    const double fresh_frames = std::clamp(since_us * stream.rate / 1e6, 0.0,
                                           static_cast<double>(stream.position - stream.hold_position));
    lose(static_cast<uint64_t>(std::llround(fresh_frames)));
  }
  stream.held = false;
  stream.sink->on_hold(false);
}

void PulseConnection::on_context_state(pa_context *, void *self) {
  pa_threaded_mainloop_signal(static_cast<PulseConnection *>(self)->loop_, 0);
}

void PulseConnection::on_stream_state(pa_stream *s, void *data) {
  auto *stream = static_cast<Stream *>(data);
  pa_threaded_mainloop_signal(stream->loop, 0);
  if (stream->running && !PA_STREAM_IS_GOOD(pa_stream_get_state(s))) {
    stream->running = false;
    stream->sink->on_failed();
  }
}

void PulseConnection::on_read(pa_stream *s, size_t, void *data) {
  auto *stream = static_cast<Stream *>(data);
  ask_real_time();
  const size_t frame_bytes = sizeof(float) * stream->channels;
  const pa_usec_t now = pa_rtclock_now();
  if (stream->last_read_us != 0 && now - stream->last_read_us > kStalledReadUs) {
    // Reading resumes after a while: hold what comes until a fresh report tells whether audio was dropped.
    ask_timing(s, stream->update);
    if (!stream->held) {
      stream->held = true;
      stream->hold_position = stream->position;
      stream->hold_since_us = now;
      stream->sink->on_hold(true);
    }
    stream->resume_wall_us = wall_now_us();
  }
  stream->last_read_us = now;
  for (;;) {
    const void *bytes = nullptr;
    size_t size = 0;
    if (pa_stream_peek(s, &bytes, &size) < 0 || size == 0) return;
    const size_t frames = size / frame_bytes;
    if (!bytes) {
      // A hole in the stream: audio the server does not have.
      if (frames > 0) stream->sink->on_lost(frames, 0);
    } else {
      check_lost(s, *stream);
      pa_usec_t usec = 0;
      int negative = 0;
      // For a record stream the latency runs to the oldest unread sample: this buffer's first. A held backlog's
      // latency cannot see a hole in it, so it goes unreported.
      int64_t latency = kUnknownLatency;
      if (!stream->held && pa_stream_get_latency(s, &usec, &negative) == 0)
        latency = negative ? -static_cast<int64_t>(usec) : static_cast<int64_t>(usec);
      stream->sink->on_audio(static_cast<const float *>(bytes), frames, stream->channels, latency);
    }
    stream->position += frames;
    pa_stream_drop(s);
  }
}

std::unique_ptr<PulseConnection> PulseConnection::connect(const char *client_name, int *error) {
  std::unique_ptr<PulseConnection> self(new PulseConnection());
  self->loop_ = pa_threaded_mainloop_new();
  if (!self->loop_) {
    *error = PA_ERR_INTERNAL;
    return nullptr;
  }
  pa_proplist *props = pa_proplist_new();
  pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, client_name);
  pa_proplist_sets(props, PA_PROP_APPLICATION_ID, CC_BUNDLE_ID);
  self->context_ = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(self->loop_), client_name, props);
  pa_proplist_free(props);
  if (!self->context_) {
    *error = PA_ERR_INTERNAL;
    return nullptr;
  }
  pa_context_set_state_callback(self->context_, on_context_state, self.get());
  if (pa_threaded_mainloop_start(self->loop_) < 0) {
    *error = PA_ERR_INTERNAL;
    return nullptr;
  }
  Locked held(self->loop_);  // released before `self` when a failure below tears the connection down
  if (pa_context_connect(self->context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    *error = pa_context_errno(self->context_);
    return nullptr;
  }
  const pa_usec_t deadline = pa_rtclock_now() + kServerLimitUs;
  for (;;) {
    const pa_context_state_t state = pa_context_get_state(self->context_);
    if (state == PA_CONTEXT_READY) break;
    if (!PA_CONTEXT_IS_GOOD(state)) {
      *error = pa_context_errno(self->context_);
      if (*error == PA_OK) *error = PA_ERR_CONNECTIONREFUSED;
      return nullptr;
    }
    if (!wait_until(self->loop_, self->context_, deadline)) {
      *error = PA_ERR_TIMEOUT;
      return nullptr;
    }
  }
  return self;
}

void PulseConnection::close_streams() {
  Locked held(loop_);
  for (auto &s : streams_) release(s->stream);
  streams_.clear();
}

PulseConnection::~PulseConnection() {
  if (!loop_) return;
  if (context_) close_streams();
  pa_threaded_mainloop_stop(loop_);  // joins the loop thread: no callback runs after this
  if (context_) {
    pa_context_set_state_callback(context_, nullptr, nullptr);
    pa_context_disconnect(context_);
    pa_context_unref(context_);
  }
  pa_threaded_mainloop_free(loop_);
}

bool PulseConnection::defaults(std::string *sink, std::string *source, int *error) {
  Locked held(loop_);
  Query q;
  q.loop = loop_;
  if (!finish_query(loop_, context_, pa_context_get_server_info(context_, on_server_info, &q), q, error)) return false;
  if (sink) *sink = q.sink_name;
  if (source) *source = q.source_name;
  return true;
}

std::optional<SourceInfo> PulseConnection::sink_monitor(const std::string &sink, int *error) {
  std::string monitor;
  {
    Locked held(loop_);
    Query q;
    q.loop = loop_;
    if (!finish_query(loop_, context_, pa_context_get_sink_info_by_name(context_, sink.c_str(), on_sink_info, &q), q,
                      error))
      return std::nullopt;
    monitor = q.source_name;
  }
  if (monitor.empty()) return SourceInfo{};
  return source(monitor, error);
}

std::optional<SourceInfo> PulseConnection::source(const std::string &name, int *error) {
  Locked held(loop_);
  Query q;
  q.loop = loop_;
  if (!finish_query(loop_, context_, pa_context_get_source_info_by_name(context_, name.c_str(), on_source_info, &q),
                    q, error))
    return std::nullopt;
  if (q.sources.empty()) {
    *error = PA_ERR_NOENTITY;
    return std::nullopt;
  }
  return q.sources.front();
}

std::optional<std::vector<SourceInfo>> PulseConnection::sources(int *error) {
  Locked held(loop_);
  Query q;
  q.loop = loop_;
  if (!finish_query(loop_, context_, pa_context_get_source_info_list(context_, on_source_info, &q), q, error))
    return std::nullopt;
  return std::move(q.sources);
}

std::vector<SourceInfo> PulseConnection::input_sources(int *error) {
  std::vector<SourceInfo> inputs;
  if (auto all = sources(error))
    for (auto &s : *all)
      if (!s.monitor) inputs.push_back(std::move(s));
  return inputs;
}

bool PulseConnection::set_source_volume(uint32_t index, const pa_cvolume &volume, int *error) {
  Locked held(loop_);
  Query q;
  q.loop = loop_;
  if (!finish_query(loop_, context_, pa_context_set_source_volume_by_index(context_, index, &volume, on_success, &q),
                    q, error))
    return false;
  if (!q.success) *error = PA_ERR_ACCESS;
  return q.success;
}

void PulseConnection::close(Stream *stream) {
  if (!stream) return;
  Locked held(loop_);
  for (auto it = streams_.begin(); it != streams_.end(); ++it) {
    if (it->get() != stream) continue;
    release(stream->stream);
    streams_.erase(it);
    return;
  }
}

PulseConnection::Stream *PulseConnection::record(const std::string &source, uint32_t rate, unsigned channels,
                                                 const pa_channel_map *map, AudioSink *sink, const char *stream_name,
                                                 int *error, uint64_t fragment_us) {
  pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, rate, static_cast<uint8_t>(channels)};
  if (!pa_sample_spec_valid(&spec)) {
    *error = PA_ERR_INVALID;
    return nullptr;
  }
  if (map && (map->channels != channels || !pa_channel_map_valid(map))) map = nullptr;
  Locked held(loop_);
  auto stream = std::make_unique<Stream>();
  stream->sink = sink;
  stream->loop = loop_;
  stream->channels = channels;
  stream->rate = rate;
  stream->stream = pa_stream_new(context_, stream_name, &spec, map);
  if (!stream->stream) {
    *error = pa_context_errno(context_);
    return nullptr;
  }
  pa_buffer_attr attr;
  std::memset(&attr, 0xff, sizeof attr);  // every field "server's choice": the largest buffer it grants ...
  attr.fragsize = static_cast<uint32_t>(pa_usec_to_bytes(fragment_us, &spec));  // ... except the fragment
  const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE |
                                                    PA_STREAM_INTERPOLATE_TIMING | PA_STREAM_AUTO_TIMING_UPDATE);
  pa_stream_set_state_callback(stream->stream, on_stream_state, stream.get());
  pa_stream_set_read_callback(stream->stream, on_read, stream.get());
  pa_stream_set_latency_update_callback(stream->stream, on_timing, stream.get());
  Stream *raw = stream.get();
  streams_.push_back(std::move(stream));
  auto fail = [&](int code) -> Stream * {
    *error = code == PA_OK ? PA_ERR_UNKNOWN : code;
    release(raw->stream);
    streams_.pop_back();
    return nullptr;
  };
  if (pa_stream_connect_record(raw->stream, source.c_str(), &attr, flags) < 0) return fail(pa_context_errno(context_));
  const pa_usec_t deadline = pa_rtclock_now() + kServerLimitUs;
  for (;;) {
    const pa_stream_state_t state = pa_stream_get_state(raw->stream);
    if (state == PA_STREAM_READY) {
      raw->running = true;
      return raw;
    }
    if (!PA_STREAM_IS_GOOD(state)) return fail(pa_context_errno(context_));
    if (!wait_until(loop_, context_, deadline)) return fail(PA_ERR_TIMEOUT);
  }
}

}  // namespace recio
