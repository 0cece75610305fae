// Job ids for cancellable audio work: the pipelines take an id on their worker thread, the engine and the export
// writer test it, and cancel_job cancels every id handed out so far in one atomic step.
//
// Process-wide state: LAST_JOB and CANCELLED_UP_TO (sequentially consistent atomics, start at 0, only grow);
// JOB is per thread (0 = no job, never cancelled).
#pragma once

#include "result.h"

#include <atomic>
#include <cstdint>

namespace audio {

extern std::atomic<uint64_t> LAST_JOB;
extern std::atomic<uint64_t> CANCELLED_UP_TO;
extern thread_local uint64_t JOB;

// Takes a fresh id for the job running on this thread and puts the previous JOB back on every way out, so a
// pooled worker thread never carries a stale id into its next job.
class JobScope {
 public:
  JobScope();
  // Runs under an id taken earlier with take_job_id (a request takes its id when it arrives, so a cancel that
  // arrives before a worker picked the request up still reaches it).
  explicit JobScope(uint64_t id);
  // Shares the id of the job this thread already runs, if any; else takes a fresh one.
  struct Shared {};
  explicit JobScope(Shared);
  ~JobScope();
  JobScope(const JobScope &) = delete;
  JobScope &operator=(const JobScope &) = delete;
  uint64_t id() const { return id_; }

 private:
  uint64_t id_;
  uint64_t previous_;
};

// A fresh job id, for a JobScope that starts later (on another thread).
uint64_t take_job_id();

// True when this thread runs a job and that job has been cancelled.
bool is_cancelled();

// The same test as a result: success, or "err.cancelled".
cc::Status check_cancel();

// The command: cancels every job handed out so far. Answers nothing (null to the page).
void cancel_job();

}  // namespace audio
