/*
 * Wraps the native recorder library's calls: it builds JSON requests, reads the JSON replies,
 * resets the shared meter cells when a start succeeds, and turns stop replies into a duration, a
 * start time and the lost stretches. The watcher thread wakes every 50 ms. Each time it reads
 * MIC_SECS to detect a stall, checks the library's fault bits, and drains the peak cells into a
 * "rec-meter" event, until the take's stop flag is set.
 */
#include "recorder/native.h"

#include "cckit_client/cckit_client.h"
#include "utf8.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

namespace recorder {

// A function-local static gives one table per process. Every wrapper below calls through it, so
// replacing a pointer here changes all later calls.
NativeApi &native() {
  static NativeApi api;
  return api;
}

bool reply_ok(const cc::json &reply) {
  return reply.is_object() && reply.contains("ok") && reply["ok"].is_boolean() && reply["ok"].get<bool>();
}

double reply_number(const cc::json &reply, const char *key) {
  if (!reply.is_object() || !reply.contains(key) || !reply[key].is_number()) return 0;
  return reply[key].get<double>();
}

namespace {

std::string request_text(const cc::json &request) {
  // Compact output; invalid UTF-8 in a path or device name is replaced instead of throwing, so the
  // request is still built.
  return request.dump(-1, ' ', false, cc::json::error_handler_t::replace);
}

}  // namespace

cc::json start_vpmic(const std::string &path, const std::optional<std::string> &device) {
  // "device" is always sent; null asks for the default input.
  cc::json request = {{"path", path}, {"device", nullptr}};
  if (device) request["device"] = *device;
  const std::string text = request_text(request);
  auto reply = cckit_client::read_reply(native().vpmic_start(text.c_str(), &vp_meter));
  if (reply_ok(reply)) {
    // Cleared only on success, so the watcher's first reading does not carry a previous take's
    // seconds or peak.
    store_f32(MIC_SECS, 0);
    store_f32(MIC_PEAK, 0);
  }
  return reply;
}

cc::json start_tap(const std::string &remote_path) {
  const std::string text = request_text({{"path", remote_path}});
  auto reply = cckit_client::read_reply(native().tap_start(text.c_str(), &tap_meter));
  if (reply_ok(reply)) store_f32(REMOTE_PEAK, 0);
  return reply;
}

namespace {

// The stretches a native recorder filled with silence, from its stop reply.
std::vector<LostStretch> lost_stretches(const cc::json &reply) {
  std::vector<LostStretch> out;
  if (!reply.is_object() || !reply.contains("lostAudio") || !reply["lostAudio"].is_array()) return out;
  // A stretch missing either field gets 0 for it, through reply_number.
  for (const auto &stretch : reply["lostAudio"]) out.push_back({reply_number(stretch, "atSecs"), reply_number(stretch, "secs")});
  return out;
}

}  // namespace

VpStopped stop_vpmic() {
  const auto reply = cckit_client::read_reply(native().vpmic_stop());
  // A reply without these members gives 0 for them.
  return {static_cast<float>(reply_number(reply, "durationSecs")), reply_number(reply, "startEpochMs"),
          lost_stretches(reply)};
}

TapStopped stop_tap() {
  const auto reply = cckit_client::read_reply(native().tap_stop());
  return {reply_number(reply, "startEpochMs"), lost_stretches(reply)};
}

const char *native_fault_key(int32_t bits) {
  // File bits are checked first, so bits 1|4 give "err.diskWrite".
  if (bits & (kNativeMicFile | kNativeTapFile)) return "err.diskWrite";
  if (bits & (kNativeTapStream | kNativeReferenceStream)) return "err.tapStopped";
  return nullptr;
}

void run_native_watcher(std::shared_ptr<TakeFlags> flags) {
  using clock = std::chrono::steady_clock;
  constexpr auto kTick = std::chrono::milliseconds(50);
  // Only time the watcher ran counts towards a stall: a tick counts at most twice its length, so a process held up
  // as a whole (frozen, starved) is no stopped microphone, and once it runs again the recorder catches up with
  // its backlog long before the stall limit is reached.
  auto stalled = clock::duration::zero();
  auto last_tick = clock::now();
  // NaN equals nothing, so the first tick always counts as progress. A NaN reading resets the
  // stall on every tick.
  float last_secs = std::nanf("");
  // A stop set before the first tick ends the thread without any event.
  if (flags->stop.load()) return;
  for (;;) {
    std::this_thread::sleep_for(kTick);
    const auto now = clock::now();
    // A 3 s freeze of the whole process adds only 100 ms here.
    stalled += std::min<clock::duration>(now - last_tick, 2 * kTick);
    last_tick = now;
    const float secs = load_f32(MIC_SECS);
    // While paused, the stall clock stays at zero.
    if (flags->paused.load() || !(secs == last_secs)) {
      stalled = clock::duration::zero();
      last_secs = secs;
    }
    // A fault is reported before a stall, and both end the thread.
    if (const char *key = native_fault_key(native().rec_fault())) {
      emit("rec-error", key);
      return;
    }
    if (stalled > timeouts().stall) {
      emit("rec-error", "err.micStopped");
      return;
    }
    Meter meter;
    meter.secs = secs;
    // take_f32 zeroes the cell, so each meter carries the highest peak since the previous tick,
    // capped at 1.
    meter.peak = std::min(take_f32(MIC_PEAK), 1.0f);
    meter.remote_peak = std::min(take_f32(REMOTE_PEAK), 1.0f);
    emit("rec-meter", to_json(meter));
    // Stop is checked after emitting, so one last meter goes out after stop is set.
    if (flags->stop.load()) return;
  }
}

}  // namespace recorder
