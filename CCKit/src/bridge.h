// The library's speech jobs (model download, transcription, episode text) and the bridge that runs one on a
// library thread while the calling thread waits for its result.
#pragma once

#include "cancel.h"

#include <functional>
#include <optional>
#include <thread>

namespace cck {

// The one slot of the library's speech jobs: each bridged call takes its ticket here before its work starts, so
// cck_cancel_job (which cancels every ticket taken so far) reaches every speech job running or about to run, and
// none that starts after it.
cc::JobSlot &speech_jobs();

// Whether a bridged job is running.
bool speech_job_running();

namespace detail {
// Counts the bridged jobs that run (a removal of the models waits for none of them to run).
void count_speech_job(int change);
}  // namespace detail

// Runs work(token) on a library thread as a speech job and blocks until it answers. The work never throws
// outward: its failures are part of its result. The thread is joined, so all it does after its result (letting
// go of the work, the per-thread state of the libraries it used) is over when the caller is answered: a caller
// that exits at once, as a command-line tool does, leaves nothing of ours running to race the process's end.
template <class Result>
Result block_on(std::function<Result(const cc::CancelToken &)> work) {
  const cc::CancelToken token = speech_jobs().take();
  detail::count_speech_job(+1);
  std::optional<Result> result;
  std::thread([&result, &token, work = std::move(work)] { result.emplace(work(token)); }).join();
  detail::count_speech_job(-1);
  return std::move(*result);
}

}  // namespace cck
