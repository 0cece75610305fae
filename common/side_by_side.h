#pragma once
// Independent pieces of one job run side by side: piece 0 on the caller's thread, each other piece on a thread of
// its own. Where the system has no thread to spare, the pieces still waiting run on the caller's thread.
//
// A piece that throws (a failed allocation above all) ends only itself: every piece is still joined, and the
// caller gets the failure as a result instead of the process ending. A piece is never interrupted; pieces that
// should stop early when another fails watch a flag of their own.
#include "processors.h"
#include "result.h"

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <exception>
#include <mutex>
#include <new>
#include <thread>
#include <utility>
#include <vector>

namespace cc {

// The key a side-by-side run fails with; callers answer their own stage's key in its place.
inline constexpr const char *kPieceFailed = "err.pieceFailed";

// How many pieces a job splits into to run side by side: one per processor the process may use, at most 8.
inline unsigned side_by_side_width() { return std::clamp(usable_processors(), 1u, 8u); }

// Pieces started on threads of their own and joined later, each under the failure contract above.
//   cc::SideBySide side;
//   side.start([&] { ... });     // false: no thread to spare, nothing ran
//   side.run([&] { ... });       // here, under the same watch
//   if (!side.join()) ...;       // every piece joined; the first failure
class SideBySide {
 public:
  SideBySide() = default;
  SideBySide(const SideBySide &) = delete;
  SideBySide &operator=(const SideBySide &) = delete;
  ~SideBySide() { (void)join(); }

  // Starts `work` on a thread of its own. False when the system gives no thread (or no memory for one): then
  // nothing ran.
  template <typename Work>
  bool start(Work work) {
    try {
      threads_.reserve(threads_.size() + 1);
      threads_.emplace_back([this, work = std::move(work)]() mutable { guarded(work); });
      return true;
    } catch (...) {
      return false;
    }
  }

  // Runs `work` on this thread, its failure kept like a started piece's.
  template <typename Work>
  void run(Work &&work) {
    guarded(work);
  }

  // Whether a piece has failed so far.
  bool failed() {
    std::lock_guard guard(lock_);
    return failed_;
  }

  // Waits for every piece started; success, or kPieceFailed when any piece failed (the first failure is logged).
  // Afterwards the object starts afresh.
  cc::Status join() {
    for (auto &thread : threads_) thread.join();
    threads_.clear();
    std::lock_guard guard(lock_);
    if (!failed_) return {};
    failed_ = false;
    std::fprintf(stderr, "[side by side] a piece failed: %s\n", failure_);
    return cc::fail(kPieceFailed);
  }

 private:
  template <typename Work>
  void guarded(Work &work) noexcept {
    try {
      work();
    } catch (const std::bad_alloc &) {
      note("out of memory");
    } catch (const std::exception &e) {
      note(e.what());
    } catch (...) {
      note("unknown exception");
    }
  }
  // Keeps the first failure's text; allocates nothing, so it holds when memory has run out.
  void note(const char *what) noexcept {
    std::lock_guard guard(lock_);
    if (failed_) return;
    failed_ = true;
    std::strncpy(failure_, what ? what : "", sizeof failure_ - 1);
    failure_[sizeof failure_ - 1] = '\0';
  }

  std::vector<std::thread> threads_;
  std::mutex lock_;
  bool failed_ = false;
  char failure_[160] = {};
};

// Runs work(0) .. work(count - 1) side by side and returns when every piece has ended: success, or kPieceFailed
// when any piece threw.
template <typename Work>
[[nodiscard]] cc::Status run_side_by_side(size_t count, const Work &work) {
  if (count == 0) return {};
  SideBySide side;
  size_t next = 1;
  for (; next < count; ++next)
    if (!side.start([&work, next] { work(next); })) break;  // no thread to spare: the rest run here
  side.run([&] { work(size_t(0)); });
  for (; next < count; ++next) side.run([&] { work(next); });
  return side.join();
}

// Helpers kept for a job that runs many short rounds side by side: starting a thread can cost more than a round
// of a few hundred microseconds, so a crew starts its helpers once and wakes them for each round. A round has the
// contract of run_side_by_side (every piece ends before it returns; a piece that throws makes it kPieceFailed).
// A round may hold more pieces than threads: each thread takes the next piece when it is done with one, so a
// thread the system holds back delays only the piece it has. work(piece, seat) learns which thread runs it, seat
// in [0, width()), for scratch kept per thread. One caller at a time.
class Crew {
 public:
  explicit Crew(unsigned width = side_by_side_width()) {
    for (unsigned i = 1; i < width; ++i) {
      try {
        helpers_.emplace_back([this, i] { serve(i); });
      } catch (...) {
        break;  // no thread to spare: the caller runs more pieces
      }
    }
  }
  ~Crew() {
    {
      std::lock_guard guard(lock_);
      stopping_ = true;
    }
    wake_.notify_all();
    for (auto &helper : helpers_) helper.join();
  }
  Crew(const Crew &) = delete;
  Crew &operator=(const Crew &) = delete;

  // How many pieces run at once: the caller and its helpers.
  size_t width() const { return helpers_.size() + 1; }

  template <typename Work>
  [[nodiscard]] cc::Status run(size_t count, const Work &work) {
    if (count == 0) return {};
    {
      std::lock_guard guard(lock_);
      work_ = &work;
      call_ = [](const void *w, size_t j, size_t seat) { (*static_cast<const Work *>(w))(j, seat); };
      count_ = count;
      next_ = 0;
      done_ = 0;
    }
    if (count > 1) wake_.notify_all();
    take_pieces(0);
    std::unique_lock hold(lock_);
    ended_.wait(hold, [&] { return done_ == count_; });
    count_ = 0;  // helpers sleep until the next round
    hold.unlock();
    return guard_.join();
  }

 private:
  // Runs pieces of the current round until none is left to take.
  void take_pieces(size_t seat) {
    std::unique_lock hold(lock_);
    while (next_ < count_) {
      const size_t j = next_++;
      const void *work = work_;
      void (*call)(const void *, size_t, size_t) = call_;
      hold.unlock();
      guard_.run([&] { call(work, j, seat); });
      hold.lock();
      if (++done_ == count_) ended_.notify_all();
    }
  }
  void serve(size_t seat) {
    for (;;) {
      {
        std::unique_lock hold(lock_);
        wake_.wait(hold, [&] { return stopping_ || next_ < count_; });
        if (stopping_) return;
      }
      take_pieces(seat);
    }
  }

  SideBySide guard_;  // catches each piece's failure; joins no thread of its own
  std::vector<std::thread> helpers_;
  std::mutex lock_;
  std::condition_variable wake_, ended_;
  const void *work_ = nullptr;
  void (*call_)(const void *, size_t, size_t) = nullptr;
  size_t count_ = 0, next_ = 0, done_ = 0;
  bool stopping_ = false;
};

}  // namespace cc
