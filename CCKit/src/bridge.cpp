#include "bridge.h"

#include <atomic>

namespace cck {

namespace {
std::atomic<int> RUNNING{0};
}  // namespace

cc::JobSlot &speech_jobs() {
  static cc::JobSlot *slot = new cc::JobSlot();  // lives until the process ends; never destroyed under a job
  return *slot;
}

bool speech_job_running() { return RUNNING.load(std::memory_order_acquire) > 0; }

void detail::count_speech_job(int change) { RUNNING.fetch_add(change, std::memory_order_acq_rel); }

}  // namespace cck
