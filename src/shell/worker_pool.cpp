#include "shell/worker_pool.h"

#include <chrono>
#include <cstdio>
#include <thread>

namespace shell {

WorkerPool::WorkerPool(int idle_timeout_ms) : idle_timeout_ms_(idle_timeout_ms) {}

WorkerPool::~WorkerPool() {
  std::unique_lock guard(lock_);
  stopping_ = true;
  wake_.notify_all();
  gone_.wait(guard, [&] { return live_ == 0; });
}

void WorkerPool::submit(std::function<void()> job) {
  std::lock_guard guard(lock_);
  queue_.push_back(std::move(job));
  if (idle_ >= queue_.size()) {
    wake_.notify_one();
    return;
  }
  ++live_;
  try {
    std::thread([this] { serve(); }).detach();
  } catch (const std::system_error &e) {
    // No new thread: the job waits for the next free one.
    --live_;
    std::fprintf(stderr, "worker pool: cannot start a thread: %s\n", e.what());
  }
}

void WorkerPool::serve() {
  std::unique_lock guard(lock_);
  for (;;) {
    if (queue_.empty()) {
      if (stopping_) break;
      ++idle_;
      bool woke = wake_.wait_for(guard, std::chrono::milliseconds(idle_timeout_ms_),
                                 [&] { return !queue_.empty() || stopping_; });
      --idle_;
      if (!woke) break;
      continue;
    }
    auto job = std::move(queue_.front());
    queue_.pop_front();
    guard.unlock();
    try {
      job();
      job = nullptr;  // captured state goes on this thread, outside the lock
    } catch (...) {
      // Jobs answer their failures themselves (an unanswered request is answered when its reply is dropped);
      // whatever still escapes one ends that job, never the program.
      job = nullptr;
      std::fputs("worker pool: a job ended with an exception\n", stderr);
    }
    guard.lock();
  }
  --live_;
  gone_.notify_all();
}

}  // namespace shell
