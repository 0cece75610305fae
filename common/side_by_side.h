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

}  // namespace cc
