#include "bridge.h"

namespace cck {

JobSlot &JobSlot::shared() {
  static JobSlot *slot = new JobSlot();  // lives until the process ends; never destroyed under a running job
  return *slot;
}

void JobSlot::put(std::shared_ptr<cc::JobSlot> job) {
  std::lock_guard<std::mutex> guard(lock_);
  task_ = std::move(job);
}

void JobSlot::release(const std::shared_ptr<cc::JobSlot> &job) {
  std::lock_guard<std::mutex> guard(lock_);
  if (task_ == job) task_.reset();
}

void JobSlot::cancel() {
  std::lock_guard<std::mutex> guard(lock_);
  if (task_) task_->cancel();
}

}  // namespace cck
