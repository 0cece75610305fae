// The one cancel rule: tickets taken when a request arrives, a cancel that reaches every ticket taken so far (also
// work that has not started), never a later one, and the two ways a waiting job learns of it.
#include "cancel.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(JobSlot, ACancelReachesEveryTicketTakenSoFarAndNoLaterOne) {
  cc::JobSlot slot;
  slot.cancel();  // nothing taken: nothing to cancel
  const cc::CancelToken first = slot.take();
  EXPECT_FALSE(first.cancelled());
  const cc::CancelToken queued = slot.take();  // arrived, its work not started yet
  slot.cancel();
  EXPECT_TRUE(first.cancelled());
  EXPECT_TRUE(queued.cancelled());  // kept until its work looks
  EXPECT_TRUE(slot.all_cancelled());
  const cc::CancelToken later = slot.take();
  EXPECT_FALSE(later.cancelled());
  EXPECT_FALSE(slot.all_cancelled());
  slot.cancel();
  slot.cancel();  // a second cancel changes nothing
  EXPECT_EQ(slot.cancelled_up_to(), later.ticket());
  EXPECT_FALSE(cc::CancelToken().cancelled());  // no job: never cancelled
}

TEST(JobSlot, ANewerJobEndsOnlyTheOlderOnes) {
  cc::JobSlot slot;
  const cc::CancelToken older = slot.take(), newer = slot.take();
  slot.cancel_before(newer);
  EXPECT_TRUE(older.cancelled());
  EXPECT_FALSE(newer.cancelled());
  cc::JobSlot other;
  other.cancel_before(newer);  // a token of another slot touches nothing there
  EXPECT_EQ(other.cancelled_up_to(), 0u);
}

TEST(JobSlot, RacingCancelsNeverLowerTheMark) {
  cc::JobSlot slot;
  std::vector<std::thread> threads;
  std::atomic<uint64_t> highest{0};
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        const uint64_t ticket = slot.take().ticket();
        slot.cancel();
        EXPECT_TRUE(slot.cancelled(ticket));
        uint64_t seen = highest.load();
        while (seen < ticket && !highest.compare_exchange_weak(seen, ticket)) {
        }
      }
    });
  for (auto &t : threads) t.join();
  EXPECT_EQ(slot.cancelled_up_to(), highest.load());
}

TEST(CancelToken, AWaitEndsAtTheCancelOrAtItsDeadline) {
  cc::JobSlot slot;
  const cc::CancelToken token = slot.take();
  EXPECT_FALSE(token.wait_until(Clock::now() + 20ms));
  auto waiting = std::async(std::launch::async, [&] { return token.wait_until(Clock::now() + 600s); });
  std::this_thread::sleep_for(20ms);
  slot.cancel();
  ASSERT_EQ(waiting.wait_for(60s), std::future_status::ready);
  EXPECT_TRUE(waiting.get());
  EXPECT_TRUE(token.wait_until(Clock::now()));  // already cancelled: no wait at all
}

TEST(CancelWatch, WakesOnceAtOnceOrAtTheCancelAndNeverAfterItIsGone) {
  cc::JobSlot slot;
  const cc::CancelToken early = slot.take();
  slot.cancel();
  int early_wakes = 0;
  {
    cc::CancelWatch watch(early, [&] { ++early_wakes; });
    EXPECT_EQ(early_wakes, 1);  // the cancel came first: woken while watching starts
    slot.cancel();
  }
  EXPECT_EQ(early_wakes, 1);

  const cc::CancelToken token = slot.take();
  int wakes = 0, gone_wakes = 0;
  {
    cc::CancelWatch gone(token, [&] { ++gone_wakes; });
  }
  cc::CancelWatch watch(token, [&] { ++wakes; });
  EXPECT_EQ(wakes, 0);
  slot.cancel();
  slot.cancel();
  EXPECT_EQ(wakes, 1);
  EXPECT_EQ(gone_wakes, 0);
  cc::CancelWatch nobody(cc::CancelToken(), [] { FAIL() << "a token of no job is never cancelled"; });
  slot.cancel();
}

TEST(CancelFd, BecomesReadableWhenTheTokenIsCancelled) {
  cc::JobSlot slot;
  auto readable = [](const cc::CancelFd &fd, int wait_ms) {
    pollfd p{fd.fd(), POLLIN, 0};
    return ::poll(&p, 1, wait_ms) == 1;
  };
  const cc::CancelToken token = slot.take();
  cc::CancelFd waiting(token);
  ASSERT_GE(waiting.fd(), 0);
  EXPECT_FALSE(readable(waiting, 0));
  std::thread canceller([&] {
    std::this_thread::sleep_for(20ms);
    slot.cancel();
  });
  EXPECT_TRUE(readable(waiting, 60000));
  canceller.join();
  cc::CancelFd late(token);  // made after the cancel: readable from the start
  EXPECT_TRUE(readable(late, 0));
}

}  // namespace
