// Cancelling long work, one rule for every kind of it (audio jobs, speech jobs, publishing, sign-in, the assistant
// server's waits). Each kind has one JobSlot. A job takes its ticket when its request arrives, before any worker
// picks it up, and watches that ticket; cancel() cancels every ticket taken so far in one atomic step. So a cancel
// that arrives before the work starts is kept, and work whose ticket is taken after the cancel runs normally.
//
// Per slot: `last` (the last ticket handed out; tickets start at 1) and `cancelled_up_to` (every ticket up to it is
// cancelled), sequentially consistent atomics that start at 0 and only grow. Ticket 0 is no job: never cancelled.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>

namespace cc {

class JobSlot;
class CancelWatch;

// What long work watches: one ticket of one slot. A default token belongs to no job and is never cancelled. The
// slot outlives its tokens (slots are process-wide, or held by whoever runs the work).
class CancelToken {
 public:
  CancelToken() = default;
  bool cancelled() const;
  uint64_t ticket() const { return ticket_; }
  // Blocks until the token is cancelled or `deadline` passes; true when cancelled.
  bool wait_until(std::chrono::steady_clock::time_point deadline) const;

 private:
  friend class JobSlot;
  friend class CancelWatch;
  CancelToken(JobSlot *slot, uint64_t ticket) : slot_(slot), ticket_(ticket) {}
  JobSlot *slot_ = nullptr;
  uint64_t ticket_ = 0;
};

class JobSlot {
 public:
  JobSlot() = default;
  JobSlot(const JobSlot &) = delete;
  JobSlot &operator=(const JobSlot &) = delete;

  // A fresh ticket.
  CancelToken take();
  // Cancels every ticket taken so far, then wakes whatever waits on them.
  void cancel();
  // Cancels every ticket taken before `token`'s: a newer job of a kind that runs alone ends the older ones.
  void cancel_before(const CancelToken &token);
  bool cancelled(uint64_t ticket) const { return ticket != 0 && cancelled_up_to_.load() >= ticket; }
  // True when no ticket was taken since the last cancel: whatever job of this kind still runs is a cancelled one.
  bool all_cancelled() const { return cancelled_up_to_.load() >= last_.load(); }
  uint64_t last() const { return last_.load(); }
  uint64_t cancelled_up_to() const { return cancelled_up_to_.load(); }

 private:
  friend class CancelToken;
  friend class CancelWatch;
  void raise(uint64_t mark);

  std::atomic<uint64_t> last_{0};
  std::atomic<uint64_t> cancelled_up_to_{0};
  std::mutex lock_;                   // guards watches_ and orders the wake-ups after a raise
  std::condition_variable raised_;    // notified after every raise
  std::list<CancelWatch *> watches_;
};

// Runs `wake` once when the token is cancelled: at once (on this thread) when it already is, else on the thread
// that cancels. Destroying the watch unregisters it; no wake runs after the destructor returns. `wake` must be
// quick and must not touch the slot (write an eventfd, notify a condition under the waiter's own lock).
class CancelWatch {
 public:
  CancelWatch(const CancelToken &token, std::function<void()> wake);
  ~CancelWatch();
  CancelWatch(const CancelWatch &) = delete;
  CancelWatch &operator=(const CancelWatch &) = delete;

 private:
  friend class JobSlot;
  JobSlot *slot_;
  uint64_t ticket_;
  std::function<void()> wake_;
  bool woken_ = false;  // under the slot's lock
};

// A descriptor that becomes readable when the token is cancelled, for waits that poll sockets as well.
class CancelFd {
 public:
  explicit CancelFd(const CancelToken &token);
  CancelFd(const CancelFd &) = delete;
  CancelFd &operator=(const CancelFd &) = delete;
  // -1 when the system had no descriptor to give.
  int fd() const { return event_.fd; }

 private:
  struct EventFd {
    EventFd();
    ~EventFd();
    int fd;
  };
  EventFd event_;
  CancelWatch watch_;  // declared after event_: unregistered before the descriptor closes
};

}  // namespace cc
