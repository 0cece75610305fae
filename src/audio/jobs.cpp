/*
 * Holds the process-wide audio job slot and each thread's JOB id: a JobScope sets JOB for its
 * lifetime and puts the previous id back, and the cancel checks test JOB against the slot.
 */
#include "audio/jobs.h"

namespace audio {

cc::JobSlot &jobs() {
  static cc::JobSlot slot;
  return slot;
}

thread_local uint64_t JOB = 0;

JobScope::JobScope() : JobScope(jobs().take()) {}

JobScope::JobScope(const cc::CancelToken &job) : JobScope(job.ticket()) {}

JobScope::JobScope(uint64_t id) : id_(id), previous_(JOB) { JOB = id_; }

JobScope::JobScope(Shared) : JobScope(JOB != 0 ? JOB : jobs().take().ticket()) {}

JobScope::~JobScope() { JOB = previous_; }

bool is_cancelled() { return jobs().cancelled(JOB); }

cc::Status check_cancel() {
  if (is_cancelled()) return cc::fail("err.cancelled");
  return {};
}

void cancel_job() { jobs().cancel(); }

}  // namespace audio
