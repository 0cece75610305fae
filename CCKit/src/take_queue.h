// The serial writer of one native recorder: the audio thread hands mono samples over through the shared ring, and
// one writer thread appends them to the take file in arrival order. The audio side never blocks, never allocates
// and never touches the file.
#pragma once

#include "recio/ring.h"
#include "recio/take_writer.h"

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace cck {

class TakeQueue {
 public:
  // About 40 s of 48 kHz audio may wait for the disk (or for a held backlog to be judged) before samples are lost.
  static constexpr size_t kDefaultCapacity = size_t{1} << 21;

  // The native take file: 44-byte header, written straight through. None when it cannot be created.
  static std::unique_ptr<recio::TakeWriter> create_file(const std::string &path, uint32_t rate);

  // Starts the writer thread; the queue owns the writer from here on. A failed write or a lost sample raises
  // `fault_bit`.
  TakeQueue(std::unique_ptr<recio::TakeWriter> writer, int32_t fault_bit, size_t capacity = kDefaultCapacity);
  ~TakeQueue();
  TakeQueue(const TakeQueue &) = delete;
  TakeQueue &operator=(const TakeQueue &) = delete;

  // Audio thread (one producer). Samples that do not fit are dropped and reported as a fault of the take file,
  // since the take then misses audio.
  void push(const float *samples, size_t count);
  // Audio thread: `frames` were lost `behind` samples before the end of what was pushed (never before a hold
  // still in force); the writer puts silence in their place. Answers where the stretch starts in the take, or none
  // when the log is full (the take then misses it: a fault of the take file).
  std::optional<uint64_t> lost(uint64_t frames, uint64_t behind);
  // Audio thread: while held, nothing pushed from now on is written, so a loss can still be placed among it.
  void hold(bool held);
  // Samples waiting for the writer.
  size_t queued() const { return ring_.size(); }
  // Writes everything queued so far, closes the file and ends the writer thread. Called once, after the last push.
  // Answers the samples the file holds (fewer than were pushed after a write failure).
  uint64_t finish();
  // Ends the writer thread after the queued samples and releases the file without filling in its sizes.
  void abandon();

 private:
  void run();
  void drain();
  void stop_thread();

  std::unique_ptr<recio::TakeWriter> writer_;
  int32_t fault_bit_;
  recio::SampleRing ring_;
  recio::LostLog lost_;
  uint64_t pushed_ = 0;  // audio thread's: samples that went into the ring
  uint64_t held_from_ = 0;  // audio thread's: where the last hold began
  recio::LostFiller filler_;    // writer thread's
  std::vector<float> scratch_;  // writer thread's
  std::atomic<bool> overflowed_{false};
  std::atomic<bool> finishing_{false};
  bool write_failed_ = false;  // writer thread's
  std::thread thread_;
};

}  // namespace cck
