// The speech jobs' slot and the bridge that runs a speech job on a library thread: which jobs cck_cancel_job
// reaches.
#include "bridge.h"
#include "cckit.h"
#include "request.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;

// A job that reports it has started, then runs until it is cancelled or told to finish.
struct ControlledJob {
  std::promise<void> started;
  std::promise<void> finish;
  std::shared_future<void> finish_signal = finish.get_future().share();

  std::function<std::string(const cc::CancelToken &)> body() {
    return [this](const cc::CancelToken &token) {
      started.set_value();
      while (!token.cancelled()) {
        if (finish_signal.wait_for(1ms) == std::future_status::ready) return std::string("finished");
      }
      return std::string("cancelled");
    };
  }
};

std::future<std::string> launch(ControlledJob &job) {
  auto result = std::async(std::launch::async, [&job] { return cck::block_on<std::string>(job.body()); });
  job.started.get_future().wait();
  return result;
}

TEST(JobBridge, ResultComesBackOnTheCallingThread) {
  const auto caller = std::this_thread::get_id();
  std::thread::id worker;
  const int answer = cck::block_on<int>([&](const cc::CancelToken &) {
    worker = std::this_thread::get_id();
    return 42;
  });
  EXPECT_EQ(answer, 42);
  EXPECT_NE(worker, caller);  // the work ran on a library thread
}

TEST(JobBridge, CancelReachesTheRunningJob) {
  ControlledJob job;
  auto result = launch(job);
  cck_cancel_job();
  EXPECT_EQ(result.get(), "cancelled");
}

TEST(JobBridge, CancelWithEmptySlotDoesNotTouchTheNextJob) {
  cck_cancel_job();
  cck_cancel_job();
  ControlledJob job;
  auto result = launch(job);
  job.finish.set_value();
  EXPECT_EQ(result.get(), "finished");
  // The slot is empty again: a late cancel reaches nobody, and the next job runs untouched.
  cck_cancel_job();
  ControlledJob next;
  auto next_result = launch(next);
  next.finish.set_value();
  EXPECT_EQ(next_result.get(), "finished");
}

TEST(JobBridge, OneCancelReachesEveryRunningJobAndNoLaterOne) {
  ControlledJob first, second, third;
  auto first_result = launch(first);
  auto second_result = launch(second);
  auto third_result = launch(third);
  cck_cancel_job();
  EXPECT_EQ(first_result.get(), "cancelled");
  EXPECT_EQ(second_result.get(), "cancelled");
  EXPECT_EQ(third_result.get(), "cancelled");
  ControlledJob later;
  auto later_result = launch(later);
  later.finish.set_value();
  EXPECT_EQ(later_result.get(), "finished");
}

TEST(JobBridge, FinishingOlderJobLeavesTheNewerOneCancellable) {
  ControlledJob first, second;
  auto first_result = launch(first);
  auto second_result = launch(second);
  first.finish.set_value();
  EXPECT_EQ(first_result.get(), "finished");
  // The older job's end must not empty the slot that now holds the newer job.
  cck_cancel_job();
  EXPECT_EQ(second_result.get(), "cancelled");
}

// What the job's thread does after its result (letting go of what the work holds, the per-thread state of the
// libraries it used) is over when its caller is answered: a caller that exits at once, as a command-line tool
// does, leaves no thread of ours behind to race the process's end.
TEST(JobBridge, TheJobsThreadHasEndedWhenItsCallerIsAnswered) {
  struct State {
    std::mutex lock;
    std::condition_variable changed;
    bool answered = false, let_go = false;
  };
  auto state = std::make_shared<State>();
  // Held by the work; letting go of it waits a while for the caller to have been answered, which only a caller
  // answered too early can be.
  struct Held {
    explicit Held(std::shared_ptr<State> s) : state(std::move(s)) {}
    std::shared_ptr<State> state;
    ~Held() {
      std::unique_lock<std::mutex> guard(state->lock);
      state->changed.wait_for(guard, 2s, [&] { return state->answered; });
      state->let_go = true;
    }
  };
  const int answer =
      cck::block_on<int>([held = std::make_shared<Held>(state)](const cc::CancelToken &) { return held ? 7 : 0; });
  std::unique_lock<std::mutex> guard(state->lock);
  const bool let_go = state->let_go;
  state->answered = true;
  state->changed.notify_all();
  guard.unlock();
  EXPECT_EQ(answer, 7);
  EXPECT_TRUE(let_go) << "the caller was answered while the job's thread still held its work";
}

TEST(JobBridge, TokenIsInTheSlotBeforeTheWorkStarts) {
  // Cancelling from inside the work, as a racing cancel that arrives at once would, reaches this very job.
  const bool seen = cck::block_on<bool>([](const cc::CancelToken &token) {
    cck_cancel_job();
    return token.cancelled();
  });
  EXPECT_TRUE(seen);
}

TEST(Replies, InvalidUtf8IsReplacedNotThrown) {
  char *reply = cck::make_reply({{"path", std::string("/tmp/bad\xff\xfe name")}});
  ASSERT_NE(reply, nullptr);
  EXPECT_STREQ(reply, "{\"path\":\"/tmp/bad\xEF\xBF\xBD\xEF\xBF\xBD name\"}");
  cck_free(reply);
}

TEST(Requests, InvalidUtf8InARequestIsRepairedBeforeParsing) {
  const auto request = cck::read_request("{\"path\":\"/tmp/x\xff\"}");
  EXPECT_EQ(cck::string_key(request, "path"), std::optional<std::string>("/tmp/x\xEF\xBF\xBD"));
}

TEST(Requests, WrongTypesReadAsAbsent) {
  const auto request = cck::read_request("{\"lang\":5,\"diarize\":\"yes\",\"path\":\"/a\",\"flag\":false}");
  EXPECT_FALSE(cck::string_key(request, "lang"));
  EXPECT_FALSE(cck::bool_key(request, "diarize"));
  EXPECT_EQ(cck::string_key(request, "path"), std::optional<std::string>("/a"));
  EXPECT_EQ(cck::bool_key(request, "flag"), std::optional<bool>(false));
}

}  // namespace
