// Work run side by side fails as a result, never as the end of the process: a throw or a failed allocation in the
// caller's piece, a helper piece or all of them is caught, every piece is joined, and the caller gets the failure.
#include "side_by_side.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <fstream>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

enum class Fault { None, Throw, NoMemory };

// A real failed allocation: more than any address space holds. A sanitizer ends the process on such a request
// instead of failing it, so there the failure is raised as the allocator would.
void allocate_too_much() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  throw std::bad_alloc();
#endif
  volatile size_t huge = size_t(1) << 62;
  void *block = ::operator new(huge);  // a call, not a new-expression: never left out by the compiler
  ::operator delete(block);
}

void fail_with(Fault fault) {
  if (fault == Fault::Throw) throw std::runtime_error("piece broke");
  if (fault == Fault::NoMemory) allocate_too_much();
}

struct Case {
  const char *name;
  size_t count;
  std::set<size_t> failing;  // which pieces fail
  Fault fault;
};

TEST(SideBySide, AFailingPieceIsAnErrorAndEveryOtherPieceStillRunsToItsEnd) {
  const std::vector<Case> cases = {
      {"nothing fails", 6, {}, Fault::None},
      {"the caller's piece throws", 6, {0}, Fault::Throw},
      {"a helper piece throws", 6, {3}, Fault::Throw},
      {"the last helper throws", 6, {5}, Fault::Throw},
      {"every piece throws", 6, {0, 1, 2, 3, 4, 5}, Fault::Throw},
      {"the caller's piece runs out of memory", 6, {0}, Fault::NoMemory},
      {"a helper piece runs out of memory", 6, {2}, Fault::NoMemory},
      {"every piece runs out of memory", 4, {0, 1, 2, 3}, Fault::NoMemory},
      {"one piece alone throws", 1, {0}, Fault::Throw},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> failures_raised{0};
    std::vector<std::atomic<int>> finished(c.count);
    std::vector<std::atomic<int>> entered(c.count);
    const cc::Status status = cc::run_side_by_side(c.count, [&](size_t j) {
      ++entered[j];
      if (c.failing.count(j)) {
        ++failures_raised;
        fail_with(c.fault);
      }
      // A healthy piece waits until the failing ones have failed, so it is still running when they do: the run
      // may only return once it has been joined.
      while (failures_raised.load() < int(c.failing.size()) && j != 0) std::this_thread::yield();
      ++finished[j];
    });
    for (size_t j = 0; j < c.count; ++j) {
      EXPECT_EQ(entered[j].load(), 1) << "piece " << j;
      EXPECT_EQ(finished[j].load(), c.failing.count(j) ? 0 : 1) << "piece " << j;
    }
    if (c.fault == Fault::None) {
      EXPECT_TRUE(status.ok());
    } else {
      ASSERT_FALSE(status.ok());
      EXPECT_EQ(status.error(), cc::kPieceFailed);
    }
  }
}

TEST(SideBySide, HelpersStartedApartAreJoinedWithTheirFailureAndStartAfresh) {
  cc::SideBySide side;
  std::atomic<int> done{0};
  ASSERT_TRUE(side.start([&] { ++done; }));
  ASSERT_TRUE(side.start([] { throw std::logic_error("helper broke"); }));
  side.run([&] { ++done; });
  const cc::Status first = side.join();
  EXPECT_EQ(done.load(), 2);
  EXPECT_EQ(first.error(), cc::kPieceFailed);
  EXPECT_FALSE(side.failed());  // a join starts afresh
  ASSERT_TRUE(side.start([&] { ++done; }));
  EXPECT_TRUE(side.join().ok());
  EXPECT_EQ(done.load(), 3);
}

// A crew keeps its threads across rounds: every piece of every round runs exactly once, on a seat no other piece
// holds at the same time; a throwing piece fails only its own round, and the crew serves the next.
TEST(SideBySide, ACrewRunsEveryPieceOfManyRoundsOnceOnASeatOfItsOwn) {
  cc::Crew crew(4);
  ASSERT_GE(crew.width(), 1u);
  for (size_t round = 0; round < 200; ++round) {
    SCOPED_TRACE(round);
    const size_t count = round % 13;  // none, fewer and more pieces than seats
    std::vector<std::atomic<int>> ran(count);
    std::vector<std::atomic<int>> sitting(crew.width());
    std::atomic<int> shared_seat{0}, bad_seat{0};
    const bool throws = round % 7 == 3 && count > 0;
    const cc::Status status = crew.run(count, [&](size_t j, size_t seat) {
      if (seat >= crew.width()) {
        ++bad_seat;
        return;
      }
      if (++sitting[seat] != 1) ++shared_seat;
      ++ran[j];
      std::this_thread::yield();  // let the others reach their seats meanwhile
      --sitting[seat];
      if (throws && j == count / 2) throw std::runtime_error("piece broke");
    });
    for (size_t j = 0; j < count; ++j) EXPECT_EQ(ran[j].load(), 1) << "piece " << j;
    EXPECT_EQ(bad_seat.load(), 0);
    EXPECT_EQ(shared_seat.load(), 0);
    if (throws) {
      EXPECT_EQ(status.error(), cc::kPieceFailed);
    } else {
      EXPECT_TRUE(status.ok());
    }
  }
}

// Bytes of address space the process holds now.
[[maybe_unused]] size_t address_space_now() {  // unused under a sanitizer
  std::ifstream status("/proc/self/status");
  std::string word;
  size_t kib = 0;
  while (status >> word)
    if (word == "VmSize:") status >> kib;
  return kib * 1024;
}

TEST(SideBySide, UnderAnAddressSpaceLimitThePiecesRunHereAndTheirFailureIsAnswered) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's own memory does not fit an address-space limit";
#else
  // In a child, so the limit stays there: threads need stacks the limit no longer allows, and each piece asks for
  // more memory than is left. The child must end by itself with the run's answer, never abort.
  std::fflush(nullptr);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const rlim_t limit = address_space_now() + (size_t(4) << 20);
    const struct rlimit cap{limit, limit};
    if (::setrlimit(RLIMIT_AS, &cap) != 0) ::_exit(3);
    std::atomic<int> ran{0};
    const cc::Status status = cc::run_side_by_side(8, [&](size_t) {
      ++ran;
      std::vector<float> block(size_t(64) << 20);  // 256 MiB: more than the limit leaves
      block[0] = 1.0f;
    });
    ::_exit(status.ok() ? 4 : (ran.load() == 8 && status.error() == cc::kPieceFailed ? 0 : 5));
  }
  int wstatus = 0;
  ASSERT_EQ(::waitpid(child, &wstatus, 0), child);
  ASSERT_TRUE(WIFEXITED(wstatus)) << "the child ended by signal " << (WIFSIGNALED(wstatus) ? WTERMSIG(wstatus) : 0);
  EXPECT_EQ(WEXITSTATUS(wstatus), 0);
#endif
}

}  // namespace
