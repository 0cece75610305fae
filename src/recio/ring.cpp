/*
 * Single-producer, single-consumer queue of float samples, plus the log of lost stretches and the
 * writer-side filler that merges the two. Head and tail are free-running counters masked into a
 * power-of-two buffer, so their difference is the queued count even after they wrap. The audio
 * thread pushes samples and adds stretches; the writer sleeps on the semaphore, then calls
 * LostFiller::take, which pops audio up to the next stretch or hold and hands out zeros for each
 * stretch once its position is reached.
 */
#include "recio/ring.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <ctime>

namespace recio {

// At least 2 slots, rounded up so the mask can replace a modulo: 30 s at 48000 Hz asks for 1440000
// samples and gets 2097152.
SampleRing::SampleRing(size_t capacity) : ring_(std::bit_ceil(std::max<size_t>(capacity, 2))) {
  mask_ = ring_.size() - 1;
  ::sem_init(&wake_, 0, 0);
}

SampleRing::~SampleRing() { ::sem_destroy(&wake_); }

size_t SampleRing::capacity_for(double rate, double seconds) {
  return static_cast<size_t>(std::ceil(std::max(rate, 1.0) * std::max(seconds, 0.0)));
}

bool SampleRing::push(const float *samples, size_t count) {
  const size_t head = head_.load(std::memory_order_relaxed);
  const size_t tail = tail_.load(std::memory_order_acquire);
  // Unsigned subtraction keeps head minus tail correct across counter wrap; acquiring tail means
  // the consumer has finished reading the slots it freed.
  const bool fits = count <= ring_.size() - (head - tail);
  if (fits && count > 0) {
    const size_t start = head & mask_;
    // A run that crosses the end is split: with 8 slots, head 6 and count 4, slots 6–7 are filled,
    // then 0–1.
    const size_t first = std::min(count, ring_.size() - start);
    std::copy(samples, samples + first, ring_.begin() + static_cast<ptrdiff_t>(start));
    std::copy(samples + first, samples + count, ring_.begin());
    head_.store(head + count, std::memory_order_release);
  }
  ::sem_post(&wake_);  // never blocks
  return fits;
}

size_t SampleRing::pop(float *out, size_t max) {
  const size_t head = head_.load(std::memory_order_acquire);
  const size_t tail = tail_.load(std::memory_order_relaxed);
  const size_t count = std::min(max, head - tail);
  const size_t start = tail & mask_;
  const size_t first = std::min(count, ring_.size() - start);
  std::copy(ring_.begin() + static_cast<ptrdiff_t>(start), ring_.begin() + static_cast<ptrdiff_t>(start + first), out);
  std::copy(ring_.begin(), ring_.begin() + static_cast<ptrdiff_t>(count - first), out + first);
  tail_.store(tail + count, std::memory_order_release);
  return count;
}

void SampleRing::wait(std::chrono::milliseconds limit) {
  timespec until{};
  ::clock_gettime(CLOCK_MONOTONIC, &until);
  // Carries whole seconds out of the nanoseconds: 0.9 s plus a 100 ms limit gives one more second
  // and 0 ns.
  const long long ns = static_cast<long long>(until.tv_nsec) + static_cast<long long>(limit.count()) * 1000000LL;
  until.tv_sec += static_cast<time_t>(ns / 1000000000LL);
  until.tv_nsec = static_cast<long>(ns % 1000000000LL);
  while (::sem_clockwait(&wake_, CLOCK_MONOTONIC, &until) != 0 && errno == EINTR) {
  }
  // One wake covers every push before it: the reader takes all that is queued.
  while (::sem_trywait(&wake_) == 0) {
  }
}

void SampleRing::wake() { ::sem_post(&wake_); }

size_t SampleRing::size() const {
  // Tail is read before head, and head only grows, so the difference cannot underflow, whichever
  // thread asks.
  const size_t tail = tail_.load(std::memory_order_acquire);
  return head_.load(std::memory_order_acquire) - tail;
}

LostLog::LostLog() { blocks_[0].store(new Stretch[kBlock], std::memory_order_relaxed); }

LostLog::~LostLog() {
  for (auto &block : blocks_) delete[] block.load();
}

bool LostLog::add(uint64_t at, uint64_t frames) {
  total_.fetch_add(frames, std::memory_order_release);
  const size_t n = count_.load(std::memory_order_relaxed);
  // Full at 256 × 4096 = 1048576 stretches; total_ above still counts the frames of a refused
  // stretch.
  if (n >= kBlock * kBlocks) return false;
  Stretch *block = blocks_[n / kBlock].load(std::memory_order_relaxed);
  if (!block) {
    // Once every kBlock stretches; blocks of an earlier take are kept for the next.
    block = new Stretch[kBlock];
    blocks_[n / kBlock].store(block, std::memory_order_release);
  }
  block[n % kBlock] = {at, frames};
  // Publishing count last makes both the stretch and its block pointer visible to at() on the
  // writer's side.
  count_.store(n + 1, std::memory_order_release);
  return true;
}

size_t LostFiller::take(SampleRing &ring, const LostLog &lost, float *out, size_t max) {
  // What is queued is read first, then the hold, then the stretches: a hold set after the queue was read lies
  // beyond it, and a stretch told before a hold was released is seen with the release.
  const size_t queued = ring.size();
  const uint64_t held = lost.held_at();
  const size_t stretches = lost.count();
  // Positions count queued samples, not silence, so popped_ alone decides when a stretch is due.
  if (silence_left_ == 0 && filled_ < stretches && lost.at(filled_).at <= popped_)
    silence_left_ = lost.at(filled_++).frames;
  if (silence_left_ > 0) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(silence_left_, max));
    std::fill(out, out + n, 0.f);
    silence_left_ -= n;
    return n;
  }
  uint64_t limit = std::min<uint64_t>(max, queued);
  if (filled_ < stretches) limit = std::min<uint64_t>(limit, lost.at(filled_).at - popped_);
  // A hold at or before popped_ yields 0, leaving the writer idle until release.
  if (held != LostLog::kNoHold) limit = held > popped_ ? std::min<uint64_t>(limit, held - popped_) : 0;
  const size_t n = ring.pop(out, static_cast<size_t>(limit));
  popped_ += n;
  return n;
}

}  // namespace recio
