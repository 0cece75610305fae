// The worker pool that runs asynchronous commands and their blocking work. It grows: a job that finds no idle
// thread gets a new one, because several commands legitimately wait for minutes (assistant replies, sign-in, a
// capture start) and a fixed pool would starve the quick ones queued behind them. Idle threads end after a while.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace shell {

class WorkerPool {
 public:
  explicit WorkerPool(int idle_timeout_ms = 30000);
  ~WorkerPool();  // waits for running jobs to end
  WorkerPool(const WorkerPool &) = delete;
  WorkerPool &operator=(const WorkerPool &) = delete;

  // Any thread. Never blocks on other jobs.
  void submit(std::function<void()> job);

 private:
  void serve();

  std::mutex lock_;
  std::condition_variable wake_;
  std::condition_variable gone_;
  std::deque<std::function<void()>> queue_;
  size_t live_ = 0;
  size_t idle_ = 0;
  bool stopping_ = false;
  int idle_timeout_ms_;
};

}  // namespace shell
