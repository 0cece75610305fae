/*
 * Tests how many processors the program may use: quota_processors reads cgroup quota files under a
 * given root for the groups named in a cgroup listing, usable_processors follows the affinity
 * mask, and spare_processors takes the usable count less the other runnable tasks from a loadavg
 * line. Quota cases build their file tree in a scratch directory passed as the root.
 */
#include "processors.h"
#include "side_by_side.h"

#include "tests/rig/rig.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

namespace {

namespace fs = std::filesystem;

TEST(UsableProcessors, QuotaFromEitherCgroupHierarchy) {
  struct Case {
    const char *name;
    std::map<std::string, std::string> files;  // path under the root → first line
    const char *cgroups;
    std::optional<unsigned> expected;
  };
  // The answer is the tightest quota on the group's path, rounded up: a 400000/100000 own group
  // under a 150000/100000 parent gives min(4, 1.5) = 1.5, so 2; a 250000/50000 older-controller
  // quota gives 5.
  const Case cases[] = {
      {"unified, own group", {{"app/job/cpu.max", "200000 100000"}, {"app/cpu.max", "max 100000"}},
       "0::/app/job\n", 2u},
      {"unified, a parent is tighter, rounded up", {{"app/job/cpu.max", "400000 100000"}, {"app/cpu.max", "150000 100000"}},
       "0::/app/job\n", 2u},
      {"unified, no quota anywhere", {{"app/job/cpu.max", "max 100000"}, {"cpu.max", "max 100000"}}, "0::/app/job\n",
       std::nullopt},
      {"less than one processor is one", {{"g/cpu.max", "20000 100000"}}, "0::/g\n", 1u},
      {"unified beside the older hierarchies", {{"unified/x/cpu.max", "50000 100000"}}, "0::/x\n1:cpu:/\n", 1u},
      {"older cpu controller, quota at its root",
       {{"cpu,cpuacct/g/cpu.cfs_quota_us", "-1"}, {"cpu,cpuacct/g/cpu.cfs_period_us", "100000"},
        {"cpu,cpuacct/cpu.cfs_quota_us", "300000"}, {"cpu,cpuacct/cpu.cfs_period_us", "100000"}},
       "5:memory:/g\n4:cpu,cpuacct:/g\n", 3u},
      {"older cpu controller mounted as cpu",
       {{"cpu/g/cpu.cfs_quota_us", "250000"}, {"cpu/g/cpu.cfs_period_us", "50000"}}, "2:cpu:/g\n", 5u},
      {"the tighter of both hierarchies", {{"cpu/g/cpu.cfs_quota_us", "600000"}, {"cpu/g/cpu.cfs_period_us", "100000"},
       {"unified/g/cpu.max", "300000 100000"}}, "0::/g\n2:cpu:/g\n", 3u},
      {"a group the container does not see: its mount is the group", {{"cpu.max", "100000 100000"}},
       "0::/docker/abc\n", 1u},
      {"only other controllers", {{"memory/g/memory.max", "1000"}}, "4:memory:/g\n", std::nullopt},
      {"unreadable text", {{"g/cpu.max", "lots 100000"}}, "0::/g\n", std::nullopt},
      {"garbage", {}, "no colons here\n\n::\n", std::nullopt},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    rig::TempDir root;
    for (const auto &[path, line] : c.files) {
      fs::create_directories(fs::path(root.file(path)).parent_path());
      // Each file holds its one line followed by a newline.
      std::ofstream(root.file(path)) << line << "\n";
    }
    EXPECT_EQ(cc::quota_processors(root.path(), c.cgroups), c.expected);
  }
}

TEST(UsableProcessors, FollowTheAffinityMask) {
  const unsigned all = cc::usable_processors();
  EXPECT_GE(all, 1u);
  // hardware_concurrency may report 0, so the bound is at least 1.
  EXPECT_LE(all, std::max(1u, std::thread::hardware_concurrency()));
  for (int count : {1, 2}) {
    SCOPED_TRACE(count);
    rig::PinnedThread pinned(count);
    // Pinning can be refused by the environment, so that count is skipped rather than failed.
    if (!pinned.ok()) GTEST_SKIP() << "this process may not run on " << count << " processors";
    // A quota may grant even fewer.
    EXPECT_EQ(cc::usable_processors(), std::min(all, unsigned(count)));
    // side_by_side_width is expected to match the usable count under the same mask.
    EXPECT_EQ(cc::side_by_side_width(), std::min(all, unsigned(count)));
  }
  // Once the pinned scope ends, the full count is expected again.
  EXPECT_EQ(cc::usable_processors(), all);
}

}  // namespace

TEST(SpareProcessors, UsableLessTheOthersWaitingNow) {
  struct Case {
    unsigned usable;
    const char *loadavg;
    unsigned spare;
  };
  // The runnable field counts the caller too: 4/512 on 8 usable gives 8 - (4 - 1) = 5; 9/512 or
  // 47/900 would reach zero or below, so the answer stays at 1; empty or unreadable text, or
  // 0/512, leaves all 8.
  for (const Case c : {Case{8, "0.10 0.20 0.30 1/512 4242", 8}, Case{8, "3.50 2.00 1.00 4/512 4242", 5},
                       Case{8, "8.00 8.00 8.00 9/512 4242", 1}, Case{8, "40.0 40.0 40.0 47/900 4242", 1},
                       Case{2, "0.00 0.00 0.00 2/100 1", 1}, Case{8, "", 8}, Case{8, "garbage", 8},
                       Case{8, "0.1 0.2 0.3 0/512 1", 8}}) {
    SCOPED_TRACE(c.loadavg);
    EXPECT_EQ(cc::spare_processors(c.usable, c.loadavg), c.spare);
  }
}

// Beside as many spinning threads as it may use, a process has no spare processor but its own.
TEST(SpareProcessors, BesideBusyThreadsOnlyTheCallersOwn) {
  const unsigned usable = cc::usable_processors();
  {
    rig::BusyThreads busy(usable);
    // With every usable processor kept busy, only the caller's own remains.
    EXPECT_EQ(cc::spare_processors(), 1u);
  }
  // Once the busy threads are gone, the answer lies between 1 and the usable count.
  EXPECT_GE(cc::spare_processors(), 1u);
  EXPECT_LE(cc::spare_processors(), usable);
}
