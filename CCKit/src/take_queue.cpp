#include "take_queue.h"

#include "rec_fault.h"

#include <algorithm>
#include <bit>
#include <cerrno>

namespace cck {

TakeQueue::TakeQueue(std::unique_ptr<WavWriter> writer, int32_t fault_bit, size_t capacity)
    : writer_(std::move(writer)), fault_bit_(fault_bit), ring_(std::bit_ceil(std::max<size_t>(capacity, 2))) {
  mask_ = ring_.size() - 1;
  ::sem_init(&wake_, 0, 0);
  thread_ = std::thread([this] { run(); });
}

TakeQueue::~TakeQueue() {
  abandon();
  ::sem_destroy(&wake_);
}

void TakeQueue::push(const float *samples, size_t count) {
  const size_t head = head_.load(std::memory_order_relaxed);
  const size_t tail = tail_.load(std::memory_order_acquire);
  if (count > ring_.size() - (head - tail)) {
    overflowed_.store(true, std::memory_order_relaxed);
  } else {
    const size_t start = head & mask_;
    const size_t first = std::min(count, ring_.size() - start);
    std::copy(samples, samples + first, ring_.begin() + static_cast<ptrdiff_t>(start));
    std::copy(samples + first, samples + count, ring_.begin());
    head_.store(head + count, std::memory_order_release);
  }
  ::sem_post(&wake_);  // never blocks
}

void TakeQueue::drain() {
  const size_t head = head_.load(std::memory_order_acquire);
  size_t tail = tail_.load(std::memory_order_relaxed);
  while (tail != head) {
    const size_t start = tail & mask_;
    const size_t run = std::min(head - tail, ring_.size() - start);
    writer_->append(ring_.data() + start, run);
    tail += run;
    tail_.store(tail, std::memory_order_release);
  }
  if (overflowed_.exchange(false, std::memory_order_relaxed)) rec_fault_raise(fault_bit_);
}

void TakeQueue::run() {
  for (;;) {
    while (::sem_wait(&wake_) != 0 && errno == EINTR) {
    }
    drain();
    if (finishing_.load(std::memory_order_acquire)) {
      drain();
      return;
    }
  }
}

void TakeQueue::stop_thread() {
  finishing_.store(true, std::memory_order_release);
  ::sem_post(&wake_);
  thread_.join();
}

uint64_t TakeQueue::finish() {
  if (!thread_.joinable()) return 0;
  stop_thread();
  writer_->close();
  return writer_->data_bytes() / sizeof(float);
}

void TakeQueue::abandon() {
  if (!thread_.joinable()) return;
  stop_thread();
  writer_.reset();
}

}  // namespace cck
