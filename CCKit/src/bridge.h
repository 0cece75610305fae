// The library's speech jobs (model download, transcription, episode text) and the bridge that runs one on a
// library thread while the calling thread waits for its result.
#pragma once

#include "cancel.h"

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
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
// outward: its failures are part of its result.
template <class Result>
Result block_on(std::function<Result(const cc::CancelToken &)> work) {
  struct ResultBox {
    std::mutex lock;
    std::condition_variable ready;
    std::optional<Result> value;
  };
  auto box = std::make_shared<ResultBox>();
  const cc::CancelToken token = speech_jobs().take();
  detail::count_speech_job(+1);
  std::thread([box, token, work = std::move(work)] {
    Result result = work(token);
    std::lock_guard<std::mutex> guard(box->lock);
    box->value.emplace(std::move(result));
    box->ready.notify_one();
  }).detach();
  std::unique_lock<std::mutex> guard(box->lock);
  box->ready.wait(guard, [&] { return box->value.has_value(); });
  Result result = std::move(*box->value);
  guard.unlock();
  detail::count_speech_job(-1);
  return result;
}

}  // namespace cck
