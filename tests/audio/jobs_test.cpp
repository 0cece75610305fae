// Job ids and cancellation. The counters are process-wide and start at 0, so this executable holds nothing else
// and its cases run in the order written.
#include "audio/jobs.h"

#include <gtest/gtest.h>

#include <future>

namespace {

// Starts a job on a thread of its own and answers whether it is cancelled at its first test.
bool cancelled_in_new_job() {
  return std::async(std::launch::async, [] {
           sidon::JobScope job;
           return sidon::is_cancelled();
         })
      .get();
}

TEST(Jobs, CancelBeforeAnyJobCancelsNothingLater) {
  ASSERT_EQ(sidon::LAST_JOB.load(), 0u);
  sidon::cancel_job();
  EXPECT_EQ(sidon::CANCELLED_UP_TO.load(), 0u);
  EXPECT_FALSE(cancelled_in_new_job());  // id 1
  EXPECT_EQ(sidon::LAST_JOB.load(), 1u);
}

TEST(Jobs, CancelReachesEveryRunningJobButNoLaterOne) {
  std::promise<void> cancel_sent;
  std::shared_future<void> sent = cancel_sent.get_future().share();
  std::promise<void> first_ready, second_ready;
  auto job = [&](std::promise<void> &ready) {
    return std::async(std::launch::async, [&ready, sent] {
      sidon::JobScope scope;
      const bool before = sidon::is_cancelled();
      ready.set_value();
      sent.wait();
      return std::pair{before, sidon::check_cancel()};
    });
  };
  auto first = job(first_ready);
  auto second = job(second_ready);
  first_ready.get_future().wait();
  second_ready.get_future().wait();
  sidon::cancel_job();
  const uint64_t mark = sidon::CANCELLED_UP_TO.load();
  sidon::cancel_job();  // a second cancel changes nothing
  EXPECT_EQ(sidon::CANCELLED_UP_TO.load(), mark);
  cancel_sent.set_value();
  for (auto *running : {&first, &second}) {
    const auto [before, after] = running->get();
    EXPECT_FALSE(before);
    EXPECT_EQ(after, std::optional<std::string>("err.cancelled"));
  }
  EXPECT_FALSE(cancelled_in_new_job());  // started after the cancel: a larger id
}

TEST(Jobs, WorkWithoutAnIdIsNeverCancelled) {
  sidon::cancel_job();
  EXPECT_EQ(sidon::JOB, 0u);
  EXPECT_FALSE(sidon::is_cancelled());
  EXPECT_EQ(sidon::check_cancel(), std::nullopt);
}

TEST(Jobs, ScopesRestoreTheThreadsPreviousJob) {
  uint64_t outer_id = 0;
  {
    sidon::JobScope outer;
    outer_id = outer.id();
    sidon::cancel_job();
    EXPECT_TRUE(sidon::is_cancelled());
    {
      sidon::JobScope inner;  // a later job on the same thread runs normally
      EXPECT_GT(inner.id(), outer_id);
      EXPECT_FALSE(sidon::is_cancelled());
    }
    EXPECT_EQ(sidon::JOB, outer_id);
  }
  EXPECT_EQ(sidon::JOB, 0u);
  sidon::JobScope next;
  EXPECT_FALSE(sidon::is_cancelled());
}

}  // namespace
