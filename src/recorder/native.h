// The native recorders of a call take, reached through libCCKit's C interface: starting and stopping the
// echo-cancelled microphone and the system-audio recorder, and the watcher that turns their meters into events.
#pragma once

#include "json.h"
#include "recorder/state.h"

namespace recorder {

// The library functions the recording module calls. Defaults to libCCKit's; tests may stand in for the library
// to reach states the real sound server cannot produce on demand (a stalled microphone, a failing file).
struct NativeApi {
  bool (*tap_supported)() = cck_tap_supported;
  char *(*tap_start)(const char *, CCTapMeter) = cck_tap_start;
  void (*tap_pause)(bool) = cck_tap_pause;
  char *(*tap_stop)() = cck_tap_stop;
  double (*tap_start_ms)() = cck_tap_start_ms;
  int32_t (*rec_fault)() = cck_rec_fault;
  void (*rec_fault_reset)() = cck_rec_fault_reset;
  char *(*vpmic_start)(const char *, CCMicMeter) = cck_vpmic_start;
  void (*vpmic_pause)(bool) = cck_vpmic_pause;
  char *(*vpmic_stop)() = cck_vpmic_stop;
  double (*vpmic_start_ms)() = cck_vpmic_start_ms;
};
NativeApi &native();

// A reply succeeds only when its "ok" member is the JSON value true.
bool reply_ok(const cc::json &reply);
// A number member as a 64-bit float, 0 when missing or not a number.
double reply_number(const cc::json &reply, const char *key);

// Starts the echo-cancelled microphone; on success resets MIC_SECS and MIC_PEAK. Answers the reply.
cc::json start_vpmic(const std::string &path, const std::optional<std::string> &device);
// Starts the system-audio recorder; on success resets REMOTE_PEAK. Answers the reply.
cc::json start_tap(const std::string &remote_path);

struct VpStopped {
  float duration_secs = 0;
  double start_ms = 0;
  std::vector<LostStretch> lost;  // filled with silence in the take
};
VpStopped stop_vpmic();
struct TapStopped {
  double start_ms = 0;  // the far side's first-audio time (0 when unknown)
  std::vector<LostStretch> lost;
};
TapStopped stop_tap();

// The library's fault bits: a take file failed to be written, or a stream ended mid-take because its output
// device went away (the far side's recording, or the microphone's echo reference).
inline constexpr int32_t kNativeMicFile = 1, kNativeTapFile = 2, kNativeTapStream = 4, kNativeReferenceStream = 8;
// The "rec-error" key of a set of fault bits ("err.diskWrite" before "err.tapStopped"); null when none is set.
const char *native_fault_key(int32_t bits);

// Body of the native watcher thread: meters every 50 ms, the fault's key when a fault bit is set, "err.micStopped" when
// the microphone's seconds stand still for longer than the stall limit while not paused.
void run_native_watcher(std::shared_ptr<TakeFlags> flags);

}  // namespace recorder
