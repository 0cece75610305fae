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
// take. The audio side never waits. The log has no fixed limit: stretches are kept in blocks, and the audio
// thread makes a new block only once every kBlock stretches (a stretch means it was held up for a quarter of a
// second or more anyway); a take would have to lose audio more than a million times before one is refused.
//
// A stretch may be told after audio that came behind it (the server tells the loss only once its backlog has
// drained): while the audio thread holds the log, the writer takes nothing queued past the hold's position, and a
// stretch told before the hold is released may sit anywhere from that position on.
class LostLog {
 public:
  struct Stretch {
    uint64_t at = 0;      // the take's sample index where the stretch belongs
    uint64_t frames = 0;  // its length
  };
  static constexpr size_t kBlock = 256;
  static constexpr size_t kBlocks = 4096;
  static constexpr uint64_t kNoHold = UINT64_MAX;

  LostLog();
  ~LostLog();
  LostLog(const LostLog &) = delete;
  LostLog &operator=(const LostLog &) = delete;

  // Producer (one thread). Stretches are told in the order of their positions. False only when the log is full:
  // the stretch is then left out of the take, and the caller fails the take.
  bool add(uint64_t at, uint64_t frames);
  // Producer: the writer takes nothing queued from sample `at` on until release().
  void hold(uint64_t at) { hold_.store(at, std::memory_order_release); }
  void release() { hold_.store(kNoHold, std::memory_order_release); }
  // Empties the log for another take; neither side may be using it.
  void clear() {
    count_.store(0);
    total_.store(0);
    hold_.store(kNoHold);
  }
  // Consumer: the stretches kept so far, each readable once counted.
  size_t count() const { return count_.load(std::memory_order_acquire); }
  Stretch at(size_t index) const {
    return blocks_[index / kBlock].load(std::memory_order_acquire)[index % kBlock];
  }
  uint64_t total() const { return total_.load(std::memory_order_acquire); }
  // Consumer: where the writer must stop for now (kNoHold: nowhere).
  uint64_t held_at() const { return hold_.load(std::memory_order_acquire); }

 private:
  std::array<std::atomic<Stretch *>, kBlocks> blocks_{};
  std::atomic<size_t> count_{0};
  std::atomic<uint64_t> total_{0};
  std::atomic<uint64_t> hold_{kNoHold};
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
