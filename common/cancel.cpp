#include "cancel.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <thread>

namespace cc {

bool CancelToken::cancelled() const { return slot_ != nullptr && slot_->cancelled(ticket_); }

bool CancelToken::wait_until(std::chrono::steady_clock::time_point deadline) const {
  if (slot_ == nullptr) {
    std::this_thread::sleep_until(deadline);
    return false;
  }
  std::unique_lock<std::mutex> hold(slot_->lock_);
  return slot_->raised_.wait_until(hold, deadline, [this] { return cancelled(); });
}

CancelToken JobSlot::take() { return CancelToken(this, last_.fetch_add(1) + 1); }

void JobSlot::cancel() { raise(last_.load()); }

void JobSlot::cancel_before(const CancelToken &token) {
  if (token.slot_ == this && token.ticket_ > 1) raise(token.ticket_ - 1);
}

void JobSlot::raise(uint64_t mark) {
  // An atomic maximum: a racing cancel with an older reading never lowers the mark.
  uint64_t now = cancelled_up_to_.load();
  while (now < mark && !cancelled_up_to_.compare_exchange_weak(now, mark)) {
  }
  // Taking the lock after the raise means a waiter is either still before its test (and sees the new mark) or
  // already waiting (and gets the notification).
  std::lock_guard<std::mutex> hold(lock_);
  for (CancelWatch *watch : watches_) {
    if (!watch->woken_ && cancelled(watch->ticket_)) {
      watch->woken_ = true;
      watch->wake_();
    }
  }
  raised_.notify_all();
}

CancelWatch::CancelWatch(const CancelToken &token, std::function<void()> wake)
    : slot_(token.slot_), ticket_(token.ticket_), wake_(std::move(wake)) {
  if (slot_ == nullptr) return;
  std::lock_guard<std::mutex> hold(slot_->lock_);
  if (slot_->cancelled(ticket_)) {
    woken_ = true;
    wake_();
  }
  slot_->watches_.push_back(this);
}

CancelWatch::~CancelWatch() {
  if (slot_ == nullptr) return;
  std::lock_guard<std::mutex> hold(slot_->lock_);
  slot_->watches_.remove(this);
}

CancelFd::EventFd::EventFd() : fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

CancelFd::EventFd::~EventFd() {
  if (fd >= 0) ::close(fd);
}

CancelFd::CancelFd(const CancelToken &token)
    : watch_(token, [this] {
        if (event_.fd < 0) return;
        const uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(event_.fd, &one, sizeof one);
      }) {}

}  // namespace cc
