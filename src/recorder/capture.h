// The plain capture engine: one input device recorded into a mono 32-bit float take on a thread of its own.
// The audio thread downmixes each buffer and hands it over through a bounded queue without ever waiting; the
// capture thread writes the file, stamps the take's start, emits "rec-meter" and ends with a finished take or an
// error key.
#pragma once

#include "recorder/state.h"

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

namespace recorder {

struct CaptureRequest {
  std::optional<std::string> device;  // none: the default input
  std::string path;
  std::shared_ptr<TakeFlags> flags;
  // Exactly one message: "" once the input delivers audio, else the error key of the refused start.
  std::shared_ptr<Oneshot<std::string>> start_report;
  bool call = false;
  uint64_t max_data_bytes = 0;  // 0: the largest a WAV header can describe (tests lower it)
};

// Test hook: the capture thread stops writing for `writer_stall_ms` once its first samples are in the file, as
// a slow disk or a starved thread would, while the audio keeps arriving.
struct CaptureTestHooks {
  std::atomic<int64_t> writer_stall_ms{0};
};
CaptureTestHooks &capture_test_hooks();

// Runs the take until `stop` is set or a fault ends it; blocks. Answers a finished take (without start times,
// which rec_stop fills in) or an error key.
cc::Result<RecDone> run_capture(const CaptureRequest &request);

}  // namespace recorder
