#include "recorder/capture.h"

#include "recorder/devices.h"
#include "recorder/downmix.h"
#include "recorder/native.h"
#include "recorder/takes.h"
#include "recio/capture_clock.h"
#include "recio/ring.h"
#include "recio/take_writer.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <string_view>
#include <thread>

namespace recorder {

namespace {

const char *fault_key(int code) {
  switch (code) {
    case 1: return "err.diskWrite";
    case 2: return "err.micDisconnected";
    case 3: return "err.recOverrun";
    case 4: return "err.tapStopped";
    default: return "";
  }
}

// How much audio may wait for the writer, and the write buffer of the take file.
constexpr double kQueueSeconds = 30.0;
constexpr size_t kWriteBufferBytes = 8192;

// Said at the end of a take that went on but lost audio on the way (its stretches hold silence and are marked).
constexpr const char *kLostKey = "err.recLost";

void raise(std::atomic<int> &fault, int code) {
  int expected = 0;
  fault.compare_exchange_strong(expected, code);
}

}  // namespace

CaptureTestHooks &capture_test_hooks() {
  static CaptureTestHooks hooks;
  return hooks;
}

cc::Result<RecDone> run_capture(const CaptureRequest &req) {
  TakeFlags &flags = *req.flags;
  auto refuse = [&](const std::string &key) -> cc::Result<RecDone> {
    req.start_report->send(key);
    return cc::fail(key);
  };

  // An unreachable sound server means no microphone, never a refusal of access.
  auto conn = connect_sound_server();
  if (!conn) return refuse("err.noMic");
  const auto source = find_input(*conn, req.device);
  if (!source) return refuse("err.noMic");
  const uint32_t rate = source->spec.rate;
  const unsigned channels = std::max<unsigned>(1, source->spec.channels);
  if (rate == 0) return refuse("err.noMic");

  recio::TakeWriter::Options file;
  file.layout = recio::Layout::extensible68;
  file.rate = rate;
  file.buffer_bytes = kWriteBufferBytes;
  file.max_data_bytes =
      req.max_data_bytes ? req.max_data_bytes : recio::TakeWriter::largest_data(recio::Layout::extensible68);
  auto writer = recio::TakeWriter::create(req.path, file);
  if (!writer) return refuse("err.saveFailed");

  // Seconds of audio, not a count of buffers: however the server sizes its buffers, a writer held up by a busy
  // disk or a busy machine has the same time to catch up.
  auto queue = std::make_unique<recio::SampleRing>(recio::SampleRing::capacity_for(rate, kQueueSeconds));
  std::atomic<int> fault{0};
  std::atomic<uint64_t> buffers{0};  // buffers delivered, paused ones too
  Downmix downmix(channels);
  std::vector<float> mono;  // audio thread's; grows only for a buffer larger than any before
  mono.reserve(16384);

  // Audio thread: never waits, never touches the file. The stream's clock tells when the first kept sample was
  // captured (the native recorders keep the same clock).
  std::atomic<double> first_audio_ms{0.0};
  recio::CaptureClock clock;  // audio thread only
  double first_kept = -1;     // audio thread only
  uint64_t queued = 0;        // audio thread only: samples handed to the writer
  recio::LostLog lost;
  auto overrun = [&] {
    raise(fault, 3);
    flags.stop.store(true);
    queue->wake();
  };
  auto on_data = [&](const float *data, size_t frames, unsigned, int64_t latency_us) {
    buffers.fetch_add(1, std::memory_order_relaxed);
    const double before = static_cast<double>(clock.frames());
    const bool moved = clock.buffer(frames, latency_us, rate, recio::epoch_ms_now());
    if (flags.paused.load(std::memory_order_relaxed)) return;
    if (first_kept < 0) first_kept = before;
    if (moved || first_audio_ms.load(std::memory_order_relaxed) == 0.0)
      first_audio_ms.store(clock.at(first_kept, rate), std::memory_order_relaxed);
    // The stream delivers 32-bit floats (the server converts); no copy is needed before the downmix.
    mono.clear();
    downmix.push(data, frames * channels, mono);
    if (queue->push(mono.data(), mono.size())) queued += mono.size();
    else overrun();
  };
  // Audio the server dropped: the writer puts silence where it was dropped, so the take keeps the length of the
  // time it ran (and a call's two sides stay aligned), and the stretch is marked and told. A paused take drops
  // audio anyway. While the stream holds a backlog the writer keeps it back, so a loss told for a place inside it
  // still goes there.
  uint64_t held_from = 0;  // audio thread only: where the last hold began
  auto on_lost = [&](uint64_t frames, uint64_t behind) {
    clock.skip(frames);
    if (flags.paused.load(std::memory_order_relaxed) || first_kept < 0) return;
    const uint64_t at = queued - std::min(behind, queued - std::min(held_from, queued));
    if (!lost.add(at, frames)) overrun();  // more losses than a take can mark: it fails loudly
  };
  auto on_hold = [&](bool held) {
    if (held) {
      held_from = queued;
      lost.hold(queued);
    } else {
      lost.release();
      queue->wake();
    }
  };
  auto on_error = [&] {
    raise(fault, 2);
    flags.stop.store(true);
    queue->wake();
  };

  recio::CallbackSink sink(on_data, on_error, on_lost, on_hold);
  int error = 0;
  // 25 ms buffers: small enough for smooth meters, and two of them make one 50 ms meter at any rate.
  auto *stream = conn->record(source->name, rate, channels, &source->map, &sink, "CorvoCast input", &error, 25000);
  if (!stream) {
    writer->finish();  // the empty take stays a valid WAV file; rec_start removes it
    return refuse("err.micBusy");
  }

  // The take starts when the input actually delivers, as the echo-cancelled microphone's does: a source that
  // never delivers is no usable microphone.
  while (buffers.load() == 0 && !flags.stop.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  if (buffers.load() == 0) {
    conn->close(stream);
    writer->finish();
    const int code = fault.load();
    return refuse(code == 2 ? "err.micDisconnected" : "err.noMic");
  }
  req.start_report->send("");

  const uint64_t meter_interval = std::max<uint64_t>(1, rate / 20);
  uint64_t total = 0, since_meter = 0;
  float peak = 0;
  // Pieces of at most one meter interval, so a writer that catches up still meters every 50 ms of audio.
  std::vector<float> chunk(meter_interval);
  auto stall = std::chrono::milliseconds(capture_test_hooks().writer_stall_ms.load());
  size_t marked = 0;          // lost stretches already handed to the take's flags
  uint64_t marked_frames = 0;  // ... and their length: each stretch lies that much further into the take
  auto take_lost = [&] {
    const size_t count = lost.count();
    if (count == marked) return false;
    for (; marked < count; ++marked) {
      const auto stretch = lost.at(marked);
      flags.lost.add({static_cast<double>(stretch.at + marked_frames) / rate, static_cast<double>(stretch.frames) / rate});
      marked_frames += stretch.frames;
    }
    return true;
  };

  auto write_chunk = [&](size_t count, bool meters) {
    if (!writer->append(chunk.data(), count)) {
      raise(fault, 1);
      flags.stop.store(true);
    }
    const uint64_t now_total = writer->samples();
    const uint64_t written = now_total > total ? now_total - total : 0;
    for (size_t i = 0; i < written; ++i) {
      const float m = std::fabs(chunk[i]);
      if (m > peak) peak = m;
    }
    total = now_total;
    if (!meters) return;
    since_meter += written;
    if (since_meter >= meter_interval) {
      Meter meter;
      meter.secs = static_cast<float>(static_cast<double>(total) / rate);
      meter.peak = std::min(peak, 1.0f);
      if (req.call) meter.remote_peak = std::min(take_f32(REMOTE_PEAK), 1.0f);
      emit("rec-meter", to_json(meter));
      since_meter = 0;
      peak = 0;
    }
  };

  // Writes one piece of the take: queued audio, or silence where audio was lost. Answers whether there was any.
  recio::LostFiller filler;
  auto write_some = [&](bool meters) {
    const size_t n = filler.take(*queue, lost, chunk.data(), chunk.size());
    if (n > 0) write_chunk(n, meters);
    return n > 0;
  };

  bool idle = true;  // nothing could be written last round: nothing queued, or a held backlog
  for (;;) {
    if (idle) queue->wait(std::chrono::milliseconds(100));
    if (stall.count() > 0 && total > 0) {
      // Test hook: a writer held up (a slow disk, a starved thread) while the audio keeps coming.
      std::this_thread::sleep_for(stall);
      stall = std::chrono::milliseconds(0);
    }
    idle = true;
    while (fault.load() != 1 && write_some(true)) idle = false;
    // The take's start: when its first written sample was captured, as the stream's clock settles.
    if (total > 0) flags.mic_start_ms.store(first_audio_ms.load());
    if (take_lost()) {
      // Marked at once, so a take that ends abruptly after the loss still carries it.
      write_marker(req.path, starts_marker(flags.mic_start_ms.load(), req.call ? native().tap_start_ms() : 0, flags));
    }
    if (req.call) {
      // A far side that stopped recording ends the take as a failed file does.
      if (const char *key = native_fault_key(native().rec_fault())) {
        raise(fault, std::string_view(key) == "err.diskWrite" ? 1 : 4);
        flags.stop.store(true);
      }
    }
    if (flags.stop.load()) break;
  }

  conn->close(stream);
  lost.release();  // a backlog still held at the stop goes in as it came
  while (fault.load() != 1 && write_some(false)) {
  }
  if (!writer->finish()) fault.store(1);
  total = writer->samples();
  take_lost();  // rec_stop marks what came last
  if (total > 0) flags.mic_start_ms.store(first_audio_ms.load());

  const int code = fault.load();
  if (code != 0) {
    emit("rec-error", fault_key(code));
    if (total == 0) return cc::fail(fault_key(code));
  } else if (lost.total() > 0) {
    std::fprintf(stderr, "capture: %.3f s of audio lost, filled with silence\n", static_cast<double>(lost.total()) / rate);
    emit("rec-error", kLostKey);
  }
  RecDone done;
  done.path = req.path;
  done.duration_secs = static_cast<float>(static_cast<double>(total) / rate);
  return done;
}

}  // namespace recorder
