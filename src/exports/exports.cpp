#include "exports/exports.h"

#include "utf8.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <mutex>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace exports {
namespace {

namespace fs = std::filesystem;

std::mutex current_part_mutex;
std::set<std::string> CURRENT_PART;

std::mutex exported_mutex;
std::vector<std::string> EXPORTED;

// The piece as UTF-8 text, or the fallback when it is empty or not valid UTF-8.
std::string utf8_or(const std::string &piece, const char *fallback) {
  if (piece.empty() || cc::utf8_sanitize(piece) != piece) return fallback;
  return piece;
}

}  // namespace

bool path_taken(const std::string &path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) return true;
  // Only "no such entry" proves the name free; an unreadable entry is treated as taken.
  return errno != ENOENT && errno != ENOTDIR;
}

std::string numbered_path(const std::string &wanted, int n) {
  if (n <= 1) return wanted;
  const fs::path path(wanted);
  fs::path folder = path.parent_path();
  if (folder.empty()) folder = ".";
  const std::string stem = utf8_or(path.stem().string(), "avsnitt");
  std::string ext = path.extension().string();
  if (!ext.empty()) ext.erase(0, 1);
  ext = utf8_or(ext, "m4a");
  return (folder / (stem + " (" + std::to_string(n) + ")." + ext)).string();
}

std::string unique_path(const std::string &wanted) {
  if (!path_taken(wanted)) return wanted;
  for (int n = 2; n <= 999; ++n) {
    std::string candidate = numbered_path(wanted, n);
    if (!path_taken(candidate)) return candidate;
  }
  return wanted;
}

void remove_regular_file(const std::string &path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) ::unlink(path.c_str());
}

void part_started(const std::string &part) {
  std::lock_guard lock(current_part_mutex);
  CURRENT_PART.insert(part);
}

void part_finished(const std::string &part) {
  std::lock_guard lock(current_part_mutex);
  CURRENT_PART.erase(part);
}

std::vector<std::string> current_parts() {
  std::lock_guard lock(current_part_mutex);
  return {CURRENT_PART.begin(), CURRENT_PART.end()};
}

void record_export(const std::string &final_path) {
  std::lock_guard lock(exported_mutex);
  EXPORTED.push_back(final_path);
}

std::vector<std::string> exported() {
  std::lock_guard lock(exported_mutex);
  return EXPORTED;
}

void remove_part() {
  std::set<std::string> parts;
  {
    std::lock_guard lock(current_part_mutex);
    parts.swap(CURRENT_PART);
  }
  for (const auto &part : parts) remove_regular_file(part);
}

void discard_exports(const std::vector<std::string> &paths) {
  std::lock_guard lock(exported_mutex);
  for (const auto &wanted : paths) {
    const fs::path path(wanted);
    auto hit = std::find_if(EXPORTED.begin(), EXPORTED.end(),
                            [&](const std::string &entry) { return fs::path(entry) == path; });
    if (hit == EXPORTED.end()) continue;
    remove_regular_file(*hit);
    EXPORTED.erase(hit);
  }
}

}  // namespace exports
