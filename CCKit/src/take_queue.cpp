/*
 * Carries mono audio from the audio thread to a take file on a writer thread. push, lost and hold
 * only fill the ring and the loss log. run wakes at least every 200 ms and drains the ring through
 * the filler into scratch_ before appending it to the file. A full ring, a full loss log or a
 * failed write raises the fault bit from the writer thread. finish and abandon stop the thread
 * once, and later calls find it unjoinable and return.
 */
#include "take_queue.h"

#include "rec_fault.h"

#include <algorithm>

namespace cck {

std::unique_ptr<recio::TakeWriter> TakeQueue::create_file(const std::string &path, uint32_t rate) {
  recio::TakeWriter::Options options;
  options.layout = recio::Layout::float44;
  options.rate = rate;
  return recio::TakeWriter::create(path, options);
}

TakeQueue::TakeQueue(std::unique_ptr<recio::TakeWriter> writer, int32_t fault_bit, size_t capacity)
    : writer_(std::move(writer)), fault_bit_(fault_bit), ring_(capacity), scratch_(16384) {
  thread_ = std::thread([this] { run(); });
}

TakeQueue::~TakeQueue() { abandon(); }

void TakeQueue::push(const float *samples, size_t count) {
  if (ring_.push(samples, count)) pushed_ += count;
  else overflowed_.store(true, std::memory_order_relaxed);
}

std::optional<uint64_t> TakeQueue::lost(uint64_t frames, uint64_t behind) {
  // held_from_ caps behind so a loss is never placed before a hold still in force. With pushed_ =
  // 1000 and a hold from 900, behind 300 is cut to 100, which puts the loss at 900.
  const uint64_t at = pushed_ - std::min(behind, pushed_ - std::min(held_from_, pushed_));
  const uint64_t before = lost_.total();
  if (!lost_.add(at, frames)) {
    overflowed_.store(true, std::memory_order_relaxed);
    return std::nullopt;
  }
  // Adding the frames already logged as lost turns a position among the pushed samples into one in
  // the take, since earlier silences take up room in the file too.
  return at + before;
}

void TakeQueue::hold(bool held) {
  if (held) {
    held_from_ = pushed_;
    lost_.hold(pushed_);
  } else {
    lost_.release();
  }
}

void TakeQueue::drain() {
  while (size_t n = filler_.take(ring_, lost_, scratch_.data(), scratch_.size())) {
    if (write_failed_) continue;  // the first failure drops everything after it
    if (!writer_->append(scratch_.data(), n)) {
      write_failed_ = true;
      rec_fault_raise(fault_bit_);
    }
  }
  if (overflowed_.exchange(false, std::memory_order_relaxed)) rec_fault_raise(fault_bit_);
}

void TakeQueue::run() {
  for (;;) {
    ring_.wait(std::chrono::milliseconds(200));
    // The flag is read before draining, so a finish set during this drain still gets one more
    // pass.
    const bool finishing = finishing_.load(std::memory_order_acquire);
    drain();
    if (finishing) return;
  }
}

void TakeQueue::stop_thread() {
  finishing_.store(true, std::memory_order_release);
  ring_.wake();
  thread_.join();
}

uint64_t TakeQueue::finish() {
  if (!thread_.joinable()) return 0;
  lost_.release();  // a backlog still held at the stop goes in as it came
  stop_thread();
  writer_->finish();
  return writer_->samples();
}

void TakeQueue::abandon() {
  if (!thread_.joinable()) return;
  stop_thread();
  writer_.reset();
}

}  // namespace cck
