#include "recorder/capture.h"

#include "recorder/downmix.h"
#include "recorder/native.h"
#include "recorder/pulse.h"
#include "recorder/wav_file.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <string_view>
#include <thread>

namespace recorder {

namespace {

// Single-producer, single-consumer queue of 64 chunks between the audio thread and the capture thread. Slots keep
// their storage, so a steady stream allocates nothing.
class ChunkQueue {
 public:
  static constexpr size_t kCapacity = 64;
  ChunkQueue() {
    for (auto &slot : slots_) slot.reserve(4096);
  }
  // The slot to fill, or null when the queue is full.
  std::vector<float> *producer_slot() {
    const size_t tail = tail_.load(std::memory_order_relaxed);
    if (next(tail) == head_.load(std::memory_order_acquire)) return nullptr;
    slots_[tail].clear();
    return &slots_[tail];
  }
  void commit() { tail_.store(next(tail_.load(std::memory_order_relaxed)), std::memory_order_release); }
  // Swaps the oldest chunk into `out`; false when empty.
  bool pop(std::vector<float> &out) {
    const size_t head = head_.load(std::memory_order_relaxed);
    if (head == tail_.load(std::memory_order_acquire)) return false;
    out.swap(slots_[head]);
    head_.store(next(head), std::memory_order_release);
    return true;
  }

 private:
  static size_t next(size_t i) { return (i + 1) % (kCapacity + 1); }
  std::array<std::vector<float>, kCapacity + 1> slots_;
  std::atomic<size_t> head_{0}, tail_{0};
};

const char *fault_key(int code) {
  switch (code) {
    case 1: return "err.diskWrite";
    case 2: return "err.micDisconnected";
    case 3: return "err.recOverrun";
    case 4: return "err.tapStopped";
    default: return "";
  }
}

// Wall-clock time in Unix epoch milliseconds, with the fraction.
double epoch_ms_now() {
  using namespace std::chrono;
  return duration<double, std::milli>(system_clock::now().time_since_epoch()).count();
}

void raise(std::atomic<int> &fault, int code) {
  int expected = 0;
  fault.compare_exchange_strong(expected, code);
}

}  // namespace

CaptureOutcome run_capture(const CaptureRequest &req) {
  TakeFlags &flags = *req.flags;
  auto refuse = [&](const std::string &key) {
    req.start_report->send(key);
    return CaptureOutcome{std::nullopt, key};
  };

  // An unreachable sound server means no microphone, never a refusal of access.
  auto conn = pulse::Connection::open();
  if (!conn) return refuse("err.noMic");
  const auto source = pulse::find_input(*conn, req.device);
  if (!source) return refuse("err.noMic");
  const uint32_t rate = source->spec.rate;
  const unsigned channels = std::max<unsigned>(1, source->spec.channels);
  if (rate == 0) return refuse("err.noMic");

  auto writer = FloatWavWriter::create(req.path, rate,
                                       req.max_data_bytes ? req.max_data_bytes : FloatWavWriter::kMaxDataBytes);
  if (!writer) return refuse("err.saveFailed");

  auto queue = std::make_unique<ChunkQueue>();
  std::atomic<int> fault{0};
  std::atomic<uint64_t> buffers{0};  // buffers delivered, paused ones too
  Downmix downmix(channels);
  std::vector<float> converted;
  converted.reserve(8192);

  // Audio thread: never waits, never touches the file.
  // When the first kept sample was captured. Each buffer whose latency the server reports gives an estimate of
  // the stream's origin: now less the latency, less the audio before it. A late callback only makes an estimate
  // later, so over the first seconds the earliest is kept; without any report after a second of audio, a buffer's
  // arrival stands for its capture (the native recorders keep the same clock).
  std::atomic<double> first_audio_ms{0.0};
  double origin_ms = 0, first_kept = -1;  // audio thread only
  uint64_t seen_frames = 0;
  auto on_data = [&](const void *data, size_t bytes, uint64_t latency_us) {
    buffers.fetch_add(1, std::memory_order_relaxed);
    const double before = static_cast<double>(seen_frames);
    seen_frames += bytes / (sizeof(float) * channels);
    const bool known = latency_us != UINT64_MAX;
    if ((known || (origin_ms == 0.0 && before > rate)) && (origin_ms == 0.0 || before <= 3.0 * rate)) {
      const double latency_ms = known ? static_cast<double>(latency_us) / 1000.0 : 0.0;
      const double estimate = epoch_ms_now() - latency_ms - before * 1000.0 / rate;
      if (origin_ms == 0.0 || estimate < origin_ms) origin_ms = estimate;
    }
    if (flags.paused.load(std::memory_order_relaxed)) return;
    if (first_kept < 0) first_kept = before;
    if (origin_ms != 0.0) first_audio_ms.store(origin_ms + first_kept * 1000.0 / rate, std::memory_order_relaxed);
    std::vector<float> *chunk = queue->producer_slot();
    if (!chunk) {
      raise(fault, 3);
      flags.stop.store(true);
      return;
    }
    // The stream delivers 32-bit floats (the server converts); no copy is needed before the downmix.
    downmix.push(static_cast<const float *>(data), bytes / sizeof(float), *chunk);
    queue->commit();
  };
  auto on_error = [&] {
    raise(fault, 2);
    flags.stop.store(true);
  };

  std::string build_error;
  auto stream = pulse::InputStream::build(*conn, *source, SampleFormat::F32, on_data, on_error, build_error);
  if (!stream || !stream->start()) {
    stream.reset();
    writer->finish();  // the empty take stays a valid WAV file; rec_start removes it
    return refuse(build_error.empty() ? "err.micBusy" : build_error);
  }

  // The take starts when the input actually delivers, as the echo-cancelled microphone's does: a source that
  // never delivers is no usable microphone.
  while (buffers.load() == 0 && !flags.stop.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  if (buffers.load() == 0) {
    stream.reset();
    writer->finish();
    const int code = fault.load();
    return refuse(code == 2 ? "err.micDisconnected" : "err.noMic");
  }
  req.start_report->send("");

  const uint64_t meter_interval = std::max<uint64_t>(1, rate / 20);
  uint64_t total = 0, since_meter = 0;
  float peak = 0;
  std::vector<float> chunk;
  chunk.reserve(4096);

  auto write_chunk = [&](bool meters) {
    for (float s : chunk) {
      if (!writer->write(s)) {
        raise(fault, 1);
        flags.stop.store(true);
        break;
      }
      const float m = std::fabs(s);
      if (m > peak) peak = m;
    }
    const uint64_t now_total = writer->samples_written();
    const uint64_t written = now_total > total ? now_total - total : 0;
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

  for (;;) {
    bool got = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
    while (!(got = queue->pop(chunk))) {
      if (flags.stop.load() || std::chrono::steady_clock::now() >= deadline) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
    if (got) write_chunk(true);
    // The take's start: when its first written sample was captured, as the stream's clock settles.
    if (total > 0) flags.mic_start_ms.store(first_audio_ms.load());
    if (req.call) {
      // A far side that stopped recording ends the take as a failed file does.
      if (const char *key = native_fault_key(native().rec_fault())) {
        raise(fault, std::string_view(key) == "err.diskWrite" ? 1 : 4);
        flags.stop.store(true);
      }
    }
    if (flags.stop.load()) break;
  }

  stream.reset();
  while (fault.load() != 1 && queue->pop(chunk)) write_chunk(false);
  if (!writer->finish()) fault.store(1);
  total = writer->samples_written();
  if (total > 0) flags.mic_start_ms.store(first_audio_ms.load());

  const int code = fault.load();
  if (code != 0) {
    emit("rec-error", fault_key(code));
    if (total == 0) return {std::nullopt, fault_key(code)};
  }
  RecDone done;
  done.path = req.path;
  done.duration_secs = static_cast<float>(static_cast<double>(total) / rate);
  return {done, {}};
}

}  // namespace recorder
