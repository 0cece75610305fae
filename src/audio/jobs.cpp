#include "audio/jobs.h"

namespace audio {

std::atomic<uint64_t> LAST_JOB{0};
std::atomic<uint64_t> CANCELLED_UP_TO{0};
thread_local uint64_t JOB = 0;

uint64_t take_job_id() { return LAST_JOB.fetch_add(1) + 1; }

JobScope::JobScope() : JobScope(take_job_id()) {}

JobScope::JobScope(uint64_t id) : id_(id), previous_(JOB) { JOB = id_; }

JobScope::JobScope(Shared) : JobScope(JOB != 0 ? JOB : take_job_id()) {}

JobScope::~JobScope() { JOB = previous_; }

bool is_cancelled() {
  const uint64_t job = JOB;
  return job != 0 && CANCELLED_UP_TO.load() >= job;
}

cc::Status check_cancel() {
  if (is_cancelled()) return cc::fail("err.cancelled");
  return {};
}

void cancel_job() {
  // An atomic maximum: a racing cancel with an older reading can never lower the mark.
  const uint64_t last = LAST_JOB.load();
  uint64_t mark = CANCELLED_UP_TO.load();
  while (mark < last && !CANCELLED_UP_TO.compare_exchange_weak(mark, last)) {
  }
}

}  // namespace audio
