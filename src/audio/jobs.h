// Job ids for cancellable audio work, on the one cancel rule of cancel.h: the registry takes a job's id from
// jobs() when its request arrives, the pipelines run under it on their worker thread (JOB), the engine and the
// export writer test it, and cancel_job cancels every id handed out so far in one atomic step.
//
// Process-wide state: the audio slot (jobs(): LAST_JOB is its last(), CANCELLED_UP_TO its cancelled_up_to());
// JOB is per thread (0 = no job, never cancelled).
#pragma once

#include "cancel.h"
#include "result.h"

#include <cstdint>

namespace audio {

cc::JobSlot &jobs();
extern thread_local uint64_t JOB;

// Runs this thread's work as one job and puts the previous JOB back on every way out, so a pooled worker thread
// never carries a stale id into its next job.
class JobScope {
 public:
  // Takes a fresh id.
  JobScope();
  // Runs under an id taken when the request arrived, so a cancel that came before a worker picked the request
  // up still reaches it.
  explicit JobScope(const cc::CancelToken &job);
  // Shares the id of the job this thread already runs, if any; else takes a fresh one.
  struct Shared {};
  explicit JobScope(Shared);
  ~JobScope();
  JobScope(const JobScope &) = delete;
  JobScope &operator=(const JobScope &) = delete;
  uint64_t id() const { return id_; }

 private:
  explicit JobScope(uint64_t id);
  uint64_t id_;
  uint64_t previous_;
};

// True when this thread runs a job and that job has been cancelled.
bool is_cancelled();

// The same test as a result: success, or "err.cancelled".
cc::Status check_cancel();

// The command: cancels every job handed out so far. Answers nothing (null to the page).
void cancel_job();

}  // namespace audio
