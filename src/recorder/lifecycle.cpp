/*
 * Carries a take from start to end for both engines. rec_start reserves the recorder and checks
 * permission, the folder and free space. It then starts the microphone side: for a call, the
 * native vpmic recorder when it answers, otherwise run_capture on a detached thread that must
 * report "" within the start limit. A call also starts the system-audio tap; any failure stops
 * what had started and deletes its files. The registered Active shares its TakeFlags with the
 * capture, watcher and call-start threads. rec_stop and rec_cancel take the Active out, set stop,
 * collect each side, then write the starts marker or delete everything.
 */
#include "recorder/lifecycle.h"

#include "recorder/capture.h"
#include "recorder/monitor.h"
#include "recorder/native.h"
#include "recorder/takes.h"
#include "utf8.h"

#include <cstdio>
#include <thread>

namespace recorder {

namespace fs = std::filesystem;

namespace {

std::string compact(const cc::json &reply) {
  // One line with no indentation; invalid UTF-8 is replaced rather than thrown on, so logging a
  // reply cannot throw.
  return reply.dump(-1, ' ', false, cc::json::error_handler_t::replace);
}

// The recovery marker goes with the take so that no marker points at a deleted file.
void remove_take(const std::string &path) {
  remove_file(path);
  remove_file(recovery_marker(path));
}

// Keeps the far side's lost stretches with the take; answers its start time.
double keep_lost(TakeFlags &flags, const TapStopped &stopped) {
  for (const auto &stretch : stopped.lost) flags.remote_lost.add(stretch);
  return stopped.start_ms;
}

}  // namespace

std::string empty_take_error(const std::string &key) {
  if (key == "err.diskWrite" || key == "err.recOverrun" || key == "err.micDisconnected") return key + ".empty";
  return "err.emptyAudio";
}

cc::Result<std::string> rec_start(const std::optional<std::string> &device, bool call) {
  // Reserving the start makes a starting take count as active: a second start, a close or a backup clean-up
  // waits for it to settle.
  if (!recorder().begin_start()) return cc::fail("err.recActive");
  // The destructor ends the reservation on every return, the successful one after register_take
  // included.
  struct Reservation {
    ~Reservation() { recorder().end_start(); }
  } reservation;

  if (hooks().ensure_mic)
    if (cc::Status granted = hooks().ensure_mic(); !granted) return granted.failure();
  // Stops any level monitor before the take opens the input.
  stop_monitor();

  const auto data = hooks().data_dir ? hooks().data_dir() : std::nullopt;
  if (!data) return cc::fail("err.noHome");
  const fs::path folder = *data / "recordings";
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec || !fs::is_directory(folder, ec)) return cc::fail("err.saveFailed");
  const uint64_t free = free_bytes(folder.native());
  // Only a positive reading below 512 MiB refuses, so 100 MB free refuses while a reading of 0 is
  // let through.
  if (free >= 1 && free < kLowDiskBytes) return cc::fail("err.lowDisk");

  // One epoch-millisecond number names both files, so the microphone take and the far take pair
  // up.
  const uint64_t number = now_epoch_ms();
  const std::string path = cc::utf8_sanitize((folder / mic_take_name(number)).native());
  const std::string far = cc::utf8_sanitize((folder / remote_take_name(number)).native());
  recorder().set_busy_paths({path, far});

  if (call && !native().tap_supported()) return cc::fail("err.tapUnsupported");

  auto flags = std::make_shared<TakeFlags>();
  native().rec_fault_reset();

  Active active;
  active.path = path;
  active.flags = flags;
  active.engine = Engine::Plain;
  if (call) {
    const auto reply = start_vpmic(path, device);
    // Any vpmic failure other than err.noMic falls back to the plain engine.
    if (reply_ok(reply)) {
      active.engine = Engine::Native;
    } else if (reply.is_object() && reply.value("error", cc::json()) == "err.noMic") {
      // The microphone plays but delivers nothing: the plain engine would find the same.
      remove_take(path);
      return cc::fail("err.noMic");
    } else {
      std::fprintf(stderr, "vpmic unavailable, falling back to plain mic: %s\n", compact(reply).c_str());
    }
  }

  if (active.engine == Engine::Plain) {
    auto report = std::make_shared<Oneshot<std::string>>();
    auto result = std::make_shared<Oneshot<cc::Result<RecDone>>>();
    // A max_data_bytes of 0 means the WAV header's own limit. The report and the result are shared
    // so they outlive rec_start if it gives up first.
    CaptureRequest request{device, path, flags, report, call, 0};
    std::thread([request, report, result] {
      try {
        result->send(run_capture(request));
      } catch (...) {
        // A capture that dies leaves its waiters to their time limits.
      }
      report->close();
      result->close();
    }).detach();
    const auto started = report->wait_for(timeouts().start_report);
    // Both a timeout and a non-empty key refuse the take; a timeout reports err.noMic.
    if (!started || !started->empty()) {
      flags->stop.store(true);
      // Whatever the capture left behind is no take: wait for it to let go of the file, then remove it.
      result->wait_for(timeouts().finalize);
      remove_take(path);
      return cc::fail(started ? *started : "err.noMic");
    }
    active.result = result;
  }

  if (call) {
    const auto reply = start_tap(far);
    if (!reply_ok(reply)) {
      std::fprintf(stderr, "tap_start: %s\n", compact(reply).c_str());
      flags->stop.store(true);
      if (active.engine == Engine::Native) {
        stop_vpmic();
      } else {
        // The plain capture must release the file before remove_take can delete it.
        active.result->wait_for(timeouts().finalize);
      }
      remove_take(path);
      remove_take(far);
      if (reply.is_object() && reply.contains("error") && reply["error"].is_string())
        return cc::fail(reply["error"].get<std::string>());
      return cc::fail("err.tapFailed");
    }
    active.remote_path = far;
    // Runs alongside the take with the same flags; the bool tells it which engine holds the
    // microphone.
    std::thread(keep_call_starts, path, active.engine == Engine::Native, flags).detach();
  }

  if (active.engine == Engine::Native) std::thread(run_native_watcher, flags).detach();
  recorder().register_take(std::move(active));
  return path;
}

void rec_pause(bool on) {
  recorder().with_active([on](Active &active) {
    active.flags->paused.store(on);
    if (active.engine == Engine::Native) native().vpmic_pause(on);
    if (active.remote_path) native().tap_pause(on);
  });
}

cc::Result<RecDone> rec_stop() {
  auto active = recorder().take_out();
  // With no take to stop there is no specific key to report.
  if (!active) return cc::fail("err.generic");
  struct Finalising {
    ~Finalising() { recorder().end_finalise(); }
  } finalising;

  TakeFlags &flags = *active->flags;
  flags.stop.store(true);
  bool native_lost = false;
  RecDone done;
  done.path = active->path;
  if (active->engine == Engine::Native) {
    const auto stopped = stop_vpmic();
    done.duration_secs = stopped.duration_secs;
    done.mic_start_ms = stopped.start_ms;
    for (const auto &stretch : stopped.lost) flags.lost.add(stretch);
    if (!stopped.lost.empty()) native_lost = true;
  } else {
    // Three outcomes: finished, failed (files deleted and the key mapped by empty_take_error, so
    // err.diskWrite becomes err.diskWrite.empty), or timed out (files kept).
    const auto outcome = active->result->wait_for(timeouts().finalize);
    if (outcome && outcome->ok()) {
      done.path = (*outcome)->path;
      done.duration_secs = (*outcome)->duration_secs;
      done.mic_start_ms = flags.mic_start_ms.load();
    } else if (outcome) {
      if (active->remote_path) {
        (void)stop_tap();
        remove_take(*active->remote_path);
      }
      remove_take(active->path);
      return cc::fail(empty_take_error(outcome->error()));
    } else {
      // The capture did not finish in time: keep everything for recovery.
      const double remote_start = active->remote_path ? keep_lost(flags, stop_tap()) : 0;
      const double mic_start = flags.mic_start_ms.load();
      if (active->remote_path && mic_start > 0 && remote_start > 0) {
        // A full starts marker only when both start times are known; otherwise a finalize-timeout
        // marker, unless a marker already exists.
        write_marker(active->path, starts_marker(mic_start, remote_start, flags));
      } else {
        std::error_code ec;
        if (!fs::exists(recovery_marker(active->path), ec)) write_marker(active->path, "finalize-timeout\n");
      }
      return cc::fail("err.saveFailed");
    }
  }
  // A plain capture that lost audio has said so at its end already.
  const bool told = active->engine == Engine::Plain && !flags.lost.all().empty();
  if (active->remote_path) {
    const auto stopped = stop_tap();
    if (!stopped.lost.empty()) native_lost = true;
    done.remote_start_ms = keep_lost(flags, stopped);
    done.remote_path = active->remote_path;
  }
  // Every successful stop writes the starts marker next to the microphone take.
  write_marker(done.path, starts_marker(done.mic_start_ms, done.remote_start_ms, flags));
  // The native recorders tell their lost audio only now; the plain capture has told its own.
  if (native_lost && !told) emit("rec-error", "err.recLost");
  return done;
}

void rec_cancel() {
  auto active = recorder().take_out();
  // With nothing active, cancel does nothing and reports nothing.
  if (!active) return;
  struct Finalising {
    ~Finalising() { recorder().end_finalise(); }
  } finalising;
  active->flags->stop.store(true);
  if (active->engine == Engine::Native) {
    stop_vpmic();
  } else {
    // Waits up to the finalise limit so the capture releases the file before deletion.
    active->result->wait_for(timeouts().finalize);
  }
  if (active->remote_path) {
    (void)stop_tap();
    remove_take(*active->remote_path);
  }
  remove_take(active->path);
}

bool tap_supported() { return native().tap_supported(); }

}  // namespace recorder
