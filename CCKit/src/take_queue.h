// The serial writer of one native recorder: audio threads hand mono samples over through a lock-free ring, and
// one writer thread appends them to the take file in arrival order. The audio side never blocks, never
// allocates and never touches the file.
#pragma once

#include "wav_writer.h"

#include <atomic>
#include <cstddef>
#include <memory>
#include <semaphore.h>
#include <thread>
#include <vector>

namespace cck {

class TakeQueue {
 public:
  // About 20 s of 48 kHz audio may wait for the disk before samples are lost.
  static constexpr size_t kDefaultCapacity = size_t{1} << 20;

  // Starts the writer thread; the queue owns the writer from here on.
  TakeQueue(std::unique_ptr<WavWriter> writer, int32_t fault_bit, size_t capacity = kDefaultCapacity);
  ~TakeQueue();
  TakeQueue(const TakeQueue &) = delete;
  TakeQueue &operator=(const TakeQueue &) = delete;

  // Audio thread (one producer). Samples that do not fit are dropped and reported as a fault of the take file,
  // since the take then misses audio.
  void push(const float *samples, size_t count);
  // Samples waiting for the writer.
  size_t queued() const {
    const size_t tail = tail_.load(std::memory_order_acquire);
    return head_.load(std::memory_order_acquire) - tail;
  }
  // Writes everything queued so far, closes the file and ends the writer thread. Called once, after the last push.
  // Answers the samples the file holds (fewer than were pushed after a write failure).
  uint64_t finish();
  // Ends the writer thread after the queued samples and releases the file without patching its sizes.
  void abandon();

 private:
  void run();
  void drain();
  void stop_thread();

  std::unique_ptr<WavWriter> writer_;
  int32_t fault_bit_;
  std::vector<float> ring_;
  size_t mask_;
  std::atomic<size_t> head_{0};  // next slot the producer fills
  std::atomic<size_t> tail_{0};  // next slot the writer reads
  std::atomic<bool> overflowed_{false};
  std::atomic<bool> finishing_{false};
  sem_t wake_;
  std::thread thread_;
};

}  // namespace cck
