// The single slot for the running long speech job, and the bridge that runs such a job on a library thread while
// the calling thread waits for its result.
#pragma once

#include "cancel.h"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace cck {

// What a bridged job watches to learn that cck_cancel_job reached it: the one cancel token, of a slot of its own.
using JobToken = cc::CancelToken;

// The process-wide slot of the running speech job. Each bridged job runs under a cancel slot of its own, put here
// before the job starts, so a cancel that arrives at once is never lost; a newer job takes the place of an older
// one (which can then no longer be cancelled), and a finishing job empties the slot only if it still holds its own.
class JobSlot {
 public:
  static JobSlot &shared();
  void put(std::shared_ptr<cc::JobSlot> job);
  void release(const std::shared_ptr<cc::JobSlot> &job);
  void cancel();
  // Whether any bridged job is running (also one that a later job pushed out of the slot).
  bool busy() const { return running_.load(std::memory_order_acquire) > 0; }
  void job_started() { running_.fetch_add(1, std::memory_order_acq_rel); }
  void job_ended() { running_.fetch_sub(1, std::memory_order_acq_rel); }

 private:
  std::mutex lock_;
  std::shared_ptr<cc::JobSlot> task_;
  std::atomic<int> running_{0};
};

// Runs work(token) on a library thread as the job in the slot and blocks until it answers. The work never throws
// outward: its failures are part of its result.
template <class Result>
Result block_on(std::function<Result(const JobToken &)> work) {
  struct ResultBox {
    std::mutex lock;
    std::condition_variable ready;
    std::optional<Result> value;
  };
  auto box = std::make_shared<ResultBox>();
  auto job = std::make_shared<cc::JobSlot>();
  const JobToken token = job->take();
  JobSlot::shared().job_started();
  JobSlot::shared().put(job);
  std::thread([box, job, token, work = std::move(work)] {
    Result result = work(token);
    std::lock_guard<std::mutex> guard(box->lock);
    box->value.emplace(std::move(result));
    box->ready.notify_one();
  }).detach();
  std::unique_lock<std::mutex> guard(box->lock);
  box->ready.wait(guard, [&] { return box->value.has_value(); });
  Result result = std::move(*box->value);
  guard.unlock();
  JobSlot::shared().release(job);
  JobSlot::shared().job_ended();
  return result;
}

}  // namespace cck
