/*
 * Holds the module's process-wide singletons: hooks with working defaults, the time limits and the
 * Recorder. It also holds the JSON forms of take results and meters, and the float cells shared
 * with audio threads. The native meter callbacks overwrite MIC_SECS and keep a running maximum in
 * MIC_PEAK and REMOTE_PEAK. Readers drain a peak with take_f32, which resets it to 0, so each
 * reading covers the peaks since the last. Recorder guards start, registration, take-out and
 * finalise with one mutex, and signals a condition variable so take_out can wait for a start to
 * settle.
 */
#include "recorder/state.h"

#include "app_folders.h"

#include <cstring>
#include <ctime>

namespace recorder {

namespace {

cc::Status default_ensure_mic() {
  const int status = hooks().mic_status();
  // Only statuses 1 and 2 refuse; 0 and 3 pass.
  if (status == 1 || status == 2) return cc::fail("err.micDenied");
  // Linux has no per-application prompt: asking is granted at once.
  return {};
}

int default_mic_status() {
  const int32_t status = cck_mic_auth();
  // Values outside 0..3 become 0, which default_may_open treats as never asked.
  return status >= 0 && status < 4 ? status : 0;
}

cc::Status default_may_open(int status) {
  if (status == 1 || status == 2) return cc::fail("err.micDenied");
  // 0 asks first with "err.micNotAsked"; 3 passes.
  if (status == 0) return cc::fail("err.micNotAsked");
  return {};
}

}  // namespace

Hooks &hooks() {
  // The initialiser runs once, at the first call.
  static Hooks h = [] {
    Hooks d;
    d.emit = [](const std::string &, const cc::json &) {};
    d.data_dir = default_data_dir;
    d.ensure_mic = default_ensure_mic;
    d.mic_status = default_mic_status;
    d.may_open_without_asking = default_may_open;
    return d;
  }();
  return h;
}

void emit(const std::string &event, const cc::json &payload) {
  try {
    // Checked because a caller may set the hook to empty.
    if (hooks().emit) hooks().emit(event, payload);
  } catch (...) {
    // Emitting never fails an operation.
  }
}

std::optional<std::filesystem::path> default_data_dir() {
  auto dir = cc::app_data_dir();
  if (!dir) return std::nullopt;
  return std::filesystem::path(*dir);
}

Timeouts &timeouts() {
  static Timeouts t;
  return t;
}

uint64_t now_epoch_ms() {
  timespec ts{};
  // A failing clock or a time before 1970 gives 0.
  if (::clock_gettime(CLOCK_REALTIME, &ts) != 0 || ts.tv_sec < 0) return 0;
  // 12 s and 500000000 ns give 12500 ms.
  return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
}

cc::json to_json(const RecDone &done) {
  cc::json j;
  j["path"] = done.path;
  j["durationSecs"] = cc::json_f32(done.duration_secs);
  // "remotePath" is left out without a far-side take; both start times are always written, 0 when
  // unknown.
  if (done.remote_path) j["remotePath"] = *done.remote_path;
  j["micStartMs"] = done.mic_start_ms;
  j["remoteStartMs"] = done.remote_start_ms;
  return j;
}

cc::json to_json(const Meter &meter) {
  cc::json j;
  j["secs"] = cc::json_f32(meter.secs);
  j["peak"] = cc::json_f32(meter.peak);
  if (meter.remote_peak) j["remotePeak"] = cc::json_f32(*meter.remote_peak);
  return j;
}

void LostAudio::add(LostStretch stretch) {
  std::lock_guard lock(m_);
  stretches_.push_back(stretch);
}

std::vector<LostStretch> LostAudio::all() const {
  std::lock_guard lock(m_);
  return stretches_;
}

double AtomicF64::load() const {
  const uint64_t bits = bits_.load(std::memory_order_relaxed);
  double v;
  // memcpy moves the bits without an aliasing cast. Relaxed order makes only the value itself
  // atomic, with no ordering against other data.
  std::memcpy(&v, &bits, sizeof v);
  return v;
}

void AtomicF64::store(double v) {
  uint64_t bits;
  std::memcpy(&bits, &v, sizeof v);
  bits_.store(bits, std::memory_order_relaxed);
}

bool Recorder::is_active() {
  std::lock_guard lock(m_);
  return active_.has_value() || starting_ > 0 || finalising_ > 0;
}

bool Recorder::begin_start() {
  std::lock_guard lock(m_);
  // Allows one start at a time, and none while a take is registered or finalising.
  if (active_ || starting_ > 0 || finalising_ > 0) return false;
  ++starting_;
  return true;
}

void Recorder::end_start() {
  {
    std::lock_guard lock(m_);
    if (starting_ > 0) --starting_;
    // The busy paths are cleared only when nothing else holds them, as after a start that failed
    // before registering.
    if (!active_ && finalising_ == 0) busy_paths_.clear();
  }
  // Notified after the lock is released; this wakes a take_out waiting for the start.
  started_.notify_all();
}

void Recorder::register_take(Active active) {
  std::lock_guard lock(m_);
  active_ = std::move(active);
}

std::optional<Active> Recorder::take_out() {
  std::unique_lock lock(m_);
  // Every wait of a start has its own limit; this one only guards against a start that never ends.
  started_.wait_for(lock, std::chrono::seconds(60), [&] { return starting_ == 0; });
  std::optional<Active> out = std::move(active_);
  active_.reset();
  // Counted only when a take was found; the caller must then call end_finalise.
  if (out) ++finalising_;
  return out;
}

void Recorder::end_finalise() {
  std::lock_guard lock(m_);
  if (finalising_ > 0) --finalising_;
  if (!active_ && starting_ == 0 && finalising_ == 0) busy_paths_.clear();
}

void Recorder::with_active(const std::function<void(Active &)> &fn) {
  std::lock_guard lock(m_);
  // `fn` runs under the mutex, which is not recursive, so calling back into the Recorder from it
  // would deadlock.
  if (active_) fn(*active_);
}

std::vector<std::string> Recorder::busy_paths() {
  std::lock_guard lock(m_);
  return busy_paths_;
}

void Recorder::set_busy_paths(std::vector<std::string> paths) {
  std::lock_guard lock(m_);
  busy_paths_ = std::move(paths);
}

Recorder &recorder() {
  static Recorder r;
  return r;
}

std::atomic<uint32_t> MIC_SECS{0};
std::atomic<uint32_t> MIC_PEAK{0};
std::atomic<uint32_t> REMOTE_PEAK{0};

float load_f32(const std::atomic<uint32_t> &cell) {
  const uint32_t bits = cell.load(std::memory_order_relaxed);
  float v;
  std::memcpy(&v, &bits, sizeof v);
  return v;
}

void store_f32(std::atomic<uint32_t> &cell, float v) {
  uint32_t bits;
  std::memcpy(&bits, &v, sizeof v);
  cell.store(bits, std::memory_order_relaxed);
}

float take_f32(std::atomic<uint32_t> &cell) {
  // Reads and zeroes in one step. All-zero bits are 0.0f, so the next callback's peak is always
  // stored.
  const uint32_t bits = cell.exchange(0, std::memory_order_relaxed);
  float v;
  std::memcpy(&v, &bits, sizeof v);
  return v;
}

extern "C" void vp_meter(float secs, float peak) {
  store_f32(MIC_SECS, secs);
  // The seconds are overwritten on each call. The peak only rises until the watcher drains it.
  if (peak > load_f32(MIC_PEAK)) store_f32(MIC_PEAK, peak);  // NaN compares false and is never stored
}

extern "C" void tap_meter(float peak) {
  // Same running maximum for the far side, drained by the watcher each tick.
  if (peak > load_f32(REMOTE_PEAK)) store_f32(REMOTE_PEAK, peak);
}

}  // namespace recorder
