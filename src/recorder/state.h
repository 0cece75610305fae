// Shared pieces of the recording module: the process-wide recording state, the take records, the meter values
// that the native recorders feed, the hooks through which the module reaches the rest of the application, and
// the time limits of a take.
//
// Process-wide state kept here: the `Recorder` (`recorder()`), the three meter values, the hooks and the time
// limits.
#pragma once

#include "cckit.h"
#include "json.h"
#include "result.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace recorder {

// Events go out through this sink: "rec-meter", "rec-error", "mic-level". It is called from capture, watcher and
// monitor threads, so it must be safe to call from any thread; it must not throw (a failure is the sink's own).
using EventSink = std::function<void(const std::string &event, const cc::json &payload)>;

// What the module needs of the application; each has a working default.
struct Hooks {
  EventSink emit;  // default: drops events
  // The application data folder (holds "recordings"); none when it cannot be named.
  std::function<std::optional<std::filesystem::path>()> data_dir;
  // Microphone permission: the check that may prompt, the raw status (0..3), and the check that never prompts.
  std::function<cc::Status()> ensure_mic;
  std::function<int()> mic_status;
  std::function<cc::Status(int status)> may_open_without_asking;
};
Hooks &hooks();
void emit(const std::string &event, const cc::json &payload);
// $XDG_DATA_HOME (else $HOME/.local/share) / the bundle identifier.
std::optional<std::filesystem::path> default_data_dir();

// Time limits; tests shorten them.
struct Timeouts {
  std::chrono::milliseconds start_report{12000};  // a take's capture start
  std::chrono::milliseconds finalize{10000};      // the capture thread's result at stop
  std::chrono::milliseconds monitor_start{8000};  // the level monitor's start
  std::chrono::milliseconds stall{4000};          // native microphone without progress
  std::chrono::seconds monitor_max{600};          // the level monitor's longest run
};
Timeouts &timeouts();

// The finished take: answer of rec_stop and result of the plain capture engine.
struct RecDone {
  std::string path;
  float duration_secs = 0;
  std::optional<std::string> remote_path;
  double mic_start_ms = 0;
  double remote_start_ms = 0;
};
cc::json to_json(const RecDone &done);

// Payload of "rec-meter".
struct Meter {
  float secs = 0;
  float peak = 0;
  std::optional<float> remote_peak;
};
cc::json to_json(const Meter &meter);

// Unix epoch milliseconds now (0 before 1970).
uint64_t now_epoch_ms();

// A 64-bit float kept as its bits in an atomic word.
class AtomicF64 {
 public:
  double load() const;
  void store(double v);

 private:
  std::atomic<uint64_t> bits_{0};
};

// A one-shot channel between a thread and its waiter; a send with nobody waiting is simply kept.
template <class T>
class Oneshot {
 public:
  void send(T v) {
    std::lock_guard lock(m_);
    if (!value_) value_ = std::move(v);
    cv_.notify_all();
  }
  // Marks the sending side gone without a value.
  void close() {
    std::lock_guard lock(m_);
    closed_ = true;
    cv_.notify_all();
  }
  // The value, or none after `limit` or when the sender closed without one.
  std::optional<T> wait_for(std::chrono::milliseconds limit) {
    std::unique_lock lock(m_);
    cv_.wait_for(lock, limit, [&] { return value_.has_value() || closed_; });
    return value_;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::optional<T> value_;
  bool closed_ = false;
};

// A stretch of a take filled with silence where the audio was lost (the machine held the recorder up for longer
// than the sound server keeps audio): where it starts in the take and how long it is, in seconds.
struct LostStretch {
  double at_secs = 0;
  double secs = 0;
};

// The lost stretches of a take so far, written by its capture thread and read by whoever writes its marker.
class LostAudio {
 public:
  void add(LostStretch stretch);
  std::vector<LostStretch> all() const;

 private:
  mutable std::mutex m_;
  std::vector<LostStretch> stretches_;
};

// The flags a take's threads share.
struct TakeFlags {
  std::atomic<bool> stop{false};
  std::atomic<bool> paused{false};
  AtomicF64 mic_start_ms;
  LostAudio lost;         // of the microphone take
  LostAudio remote_lost;  // of the far-side take
};

enum class Engine { Plain, Native };

// The registered take.
struct Active {
  Engine engine = Engine::Plain;
  // Plain only: what the capture thread hands back, once: the finished take or an error key.
  std::shared_ptr<Oneshot<cc::Result<RecDone>>> result;
  std::string path;
  std::optional<std::string> remote_path;
  std::shared_ptr<TakeFlags> flags;
};

// The process-wide recording state. Besides the registered take it counts a take that is being started or
// finalised as active, so that closing, clearing backups and a second start all wait for it to settle.
class Recorder {
 public:
  bool is_active();
  // Reserves the start of a take; false when a take is registered, starting or finalising.
  bool begin_start();
  void end_start();
  void register_take(Active active);
  // Takes the registered take out; the recorder then counts as finalising until end_finalise. A take being
  // started is waited for first, so a stop or cancel sent during its start acts on it once it has started.
  std::optional<Active> take_out();
  void end_finalise();
  // Runs `fn` on the registered take under the lock (for pause).
  void with_active(const std::function<void(Active &)> &fn);
  // The take files of the take being started, recorded or finalised, which scans and clean-ups leave alone.
  std::vector<std::string> busy_paths();
  void set_busy_paths(std::vector<std::string> paths);

 private:
  std::mutex m_;
  std::optional<Active> active_;
  int starting_ = 0;
  int finalising_ = 0;
  std::condition_variable started_;  // signalled when a start settles
  std::vector<std::string> busy_paths_;
};
Recorder &recorder();

// Meter values of the native recorders (bits of 32-bit floats).
extern std::atomic<uint32_t> MIC_SECS;
extern std::atomic<uint32_t> MIC_PEAK;
extern std::atomic<uint32_t> REMOTE_PEAK;
float load_f32(const std::atomic<uint32_t> &cell);
void store_f32(std::atomic<uint32_t> &cell, float v);
float take_f32(std::atomic<uint32_t> &cell);  // exchanges the value for 0

// The meter callbacks handed to the native recorders; they run on audio threads.
extern "C" void vp_meter(float secs, float peak);
extern "C" void tap_meter(float peak);

}  // namespace recorder
