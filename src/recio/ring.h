// The ring between an audio thread and the one thread that writes its samples to disk. The audio side never
// blocks, never allocates and never takes a lock: a push either fits whole or is refused, and the caller decides
// what a refusal means (a fault of the take). The reader can sleep until samples arrive.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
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

// Stretches of audio lost before they reached a take, told by the audio thread to the thread that writes the
// take. The audio side never waits; the first kCapacity stretches are kept, the total counts them all.
class LostLog {
 public:
  struct Stretch {
    uint64_t at = 0;      // the take's sample index where the stretch belongs
    uint64_t frames = 0;  // its length
  };
  static constexpr size_t kCapacity = 64;

  // Producer (one thread).
  void add(uint64_t at, uint64_t frames);
  // Empties the log for another take; neither side may be using it.
  void clear() {
    count_.store(0);
    total_.store(0);
  }
  // Consumer: the stretches kept so far, each readable once counted.
  size_t count() const { return count_.load(std::memory_order_acquire); }
  Stretch at(size_t index) const { return stretches_[index]; }
  uint64_t total() const { return total_.load(std::memory_order_acquire); }

 private:
  std::array<Stretch, kCapacity> stretches_{};
  std::atomic<size_t> count_{0};
  std::atomic<uint64_t> total_{0};
};

// The writer's side of a ring and its lost stretches: hands out the take's samples in order, silence where a
// stretch was lost and the queued audio between them. One consumer thread.
class LostFiller {
 public:
  // Fills `out` with up to `max` samples; answers how many (0: nothing queued and no silence due).
  size_t take(SampleRing &ring, const LostLog &lost, float *out, size_t max);

 private:
  uint64_t popped_ = 0;        // samples taken from the ring
  size_t filled_ = 0;          // stretches begun
  uint64_t silence_left_ = 0;  // of the stretch being filled
};

}  // namespace recio
