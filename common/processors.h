#pragma once
// How many processors this process may keep busy at once. std::thread::hardware_concurrency() counts every
// processor of the machine, also those a pinned process (taskset, a container's cpuset) may not run on and those
// a CPU quota gives it no time for; work sized by it oversubscribes what is there.
#include <optional>
#include <string>
#include <string_view>

namespace cc {

// The processors the calling thread's affinity mask allows, fewer when a cgroup CPU quota grants less time than
// that (rounded up: a quota of 1.5 processors counts 2); at least 1.
unsigned usable_processors();

// The usable processors no other task is waiting for now: usable_processors() less the tasks other than the caller
// that the kernel counts as runnable this moment (/proc/loadavg), at least 1. Work that splits into many short
// rounds sizes itself by it: beside busy work a helper thread waits for a processor in every round, and the rounds
// end later than the caller alone would have.
unsigned spare_processors();
// The same, from `usable` and the text of /proc/loadavg (its fourth field, "runnable/all"); `usable` when the text
// does not read.
unsigned spare_processors(unsigned usable, std::string_view loadavg);

// The processors a CPU quota grants, rounded up, or none when no quota is set. `cgroups` is the text of
// /proc/self/cgroup; `root` the folder the cgroup file systems are mounted under (/sys/fs/cgroup). Both the unified
// hierarchy (cpu.max) and the older cpu controller (cpu.cfs_quota_us, cpu.cfs_period_us) are read, from the
// process's own group up to the root: the tightest quota on the way is the one that holds.
std::optional<unsigned> quota_processors(const std::string &root, std::string_view cgroups);

}  // namespace cc
