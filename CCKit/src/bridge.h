// The single slot for the running long speech job, and the bridge that runs such a job on a library thread while
// the calling thread waits for its result.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace cck {

// What a bridged job watches to learn that cck_cancel_job reached it.
class JobToken {
 public:
  bool cancelled() const { return cancelled_.load(std::memory_order_acquire); }
  void cancel() { cancelled_.store(true, std::memory_order_release); }

 private:
  std::atomic<bool> cancelled_{false};
};

// The process-wide slot. A token is registered before its job starts, so a cancel that arrives at once is never
// lost, and a finishing job empties the slot only if the slot still holds its own token.
class JobSlot {
 public:
  static JobSlot &shared();
  void put(std::shared_ptr<JobToken> token);
  void release(const std::shared_ptr<JobToken> &token);
  void cancel();
  // Whether any bridged job is running (also one that a later job pushed out of the slot).
  bool busy() const { return running_.load(std::memory_order_acquire) > 0; }
  void job_started() { running_.fetch_add(1, std::memory_order_acq_rel); }
  void job_ended() { running_.fetch_sub(1, std::memory_order_acq_rel); }

 private:
  std::mutex lock_;
  std::shared_ptr<JobToken> task_;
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
  auto token = std::make_shared<JobToken>();
  JobSlot::shared().job_started();
  JobSlot::shared().put(token);
  std::thread([box, token, work = std::move(work)] {
    Result result = work(*token);
    std::lock_guard<std::mutex> guard(box->lock);
    box->value.emplace(std::move(result));
    box->ready.notify_one();
  }).detach();
  std::unique_lock<std::mutex> guard(box->lock);
  box->ready.wait(guard, [&] { return box->value.has_value(); });
  Result result = std::move(*box->value);
  guard.unlock();
  JobSlot::shared().release(token);
  JobSlot::shared().job_ended();
  return result;
}

}  // namespace cck
