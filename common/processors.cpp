/*
 * Counts the processors this process can keep busy. The affinity mask sets the ceiling, a cgroup
 * CPU quota found through /proc/self/cgroup may lower it, and for spare_processors the runnable
 * tasks in /proc/loadavg lower it again. quota_processors reads each cgroup line, picks the
 * unified cpu.max or the older cfs files for it, and walks from the process's group up to the
 * hierarchy's mount, keeping the smallest quota found. The overloads that take text and a root
 * folder do the parsing, and the ones without arguments feed them the live system files.
 */
#include "processors.h"

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

namespace cc {

namespace {

namespace fs = std::filesystem;

std::string first_line(const fs::path &file) {
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);
  return line;
}

// Only a number followed by nothing, a newline or a space counts, so an empty line (a missing
// file) or "12abc" is none.
std::optional<int64_t> number(const std::string &text) {
  if (text.empty()) return std::nullopt;
  char *end = nullptr;
  const long long v = std::strtoll(text.c_str(), &end, 10);
  if (end == text.c_str() || (*end != '\0' && *end != '\n' && *end != ' ')) return std::nullopt;
  return int64_t(v);
}

// Rounds up: a quota of 150000 over a period of 100000 gives (150000 + 99999) / 100000 = 2. A zero
// or negative quota or period yields none, and any positive quota yields at least 1.
std::optional<unsigned> processors_of(std::optional<int64_t> quota, std::optional<int64_t> period) {
  if (!quota || !period || *quota <= 0 || *period <= 0) return std::nullopt;
  return unsigned(std::max<int64_t>(1, (*quota + *period - 1) / *period));
}

// cpu.max: "max 100000" (no quota) or "<quota> <period>".
std::optional<unsigned> unified_quota(const fs::path &folder) {
  std::istringstream in(first_line(folder / "cpu.max"));
  std::string quota, period;
  // A first word of "max" means no limit at this level, and a line with fewer than two words is no
  // quota.
  if (!(in >> quota >> period) || quota == "max") return std::nullopt;
  return processors_of(number(quota), number(period));
}

std::optional<unsigned> cfs_quota(const fs::path &folder) {
  return processors_of(number(first_line(folder / "cpu.cfs_quota_us")),
                       number(first_line(folder / "cpu.cfs_period_us")));
}

// The tightest quota from `group` (a path inside the hierarchy mounted at `mount`) up to that hierarchy's root.
// A group that is not there (a container that sees only its own group at the mount) is read at the mount alone.
template <typename Read>
std::optional<unsigned> tightest(const fs::path &mount, const std::string &group, const Read &read) {
  std::error_code ec;
  if (!fs::is_directory(mount, ec)) return std::nullopt;
  // relative_path drops the group's leading slash, so it joins under the mount instead of
  // replacing it.
  fs::path folder = mount / fs::path(group).relative_path();
  if (!fs::is_directory(folder, ec)) folder = mount;
  std::optional<unsigned> best;
  for (;;) {
    if (const auto q = read(folder)) best = best ? std::min(*best, *q) : *q;
    // The walk ends at the mount, so nothing above the hierarchy is read; the other two checks end
    // it at the file system root if the folder never equals the mount.
    if (folder == mount || !folder.has_parent_path() || folder.parent_path() == folder) break;
    folder = folder.parent_path();
  }
  return best;
}

unsigned affinity_processors() {
  // Masks beyond the fixed cpu_set_t's 1024 processors need a larger set.
  for (int count = CPU_SETSIZE; count <= (1 << 16); count *= 2) {
    cpu_set_t *set = CPU_ALLOC(size_t(count));
    if (!set) break;
    const size_t size = CPU_ALLOC_SIZE(size_t(count));
    CPU_ZERO_S(size, set);
    if (::sched_getaffinity(0, size, set) == 0) {
      const int n = CPU_COUNT_S(size, set);
      CPU_FREE(set);
      return unsigned(std::max(n, 1));
    }
    CPU_FREE(set);
    if (errno != EINVAL) break;
  }
  // Reached when allocation fails, another error occurs or every size was too small.
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace

std::optional<unsigned> quota_processors(const std::string &root, std::string_view cgroups) {
  const fs::path base(root);
  std::optional<unsigned> best;
  auto take = [&best](std::optional<unsigned> q) {
    if (q) best = best ? std::min(*best, *q) : *q;
  };
  std::istringstream lines{std::string(cgroups)};
  for (std::string line; std::getline(lines, line);) {
    // "<id>:<controllers>:<path>"
    const size_t a = line.find(':'), b = a == std::string::npos ? a : line.find(':', a + 1);
    if (b == std::string::npos) continue;
    const std::string controllers = line.substr(a + 1, b - a - 1), group = line.substr(b + 1);
    // An empty controller list marks the unified hierarchy.
    if (controllers.empty()) {
      // The unified hierarchy: at the root itself, or beside the older ones under "unified".
      take(tightest(base, group, unified_quota));
      take(tightest(base / "unified", group, unified_quota));
      continue;
    }
    std::istringstream names(controllers);
    bool cpu = false;
    // Only an exact "cpu" entry counts, so "cpuacct" or "cpuset" alone is skipped.
    for (std::string name; std::getline(names, name, ',');) cpu = cpu || name == "cpu";
    if (!cpu) continue;
    std::error_code ec;
    // The controller is looked for under its joined list name, such as "cpu,cpuacct", and under
    // "cpu" when that folder is absent.
    const fs::path mount = fs::is_directory(base / controllers, ec) ? base / controllers : base / "cpu";
    take(tightest(mount, group, cfs_quota));
  }
  return best;
}

unsigned usable_processors() {
  unsigned n = affinity_processors();
  std::ifstream in("/proc/self/cgroup");
  std::stringstream text;
  text << in.rdbuf();
  if (const auto quota = quota_processors("/sys/fs/cgroup", text.str())) n = std::min(n, *quota);
  return std::max(n, 1u);
}

unsigned spare_processors(unsigned usable, std::string_view loadavg) {
  std::istringstream in{std::string(loadavg)};
  std::string one, five, fifteen;
  unsigned long runnable = 0;
  char slash = 0;
  // From "0.50 0.40 0.30 3/512 1234" runnable is 3, so others is 2 and usable 8 gives 6. A
  // runnable count of 0 cannot include the caller and is treated as unreadable.
  if (!(in >> one >> five >> fifteen >> runnable >> slash) || slash != '/' || runnable == 0) return usable;
  const unsigned long others = runnable - 1;  // the caller is one of them
  return others >= usable ? 1u : static_cast<unsigned>(usable - others);
}

unsigned spare_processors() {
  std::ifstream in("/proc/loadavg");
  std::string text;
  std::getline(in, text);
  return spare_processors(usable_processors(), text);
}

}  // namespace cc
