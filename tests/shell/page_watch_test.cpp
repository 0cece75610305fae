// Telling a page the machine holds up from a hung one, on real processes: a child named as the page's web process
// spins on one processor (its share is read), then beside two spinning siblings on it (held up: it mostly waits to
// run), then is stopped (hung: neither runs nor waits). Each share is read once the child has been given a good while of the processor, never after a fixed time.
#include "shell/page_watch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

[[noreturn]] void spin(const char *name, int cpu, int nice) {
  prctl(PR_SET_NAME, name);
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);
  sched_setaffinity(0, sizeof one, &one);
  setpriority(PRIO_PROCESS, 0, nice);
  for (volatile unsigned long n = 0;; n = n + 1) {
  }
}

pid_t start(const char *name, int cpu, int nice) {
  const pid_t child = fork();
  if (child == 0) spin(name, cpu, nice);
  return child;
}

// The web process's share once it has run and waited `enough` more in all since `from` (a hang guard of a minute).
shell::CpuShare after(const shell::CpuShare &from, uint64_t enough) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  shell::CpuShare now = shell::web_process_share();
  while (now.ran + now.waited < from.ran + from.waited + enough && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    now = shell::web_process_share();
  }
  EXPECT_GE(now.ran + now.waited, from.ran + from.waited + enough) << "the child did not run";
  return now;
}

TEST(PageWatch, AHeldUpPageIsToldFromAHungOne) {
  cpu_set_t mine;
  ASSERT_EQ(sched_getaffinity(0, sizeof mine, &mine), 0);
  int cpu = 0;
  while (cpu < CPU_SETSIZE && !CPU_ISSET(cpu, &mine)) ++cpu;
  ASSERT_LT(cpu, CPU_SETSIZE);
  constexpr uint64_t kFifthOfASecond = 200'000'000;

  if (setpriority(PRIO_PROCESS, 0, -20) != 0) GTEST_SKIP() << "raising a priority is not allowed here";
  setpriority(PRIO_PROCESS, 0, 0);
  EXPECT_EQ(shell::web_process_share().ran, 0u);  // no web process yet
  const pid_t page = start("WebKitWebProcess", cpu, -20);
  // It runs (whether it runs all the time depends on what else this shared machine runs, so that is not asked).
  shell::CpuShare before = after({}, 1);
  shell::CpuShare alone = after(before, kFifthOfASecond);
  // On a crowded machine even its top priority may have waited all of that fifth of a second: it runs in the end.
  for (const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
       alone.ran == before.ran && std::chrono::steady_clock::now() < give_up;)
    alone = after(alone, 1);
  EXPECT_GT(alone.ran, before.ran);

  // Two busy siblings of the same priority on the same processor: it waits two turns for each it runs.
  setpriority(PRIO_PROCESS, page, 0);
  std::vector<pid_t> busy = {start("busy", cpu, 0), start("busy", cpu, 0)};
  before = after(alone, 1);
  shell::CpuShare crowded = after(before, 2 * kFifthOfASecond);
  EXPECT_TRUE(shell::held_up_by_the_machine(before, crowded)) << (crowded.ran - before.ran) << " ns run, "
                                                              << (crowded.waited - before.waited) << " ns waited";

  // Stopped: it neither runs nor waits, like a deadlocked page. (Its siblings go first: the page must run to
  // take the stop.)
  for (pid_t child : busy) kill(child, SIGKILL);
  for (pid_t child : busy) waitpid(child, nullptr, 0);
  kill(page, SIGSTOP);
  waitpid(page, nullptr, WUNTRACED);
  before = shell::web_process_share();
  std::this_thread::yield();
  EXPECT_FALSE(shell::held_up_by_the_machine(before, shell::web_process_share()));
  // Counters that went back (the page was replaced by a new one) are no sign of being held up.
  EXPECT_FALSE(shell::held_up_by_the_machine(crowded, shell::CpuShare{}));

  kill(page, SIGKILL);
  waitpid(page, nullptr, 0);
  EXPECT_EQ(shell::web_process_share().ran, 0u);  // gone
}

}  // namespace
