// The ring between an audio thread and the one thread that writes its samples to disk. The audio side never
// blocks, never allocates and never takes a lock: a push either fits whole or is refused, and the caller decides
// what a refusal means (a fault of the take). The reader can sleep until samples arrive.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <semaphore.h>
#include <vector>

namespace recio {

class SampleRing {
 public:
  // Holds at least `capacity` samples (rounded up to a power of two).
  explicit SampleRing(size_t capacity);
  ~SampleRing();
  SampleRing(const SampleRing &) = delete;
  SampleRing &operator=(const SampleRing &) = delete;

  // Samples needed to hold `seconds` of mono audio at `rate`.
  static size_t capacity_for(double rate, double seconds);

  // Producer (one thread). Copies all `count` samples or none; false when they do not fit. Wakes the reader.
  bool push(const float *samples, size_t count);

  // Consumer (one thread). Copies up to `max` of the oldest samples into `out`; answers how many.
  size_t pop(float *out, size_t max);
  // Consumer: sleeps until a push or wake() since the last return, or until `limit` has passed.
  void wait(std::chrono::milliseconds limit);
  // Any thread: ends a reader's wait at once (the producer stopped, a stop was asked for).
  void wake();

  size_t size() const;
  size_t capacity() const { return ring_.size(); }

 private:
  std::vector<float> ring_;
  size_t mask_;
  std::atomic<size_t> head_{0};  // next slot the producer fills
  std::atomic<size_t> tail_{0};  // next slot the consumer reads
  sem_t wake_;
};

}  // namespace recio
