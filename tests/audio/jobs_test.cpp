// Job ids and cancellation. The counters are process-wide and start at 0, so this executable holds nothing else
// and its cases run in the order written.
#include "audio/jobs.h"

#include <gtest/gtest.h>

#include <future>

namespace {

// Starts a job on a thread of its own and answers whether it is cancelled at its first test.
bool cancelled_in_new_job() {
  return std::async(std::launch::async, [] {
           audio::JobScope job;
           return audio::is_cancelled();
         })
      .get();
}

TEST(Jobs, CancelBeforeAnyJobCancelsNothingLater) {
  ASSERT_EQ(audio::jobs().last(), 0u);
  audio::cancel_job();
  EXPECT_EQ(audio::jobs().cancelled_up_to(), 0u);
  EXPECT_FALSE(cancelled_in_new_job());  // id 1
  EXPECT_EQ(audio::jobs().last(), 1u);
}

TEST(Jobs, CancelReachesEveryRunningJobButNoLaterOne) {
  std::promise<void> cancel_sent;
  std::shared_future<void> sent = cancel_sent.get_future().share();
  std::promise<void> first_ready, second_ready;
  auto job = [&](std::promise<void> &ready) {
    return std::async(std::launch::async, [&ready, sent] {
      audio::JobScope scope;
      const bool before = audio::is_cancelled();
      ready.set_value();
      sent.wait();
      return std::pair{before, audio::check_cancel().error()};
    });
  };
  auto first = job(first_ready);
  auto second = job(second_ready);
  first_ready.get_future().wait();
  second_ready.get_future().wait();
  audio::cancel_job();
  const uint64_t mark = audio::jobs().cancelled_up_to();
  audio::cancel_job();  // a second cancel changes nothing
  EXPECT_EQ(audio::jobs().cancelled_up_to(), mark);
  cancel_sent.set_value();
  for (auto *running : {&first, &second}) {
    const auto [before, after] = running->get();
    EXPECT_FALSE(before);
    EXPECT_EQ(after, "err.cancelled");
  }
  EXPECT_FALSE(cancelled_in_new_job());  // started after the cancel: a larger id
}

TEST(Jobs, WorkWithoutAnIdIsNeverCancelled) {
  audio::cancel_job();
  EXPECT_EQ(audio::JOB, 0u);
  EXPECT_FALSE(audio::is_cancelled());
  EXPECT_TRUE(audio::check_cancel());
}

TEST(Jobs, ScopesRestoreTheThreadsPreviousJob) {
  uint64_t outer_id = 0;
  {
    audio::JobScope outer;
    outer_id = outer.id();
    audio::cancel_job();
    EXPECT_TRUE(audio::is_cancelled());
    {
      audio::JobScope inner;  // a later job on the same thread runs normally
      EXPECT_GT(inner.id(), outer_id);
      EXPECT_FALSE(audio::is_cancelled());
    }
    EXPECT_EQ(audio::JOB, outer_id);
  }
  EXPECT_EQ(audio::JOB, 0u);
  audio::JobScope next;
  EXPECT_FALSE(audio::is_cancelled());
}

}  // namespace
